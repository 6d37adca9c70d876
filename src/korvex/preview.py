"""A live preview in the browser: a page with a streaming device's picture, its mode, rate, drops
and frame age, and its controls (`python -m korvex serve`).

The picture is a multipart/x-mixed-replace JPEG stream. An MJPEG camera's frames go out byte for
byte as the camera sent them (with the standard Huffman tables inserted where the camera left
them out); raw frames (YUY2, NV12, GREY, ...) are compressed to JPEG from their own planes
(Frame.convert_to_jpeg) once per frame, only while a client waits, and shared by every client. A
slow client skips frames: it never slows the capture nor the other clients. Needs aiohttp:
`pip install korvex[serve]`.
"""

from __future__ import annotations

import asyncio
import collections
import html
import ipaddress
import json
import secrets
import threading
import time
from typing import Any

import korvex

from .jpeg import with_huffman_tables

__all__ = ["FrameHub", "PreviewServer", "is_loopback"]

# How long one wait for a frame lasts: the hub's thread looks at its stop flag this often while a
# camera sends nothing.
WAIT_S = 0.25
BOUNDARY = "korvexframe"
JPEG_QUALITY = 85
# The rate shown is that of the frames of this last stretch of time (by their timestamps).
RATE_WINDOW_US = 2_000_000


def _now_us() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def is_loopback(host: str) -> bool:
    """Whether `host` names only this machine (127.0.0.0/8, ::1, localhost)."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


# Frames whose picture came as the camera's JPEG: they go out as it sent them.
_FROM_JPEG = (korvex.Format.RGB, korvex.Format.BGR)


def encode_raw(frame: korvex.Frame, quality: int = JPEG_QUALITY) -> bytes:
    """A raw frame as a JPEG, compressed by TurboJPEG straight from its planes (detached: the
    loop's executor threads compress in parallel)."""
    return frame.convert_to_jpeg(quality)


class FrameHub:
    """Takes a device's frames on a thread of its own and hands the newest one, as a JPEG, to any
    number of coroutines of one event loop.

    Each frame is compressed at most once, when the first client asks for it; frames nobody asks
    for are never compressed. A client that takes long to send skips to the newest frame when it
    asks next. The hub's stats (rate, drops, age) count every frame the device hands out.

    Threading: the hub's thread only takes frames and tells the loop; everything else runs on the
    loop's thread (start with the loop running; `close` from the loop). `stats` may be read from
    any thread.
    """

    def __init__(self, dev: korvex.Device, loop: asyncio.AbstractEventLoop) -> None:
        self._dev = dev
        self._loop = loop
        self._lock = threading.Lock()
        self._frame: korvex.Frame | None = None
        self._seq = 0
        self._frames = 0
        self._dropped = 0
        self._age_us: int | None = None
        self._recent: collections.deque[int] = collections.deque()
        self._error: str | None = None
        self._stopping = threading.Event()
        self._arrived = asyncio.Event()
        self._encoding = asyncio.Lock()
        self._cache: tuple[int, bytes | None] = (0, None)
        self._encoded = 0
        self._skipped_bad = 0
        self._thread = threading.Thread(target=self._run, name="korvex-preview", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stopping.is_set():
            try:
                frame = self._dev.wait_frame(WAIT_S)
            except RuntimeError as e:  # the stream died: shown on the page
                with self._lock:
                    self._error = str(e)
                self._stopping.wait(WAIT_S)
                continue
            if frame is None:
                if not self._dev.is_running:
                    self._stopping.wait(WAIT_S)
                continue
            now = _now_us()
            with self._lock:
                self._frame = frame
                self._seq += 1
                self._frames += 1
                self._dropped += frame.dropped
                self._age_us = now - frame.timestamp
                self._recent.append(frame.timestamp)
                while self._recent and self._recent[0] < frame.timestamp - RATE_WINDOW_US:
                    self._recent.popleft()
            try:
                self._loop.call_soon_threadsafe(self._wake)
            except RuntimeError:  # the loop has closed
                return

    def _wake(self) -> None:
        self._arrived.set()
        self._arrived = asyncio.Event()

    def stats(self) -> dict[str, Any]:
        """What the page shows: mode, rate (fps by the frames' timestamps), frames, drops, the
        newest frame's age when taken (ms), JPEGs made, frames the preview could not show, and
        the stream's error."""
        mode = self._dev.mode
        with self._lock:
            recent = list(self._recent)
            fps = (len(recent) - 1) * 1e6 / (recent[-1] - recent[0]) if len(recent) > 1 and \
                recent[-1] > recent[0] else None
            return {
                "mode": None if mode is None else repr(mode),
                "fps": fps,
                "frames": self._frames,
                "dropped": self._dropped,
                "age_ms": None if self._age_us is None else self._age_us / 1000,
                "encoded": self._encoded,
                "skipped": self._skipped_bad,
                "error": self._error or self._dev.error,
            }

    async def next_jpeg(self, after: int) -> tuple[int, bytes]:
        """The newest frame after number `after` as a JPEG, with its number: waits for one. A
        frame that is no whole JPEG (cut short by the camera) is skipped."""
        while True:
            with self._lock:
                seq, frame = self._seq, self._frame
            if seq > after and frame is not None:
                jpeg = await self._jpeg_of(seq, frame)
                if jpeg is not None:
                    return seq, jpeg
                after = seq
            await self._arrived.wait()

    async def _jpeg_of(self, seq: int, frame: korvex.Frame) -> bytes | None:
        async with self._encoding:  # one compression per frame, whoever asks first
            if self._cache[0] == seq:
                return self._cache[1]
            jpeg: bytes | None
            if frame.format not in _FROM_JPEG:
                jpeg = await asyncio.to_thread(encode_raw, frame) if frame.complete else None
                self._encoded += jpeg is not None
            else:  # MJPEG: the camera's own bytes
                jpeg = with_huffman_tables(frame.to_jpeg().tobytes()) if frame.complete else None
            if jpeg is None:
                self._skipped_bad += 1
            self._cache = (seq, jpeg)
            return jpeg

    def close(self) -> None:
        """Stops taking frames (the device goes on streaming)."""
        self._stopping.set()
        self._thread.join()


_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>korvex: %(name)s</title>
<style>
body { font-family: sans-serif; margin: 0; display: flex; gap: 1em; background: #222; color: #ddd; }
#picture { display: block; margin: 0; }
#side { padding: 0.5em 1em; min-width: 22em; }
.control { margin: 0.4em 0; } .control label { display: block; font-size: 90%%; }
.kept { color: #8c8; margin-left: 0.5em; } .error { color: #f77; }
</style></head>
<body>
<img id="picture" src="stream%(query)s" width="%(width)d" height="%(height)d" alt="live picture">
<div id="side">
<h3>%(name)s</h3>
<div id="stats">…</div>
<div id="message" class="error"></div>
<h4>Controls</h4>
<div id="controls"></div>
</div>
<script>
const query = "%(query)s";
const token = new URLSearchParams(query).get("token");
function url(path) { return path + query; }
async function stats() {
  try {
    const s = await (await fetch(url("status"))).json();
    document.getElementById("stats").innerHTML =
      "mode " + s.mode + "<br>rate " + (s.fps === null ? "–" : s.fps.toFixed(1)) + " fps" +
      "<br>frames " + s.frames + ", dropped " + s.dropped +
      "<br>age " + (s.age_ms === null ? "–" : s.age_ms.toFixed(1)) + " ms" +
      (s.error ? "<br><span class=error>" + s.error + "</span>" : "");
  } catch (e) { document.getElementById("stats").textContent = "server gone: " + e; }
}
async function setControl(name, value, shown) {
  const r = await fetch(url("control"), {method: "POST", headers: {"Content-Type": "application/json"},
                                          body: JSON.stringify({name: name, value: value})});
  const answer = await r.json();
  const msg = document.getElementById("message");
  if (r.ok) { msg.textContent = ""; shown.textContent = "kept " + answer.value; return answer.value; }
  msg.textContent = name + ": " + answer.error;
  return null;
}
function build(c) {
  const div = document.createElement("div"); div.className = "control";
  const label = document.createElement("label"); label.textContent = c.label + " (" + c.name + ")";
  const kept = document.createElement("span"); kept.className = "kept";
  let input;
  if (c.type === "menu" || c.type === "integer_menu") {
    input = document.createElement("select");
    for (const [k, v] of Object.entries(c.menu)) {
      const o = document.createElement("option"); o.value = k; o.textContent = v; input.appendChild(o);
    }
    input.value = c.value;
    input.onchange = () => setControl(c.name, Number(input.value), kept);
  } else if (c.type === "boolean") {
    input = document.createElement("input"); input.type = "checkbox"; input.checked = !!c.value;
    input.onchange = () => setControl(c.name, input.checked, kept);
  } else if (c.type === "button") {
    input = document.createElement("button"); input.textContent = c.label;
    input.onclick = () => setControl(c.name, null, kept);
  } else if (c.type === "integer") {
    input = document.createElement("input"); input.type = "range";
    input.min = c.minimum; input.max = c.maximum; input.step = c.step || 1; input.value = c.value;
    input.onchange = async () => { const v = await setControl(c.name, Number(input.value), kept);
                                   if (v !== null) input.value = v; };
  } else {
    input = document.createElement("input"); input.value = c.value === null ? "" : c.value;
    input.onchange = () => setControl(c.name, c.type === "string" ? input.value : Number(input.value), kept);
  }
  input.id = "control-" + c.name; input.dataset.name = c.name;
  input.disabled = c.read_only || c.inactive;
  div.appendChild(label); div.appendChild(input); div.appendChild(kept);
  return div;
}
async function controls() {
  const list = await (await fetch(url("controls"))).json();
  const box = document.getElementById("controls");
  for (const c of list) box.appendChild(build(c));
  document.body.dataset.controls = "ready";
}
controls(); stats(); setInterval(stats, 500);
</script>
</body></html>
"""


def _json_value(value: object) -> object:
    return value if value is None or isinstance(value, (bool, int, float, str)) else str(value)


def control_dict(c: korvex.Control) -> dict[str, object]:
    """A control as the page builds its input from it."""
    return {
        "name": c.name, "label": c.label, "id": c.id, "type": c.type, "minimum": c.minimum,
        "maximum": c.maximum, "step": c.step, "default": c.default, "value": _json_value(c.value),
        "menu": {str(k): _json_value(v) for k, v in c.menu.items()},
        "read_only": c.read_only, "inactive": c.inactive,
    }


class PreviewServer:
    """The preview's HTTP server for one streaming device, on the running event loop.

    `token`: None makes one (secrets.token_urlsafe) when `host` is not a loopback address and
    none otherwise; with a token, every request must carry it (`?token=...`, as `url` does), and
    one without it gets 403. Routes: `/` the page, `/stream` the picture, `/frame.jpg` one JPEG,
    `/status` the stats as JSON, `/controls` the controls as JSON, `POST /control` with
    `{"name": ..., "value": ...}` sets one and answers the value the driver kept (or 400 and the
    error's text).

    Threading: `start` and `close` on the loop's thread; the device's frames are taken by the
    FrameHub's thread, control reads and sets run on the loop's default executor.
    """

    def __init__(self, dev: korvex.Device, host: str = "127.0.0.1", port: int = 8080,
                 token: str | None = None) -> None:
        self.dev = dev
        self.host = host
        self.port = port
        self.token = token if token is not None else \
            (None if is_loopback(host) else secrets.token_urlsafe(16))
        self.hub: FrameHub | None = None
        self._runner: Any = None
        self._streams: set[asyncio.Task[Any]] = set()

    @property
    def url(self) -> str:
        """The page's address, with the token when one is needed."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        query = f"?token={self.token}" if self.token else ""
        return f"http://{host}:{self.port}/{query}"

    async def start(self) -> None:
        """Starts taking frames and listening; raises OSError when the address cannot be had (a
        port in use), with nothing left running."""
        from aiohttp import web
        @web.middleware
        async def check_token(request: web.Request, handler: Any) -> web.StreamResponse:
            return await self._check_token(request, handler)  # type: ignore[no-any-return]

        app = web.Application(middlewares=[check_token])
        app.add_routes([
            web.get("/", self._page), web.get("/stream", self._stream),
            web.get("/frame.jpg", self._frame), web.get("/status", self._status),
            web.get("/controls", self._controls), web.post("/control", self._control),
        ])
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, self.host, self.port, reuse_address=False)
        try:
            await site.start()
        except BaseException:
            await runner.cleanup()
            raise
        if self.port == 0:  # the port the system picked
            server = getattr(site, "_server", None)
            if server is not None and server.sockets:
                self.port = int(server.sockets[0].getsockname()[1])
        self._runner = runner
        self.hub = FrameHub(self.dev, asyncio.get_running_loop())

    async def close(self) -> None:
        """Ends every client's stream, stops listening and stops taking frames."""
        for task in list(self._streams):
            task.cancel()
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None
        if self.hub is not None:
            hub, self.hub = self.hub, None
            await asyncio.to_thread(hub.close)

    # ---- request handlers ------------------------------------------------------------------

    def _query(self) -> str:
        return f"?token={self.token}" if self.token else ""

    @staticmethod
    def _json(data: object, status: int = 200) -> Any:
        from aiohttp import web
        return web.Response(text=json.dumps(data), status=status, content_type="application/json")

    async def _check_token(self, request: Any, handler: Any) -> Any:
        from aiohttp import web
        if self.token is not None and not secrets.compare_digest(
                request.query.get("token", ""), self.token):
            return web.Response(status=403, text="403 Forbidden: this address needs the token "
                                                 "printed with the server's URL\n")
        return await handler(request)

    async def _page(self, request: Any) -> Any:
        from aiohttp import web
        mode = self.dev.mode
        page = _PAGE % {"name": html.escape(self.dev.info.name), "query": self._query(),
                        "width": mode.width if mode else 640, "height": mode.height if mode else 480}
        return web.Response(text=page, content_type="text/html")

    async def _stream(self, request: Any) -> Any:
        from aiohttp import web
        assert self.hub is not None
        response = web.StreamResponse(headers={
            "Content-Type": f"multipart/x-mixed-replace; boundary={BOUNDARY}",
            "Cache-Control": "no-store"})
        task = asyncio.current_task()
        if task is not None:
            self._streams.add(task)
        try:
            await response.prepare(request)
            # Each part is followed at once by the boundary that ends it: a client cannot know
            # a part has ended before that boundary, which would otherwise come with the next
            # frame, a whole frame period later.
            await response.write(f"--{BOUNDARY}\r\n".encode("ascii"))
            seq = 0
            while True:
                seq, jpeg = await self.hub.next_jpeg(seq)
                head = (f"Content-Type: image/jpeg\r\n"
                        f"Content-Length: {len(jpeg)}\r\n\r\n").encode("ascii")
                # Slow clients wait here, each on its own: the next frame they get is the newest.
                await response.write(head + jpeg + f"\r\n--{BOUNDARY}\r\n".encode("ascii"))
        except (ConnectionError, asyncio.CancelledError):  # the client went away, or closing
            pass
        finally:
            if task is not None:
                self._streams.discard(task)
        return response

    async def _frame(self, request: Any) -> Any:
        from aiohttp import web
        assert self.hub is not None
        try:
            after = int(request.query.get("after", "0") or 0)
        except ValueError:
            return self._json({"error": "after must be a frame number"}, 400)
        _, jpeg = await self.hub.next_jpeg(after)
        return web.Response(body=jpeg, content_type="image/jpeg",
                            headers={"Cache-Control": "no-store"})

    async def _status(self, request: Any) -> Any:
        assert self.hub is not None
        return self._json(self.hub.stats())

    async def _controls(self, request: Any) -> Any:
        try:
            controls = await asyncio.to_thread(self.dev.controls)
        except RuntimeError as e:
            return self._json({"error": str(e)}, 500)
        return self._json([control_dict(c) for c in controls])

    async def _control(self, request: Any) -> Any:
        try:
            body = await request.json()
            name, value = body["name"], body.get("value")
            if not isinstance(name, (str, int)):
                raise TypeError("name must be a text or an id")
        except (ValueError, KeyError, TypeError) as e:
            return self._json({"error": f"bad request: {e}"}, 400)
        try:
            kept = await asyncio.to_thread(self.dev.set_control, name, value)
        except KeyError as e:
            return self._json({"error": f"no such control: {e.args[0] if e.args else name}"}, 400)
        except (ValueError, TypeError, RuntimeError) as e:  # out of range, refused by the driver
            return self._json({"error": str(e)}, 400)
        return self._json({"name": name, "value": _json_value(kept)})
