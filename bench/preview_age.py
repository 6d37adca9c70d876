"""The preview's frame age in a real browser, on the fake kernel, natively: how old a frame is
when headless chromium first paints it, for korvex's preview against the plain Python example
(OpenCV's VideoCapture, cv2.imencode and an http.server multipart loop).

Run with the fake preloaded (as bench/run-native runs the others):
    LD_PRELOAD=build/cpp-plain/tests/fake/libfake_v4l2.so \
    KORVEX_FAKE_LIB=build/cpp-plain/tests/fake/libfake_v4l2.so \
    python bench/preview_age.py [--seconds S] [--rounds N] [--size WxH] [--cv-python PY]

Each row streams 1280x720 (by default) at 30 fps for S seconds. A thread of the serving process
fills the fake camera's buffers on a 30 fps clock with one of 64 pictures (a still, noisy scene
with the frame's number mod 64 in six black-or-white blocks at its top left) and notes each
fill's wall-clock time, the frame's capture time. The page's script draws the picture element
into a canvas on every animation frame, reads the six blocks and notes the wall-clock time
(Date.now()) at which a new number first shows. A frame's age is that time less the time of the
latest fill of its number before it. Rows:
  korvex YUY2     korvex's preview of a YUY2 camera: each frame compressed once from its planes
                  (Frame.convert_to_jpeg, quality 85) when the client is waiting.
  korvex MJPEG    the same pictures sent by an MJPEG camera: passed through byte for byte.
  OpenCV (peer)   the well-known Python example: cap.read() (CAP_V4L2, YUYV to BGR), then
                  cv2.imencode(".jpg", quality 85), written part by part by an http.server
                  handler; the peers' venv (bench/make-peers-venv) on the host's GIL Python.
Every row is the same page: an <img id="picture"> on the stream. Figures: median, 90th
percentile and maximum age in ms, and frames painted per frame filled.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests", "fake"), os.path.join(ROOT, "tests", "python")]

FPS = 30
BITS = 6
BLOCK = 64  # pixels a side of one bit's block: big enough to stay black or white through JPEG
KINDS = 1 << BITS

# Read in the page on every animation frame: the number the picture shows, and when it first
# showed it.
PROBE = """
(() => {
  window.__seen = [];
  const img = document.getElementById('picture');
  const c = document.createElement('canvas');
  c.width = %(w)d; c.height = %(b)d;
  const g = c.getContext('2d', {willReadFrequently: true});
  let last = -1;
  function tick() {
    if (img.complete && img.naturalWidth > 0) {
      g.drawImage(img, 0, 0, %(w)d, %(b)d, 0, 0, %(w)d, %(b)d);
      const d = g.getImageData(0, 0, %(w)d, %(b)d).data;
      let k = 0;
      for (let i = 0; i < %(bits)d; i++) {
        const x = i * %(b)d + %(b)d / 2, y = %(b)d / 2;
        if (d[(y * %(w)d + x) * 4] > 128) k |= 1 << i;
      }
      if (k !== last) { window.__seen.push([k, Date.now()]); last = k; }
    }
    requestAnimationFrame(tick);
  }
  requestAnimationFrame(tick);
  return true;
})()
""" % {"w": BITS * BLOCK, "b": BLOCK, "bits": BITS}


def pictures_yuy2(w, h):
    """The 64 pictures as YUY2 bytes (BT.601 limited range)."""
    import numpy as np
    rng = np.random.default_rng(26)
    y, x = np.mgrid[0:h, 0:w]
    luma = (40 + (x * 150 // w) + (y * 40 // h) + rng.integers(-10, 10, (h, w))).astype(np.uint8)
    chroma = (128 + (x // 80 % 2) * 30 - 15).astype(np.uint8)
    out = []
    for k in range(KINDS):
        yk = luma.copy()
        for i in range(BITS):
            yk[0:BLOCK, i * BLOCK:(i + 1) * BLOCK] = 235 if k >> i & 1 else 16
        ck = chroma.copy()
        ck[0:BLOCK, 0:BITS * BLOCK] = 128
        img = np.empty((h, w, 2), np.uint8)
        img[:, :, 0] = yk
        img[:, :, 1] = ck
        out.append(img.tobytes())
    return out


class Filler:
    """Fills the fake camera's oldest queued buffer on a steady 30 fps clock with picture i mod
    64, noting (i mod 64, wall-clock ms) of each fill that found a buffer."""

    def __init__(self, fake, payloads, compressed):
        self.fake, self.payloads, self.compressed = fake, payloads, compressed
        self.fills: list[tuple[int, float]] = []
        self.offered = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="filler")
        self.thread.start()

    def _run(self):
        period = 1.0 / FPS
        due = time.monotonic()
        i = 0
        while not self.stop.is_set():
            due += period
            delay = due - time.monotonic()
            if delay > 0:
                self.stop.wait(delay)
            k = i % KINDS
            data = self.payloads[k]
            kw = {"data": data, "bytesused": len(data)} if self.compressed else {"data": data}
            try:
                filled = self.fake.fill("video0", **kw)
            except RuntimeError:  # the stream stopped under us
                return
            self.offered += 1
            if filled:
                self.fills.append((k, time.time() * 1000))
            i += 1

    def close(self):
        self.stop.set()
        self.thread.join()


def fake_camera(fake, fourccs):
    from fake_v4l2 import FMT_ACCEPT
    fake.reset()
    fake.add_node("video0")
    fake.set_fmt_mode("video0", FMT_ACCEPT)
    fake.set_formats("video0", fourccs)
    fake.set_rate("video0", 0)


def ages_of(seen, fills):
    """Each painted frame's age: its paint time less the latest fill of its number before."""
    ages = []
    for k, t in seen:
        before = [ft for fk, ft in fills if fk == k and ft <= t]
        if before:
            ages.append(t - before[-1])
    return ages


# ---- the OpenCV peer, in the peers' venv -----------------------------------------------------

PEER_PAGE = (b'<!doctype html><html><body style="margin:0">'
             b'<img id="picture" src="stream"></body></html>')


def peer_main(args):
    """Serves the peer on a free port (printed as one JSON line), until stdin closes; then
    prints the fills as JSON."""
    import http.server

    import cv2
    from fake_v4l2 import FakeV4L2
    w, h = args.size
    fake = FakeV4L2()
    fake_camera(fake, ["YUYV"])
    cv2.setNumThreads(1)
    cap = cv2.VideoCapture("/dev/video0", cv2.CAP_V4L2)
    cap.set(cv2.CAP_PROP_FOURCC, cv2.VideoWriter_fourcc(*"YUYV"))
    cap.set(cv2.CAP_PROP_FRAME_WIDTH, w)
    cap.set(cv2.CAP_PROP_FRAME_HEIGHT, h)
    cap.set(cv2.CAP_PROP_FPS, FPS)
    filler = Filler(fake, pictures_yuy2(w, h), compressed=False)
    ok, img = cap.read()
    assert ok and img.shape == (h, w, 3), (ok, None if img is None else img.shape)
    done = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.path != "/stream":
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(PEER_PAGE)
                return
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=frame")
            self.end_headers()
            try:
                while not done.is_set():
                    ok, img = cap.read()
                    if not ok:
                        break
                    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 85])
                    jpeg = buf.tobytes()
                    self.wfile.write(b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: "
                                     b"%d\r\n\r\n" % len(jpeg) + jpeg + b"\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    serving = threading.Thread(target=server.serve_forever)
    serving.start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    sys.stdin.read()  # until the bench closes it
    done.set()
    filler.close()
    server.shutdown()
    server.server_close()
    serving.join()
    cap.release()
    print(json.dumps({"fills": filler.fills, "offered": filler.offered}), flush=True)


# ---- the browser -----------------------------------------------------------------------------


def watch(url, seconds, profile):
    """(seen, ok): what the page painted over `seconds`, read by the probe."""
    import asyncio

    from preview_client import Browser, open_page

    async def run(port):
        session, page = await open_page(port, url, patience=30)
        try:
            ok = await page.until("document.getElementById('picture') && "
                                  "document.getElementById('picture').naturalWidth > 0", 30)
            if not ok:
                return [], False
            await page.evaluate(PROBE)
            await asyncio.sleep(seconds)
            return await page.evaluate("window.__seen"), True
        finally:
            await page.ws.close()
            await session.close()

    with Browser(profile, startup=60) as port:
        return asyncio.run(run(port))


def korvex_row(kind, args, profile):
    import korvex
    from fake_v4l2 import FakeV4L2
    from preview_client import Served
    w, h = args.size
    fake = FakeV4L2()
    raw = pictures_yuy2(w, h)
    if kind == "MJPEG":
        # The camera's JPEGs: korvex's own compression of the same pictures, made before.
        fake_camera(fake, ["YUYV"])
        dev = korvex.open(0)
        dev.start(w, h, FPS, korvex.Format.YUY2)
        payloads = []
        for data in raw:
            fake.fill("video0", data=data)
            frame = None
            while frame is None:
                frame = dev.wait_frame(1.0)
            payloads.append(frame.convert_to_jpeg(85))
        dev.stop()
        fake_camera(fake, ["MJPG"])
        dev = korvex.open(0)
        dev.start(w, h, FPS, korvex.Format.MJPEG, output_format=korvex.Format.RGB)
    else:
        fake_camera(fake, ["YUYV"])
        payloads = raw
        dev = korvex.open(0)
        dev.start(w, h, FPS, korvex.Format.YUY2)
    served = Served(dev)
    filler = Filler(fake, payloads, compressed=kind == "MJPEG")
    try:
        seen, ok = watch(served.server.url, args.seconds, profile)
    finally:
        filler.close()
        served.close()
        dev.stop()
        fake.reset()
    return ages_of(seen, filler.fills) if ok else [], len(seen) / max(1, len(filler.fills))


def peer_row(args, profile):
    env = dict(os.environ)
    p = subprocess.Popen([args.cv_python, os.path.abspath(__file__), "--peer-opencv",
                          "--size", f"{args.size[0]}x{args.size[1]}"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        port = json.loads(p.stdout.readline())["port"]
        seen, ok = watch(f"http://127.0.0.1:{port}/", args.seconds, profile)
    finally:
        p.stdin.close()
        out = p.stdout.read()
        p.wait(60)
    end = json.loads(out.strip().splitlines()[-1])
    fills = [tuple(f) for f in end["fills"]]
    return ages_of(seen, fills) if ok else [], len(seen) / max(1, len(fills))


def size(text):
    w, _, h = text.partition("x")
    return int(w), int(h)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--size", type=size, default=(1280, 720))
    ap.add_argument("--cv-python", default=None,
                    help="the peers' python (default: bench/make-peers-venv's)")
    ap.add_argument("--peer-opencv", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.peer_opencv:
        return peer_main(args)
    if args.cv_python is None:
        args.cv_python = subprocess.run([os.path.join(HERE, "make-peers-venv")], check=True,
                                        capture_output=True, text=True).stdout.strip()
    import tempfile

    rows = {"korvex YUY2": [], "korvex MJPEG": [], "OpenCV (peer)": []}
    painted = {k: [] for k in rows}
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.rounds):
            for n, name in enumerate(rows):
                profile = pathlib.Path(tmp) / f"profile-{r}-{n}"  # a fresh browser each row
                if name == "OpenCV (peer)":
                    ages, share = peer_row(args, profile)
                else:
                    ages, share = korvex_row(name.split()[1], args, profile)
                rows[name].extend(ages)
                painted[name].append(share)
                print(f"round {r + 1} {name}: {len(ages)} frames, median "
                      f"{statistics.median(ages) if ages else float('nan'):.1f} ms",
                      file=sys.stderr, flush=True)
    w, h = args.size
    print(f"### The preview's frame age in headless chromium, {w}x{h} {FPS} fps YUY2 "
          f"(`bench/preview_age.py`)\n")
    print(f"{args.rounds} rounds of {args.seconds:g} s a row, rows interleaved; age = the time "
          f"the page first painted a frame less the time the camera filled it (ms).\n")
    print("| server | median | p90 | max | frames painted per frame filled |")
    print("|---|---|---|---|---|")
    base = statistics.median(rows["korvex YUY2"]) if rows["korvex YUY2"] else None
    for name, ages in rows.items():
        if not ages:
            print(f"| {name} | not measured | | | |")
            continue
        ages.sort()
        med = statistics.median(ages)
        p90 = ages[int(0.9 * (len(ages) - 1))]
        ratio = f" ({med / base:.2f}x)" if base and name != "korvex YUY2" else ""
        print(f"| {name} | {med:.1f}{ratio} | {p90:.1f} | {ages[-1]:.1f} | "
              f"{statistics.median(painted[name]):.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
