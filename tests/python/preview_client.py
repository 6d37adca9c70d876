"""What the preview's tests share: a PreviewServer run on an event loop of its own thread, and a
plain HTTP client that reads its multipart stream part by part."""

from __future__ import annotations

import asyncio
import http.client
import json
import threading

from korvex.preview import PreviewServer

PATIENCE = 10.0


class Served:
    """A PreviewServer on its own loop thread; `close` ends both."""

    def __init__(self, dev, **kw):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="preview-loop",
                                       daemon=True)
        self.thread.start()
        self.server = PreviewServer(dev, **{"port": 0, **kw})
        try:
            self.call(self.server.start())
        except BaseException:
            self._end_loop()
            raise

    def call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(PATIENCE)

    @property
    def port(self):
        return self.server.port

    @property
    def hub(self):
        return self.server.hub

    def close(self):
        try:
            self.call(self.server.close())
        finally:
            self._end_loop()

    def _end_loop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(PATIENCE)
        self.loop.close()

    def get(self, path, method="GET", body=None):
        """(status, body bytes, content type) of one request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            conn.request(method, path, body=None if body is None else json.dumps(body),
                         headers=headers)
            r = conn.getresponse()
            return r.status, r.read(), r.getheader("Content-Type")
        finally:
            conn.close()

    def json(self, path, method="GET", body=None):
        status, data, _ = self.get(path, method, body)
        return status, json.loads(data)

    def stream(self, path="/stream"):
        return Stream(self.port, path)


class Stream:
    """One client of the multipart picture stream."""

    def __init__(self, port, path="/stream"):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
        self.conn.request("GET", path)
        self.response = self.conn.getresponse()
        self.status = self.response.status
        self.content_type = self.response.getheader("Content-Type", "")

    def part(self):
        """The next part's JPEG bytes."""
        r = self.response
        line = r.readline()
        while line in (b"\r\n", b"\n"):
            line = r.readline()
        assert line.strip() == b"--korvexframe", line
        headers = {}
        while True:
            line = r.readline().strip()
            if not line:
                break
            name, _, value = line.decode().partition(":")
            headers[name.strip().lower()] = value.strip()
        assert headers["content-type"] == "image/jpeg"
        body = r.read(int(headers["content-length"]))
        assert r.read(2) == b"\r\n"
        return body

    def close(self):
        self.conn.close()
