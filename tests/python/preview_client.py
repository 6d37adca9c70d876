"""What the preview's tests share: a PreviewServer run on an event loop of its own thread, a
plain HTTP client that reads its multipart stream part by part, and Debian's chromium, headless,
driven over its DevTools protocol (aiohttp's websocket client)."""

from __future__ import annotations

import asyncio
import base64
import http.client
import io
import json
import os
import shutil
import signal
import subprocess
import threading
import time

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


class Browser:
    """Headless chromium with its DevTools port on 127.0.0.1; entering gives the port."""

    def __init__(self, profile, startup=30.0):
        self.profile = profile
        self.startup = startup
        self.proc = None

    def __enter__(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            raise RuntimeError("chromium is not installed (provision/setup.sh installs Debian's)")
        self.proc = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-dev-shm-usage", "--remote-debugging-address=127.0.0.1",
             "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
             "--window-size=1000,700", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            # The fake kernel stays out of the browser.
            env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"},
            # A group of its own, so that its renderer and helper processes end with it.
            start_new_session=True)
        port_file = self.profile / "DevToolsActivePort"
        deadline = time.monotonic() + self.startup
        while not (port_file.exists() and port_file.read_text().strip()):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.__exit__(None, None, None)
                raise RuntimeError("chromium did not open its DevTools port")
            time.sleep(0.05)
        return int(port_file.read_text().split()[0])

    def __exit__(self, *exc):
        group = self.proc.pid  # the group this browser leads
        self._signal(group, signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        # Whatever of the browser's is still there (a renderer slow to go) is not left to eat
        # the processor of the tests that follow.
        self._signal(group, signal.SIGKILL)
        self.proc.wait()

    @staticmethod
    def _signal(group, sig):
        try:
            os.killpg(group, sig)
        except ProcessLookupError:
            pass


class Page:
    """One browser tab, driven over the DevTools protocol."""

    def __init__(self, ws, patience=PATIENCE):
        self.ws = ws
        self.next_id = 0
        self.patience = patience

    async def call(self, method, **params):
        self.next_id += 1
        await self.ws.send_str(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = json.loads((await asyncio.wait_for(self.ws.receive(), self.patience)).data)
            if msg.get("id") == self.next_id:
                assert "error" not in msg, msg
                return msg["result"]

    async def evaluate(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                            awaitPromise=True)
        return r["result"].get("value")

    async def until(self, expression, limit=None):
        deadline = time.monotonic() + (limit or self.patience)
        while True:
            value = await self.evaluate(expression)
            if value or time.monotonic() > deadline:
                return value
            await asyncio.sleep(0.05)

    async def picture(self):
        """The screenshot's pixels where the page shows the camera's picture."""
        import numpy as np
        from PIL import Image
        box = await self.evaluate(
            "(() => { const r = document.getElementById('picture').getBoundingClientRect();"
            " return [r.x, r.y, r.width, r.height]; })()")
        shot = await self.call("Page.captureScreenshot", format="png")
        img = np.asarray(Image.open(io.BytesIO(base64.b64decode(shot["data"]))).convert("RGB"))
        x, y, w, h = (int(round(v)) for v in box)
        if os.environ.get("KORVEX_SCREENSHOT"):  # to look at what the browser showed
            Image.fromarray(img).save(os.environ["KORVEX_SCREENSHOT"])
        return img[y:y + h, x:x + w].astype(int)


async def open_page(port, url, patience=PATIENCE):
    """(aiohttp session, Page) of the browser's tab, navigated to url."""
    import aiohttp
    session = aiohttp.ClientSession()
    async with session.get(f"http://127.0.0.1:{port}/json/list") as r:
        targets = await r.json(content_type=None)
    target = next(t for t in targets if t["type"] == "page")
    ws = await session.ws_connect(target["webSocketDebuggerUrl"], max_msg_size=0)
    page = Page(ws, patience)
    await page.call("Page.enable")
    await page.call("Page.navigate", url=url)
    return session, page
