"""The preview's serving cost on the fake kernel, natively: process CPU per captured frame while
clients watch, for an MJPEG camera whose frames pass through byte for byte, against re-encoding.

Run with the fake preloaded (as bench/run-native runs the others):
    LD_PRELOAD=build/cpp-plain/tests/fake/libfake_v4l2.so python bench/serve.py [--seconds S]

Rows, each at 1280x720 30 fps for S seconds with 1 and 4 clients reading /stream as fast as they
can (plain http.client readers in threads of this process, so their CPU is counted too, the same
in every row):
  pass-through   korvex's preview, MJPEG camera: the camera's JPEGs go out as they came.
  raw, once      korvex's preview, YUY2 camera: each frame compressed once, straight from its
                 planes (Frame.convert_to_jpeg), shared by the clients.
  raw, Pillow    the same, compressed the way the preview did before convert_to_jpeg: libyuv
                 to an RGB array, then Pillow's libjpeg-turbo.
  re-encode      the peer the Python examples are: an MJPEG camera's frames decoded and
                 compressed again by each client's own loop (korvex's decode, Pillow's encode),
                 served by http.server.
The figure is CPU ms per captured frame and its ratio against pass-through in the same run.
Before them, the compression alone: Frame.convert_to_jpeg against convert_to_rgb plus Pillow's
save, on one thread, the same frame (median CPU of 30 calls).
"""

from __future__ import annotations

import argparse
import http.client
import http.server
import io
import os
import resource
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [os.path.join(ROOT, "tests", "fake"), os.path.join(ROOT, "tests", "python")]
from fake_v4l2 import FMT_ACCEPT, FakeV4L2  # noqa: E402

import korvex  # noqa: E402

W, H, FPS = 1280, 720, 30


def cpu_s() -> float:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def pictures(n=4):
    import numpy as np
    from PIL import Image
    rng = np.random.default_rng(7)
    out = []
    for i in range(n):
        y, x = np.mgrid[0:H, 0:W]
        img = np.stack([(x * 255 // W + i * 9) % 256, (y * 255 // H) % 256,
                        ((x + y) // 7 % 2) * 200], -1).astype(np.uint8)
        img = np.clip(img.astype(int) + rng.integers(-12, 12, img.shape), 0, 255).astype(np.uint8)
        buf = io.BytesIO()
        Image.fromarray(img).save(buf, "JPEG", quality=85, subsampling=1)
        out.append(buf.getvalue())
    return out


def camera(fake, fmt, jpegs):
    fake.reset()
    fake.add_node("video0")
    fake.set_fmt_mode("video0", FMT_ACCEPT)
    if fmt == korvex.Format.MJPEG:
        fake.set_formats("video0", ["MJPG", "YUYV"])
        fake.set_payloads("video0", jpegs)
    fake.set_rate("video0", FPS)
    dev = korvex.open(0)
    if fmt == korvex.Format.MJPEG:
        dev.start(W, H, FPS, fmt, output_format=korvex.Format.RGB)
    else:
        dev.start(W, H, FPS, fmt)
    return dev


def read_stream(port, path, stop, counts, i):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", path)
    r = conn.getresponse()
    while not stop.is_set():
        line = r.readline()
        if line.startswith(b"Content-Length:"):
            n = int(line.split(b":")[1])
            r.readline()
            r.read(n)
            counts[i] += 1
        elif not line:
            break
    conn.close()


def measure(port, path, clients, seconds, frames_taken):
    stop = threading.Event()
    counts = [0] * clients
    threads = [threading.Thread(target=read_stream, args=(port, path, stop, counts, i))
               for i in range(clients)]
    for t in threads:
        t.start()
    time.sleep(0.5)  # settled
    c0, f0, s0 = cpu_s(), frames_taken(), sum(counts)
    time.sleep(seconds)
    c1, f1, s1 = cpu_s(), frames_taken(), sum(counts)
    stop.set()
    for t in threads:
        t.join()
    return (c1 - c0) / max(1, f1 - f0) * 1000, (s1 - s0) / max(1, f1 - f0)


def pillow_encode(frame, quality=85):
    from PIL import Image
    buf = io.BytesIO()
    Image.fromarray(frame.convert_to_rgb()).save(buf, "JPEG", quality=quality)
    return buf.getvalue()


def korvex_row(fake, fmt, jpegs, clients, seconds, encode=None):
    import korvex.preview
    from preview_client import Served
    dev = camera(fake, fmt, jpegs)
    own = korvex.preview.encode_raw
    if encode is not None:
        korvex.preview.encode_raw = encode
    s = Served(dev)
    try:
        return measure(s.port, "/stream", clients, seconds, lambda: s.hub.stats()["frames"])
    finally:
        s.close()
        dev.stop()
        korvex.preview.encode_raw = own


def reencode_row(fake, jpegs, clients, seconds):
    """The peer: a thread takes frames, each client's handler decodes and compresses the newest."""
    from PIL import Image
    dev = camera(fake, korvex.Format.MJPEG, jpegs)
    latest = {"frame": None, "n": 0}
    cond = threading.Condition()
    done = threading.Event()

    def take():
        while not done.is_set():
            f = dev.wait_frame(0.25)
            if f is not None:
                with cond:
                    latest["frame"], latest["n"] = f, latest["n"] + 1
                    cond.notify_all()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "multipart/x-mixed-replace; boundary=f")
            self.end_headers()
            seen = 0
            try:
                while not done.is_set():
                    with cond:
                        cond.wait_for(lambda: latest["n"] > seen or done.is_set(), 1.0)
                        frame, seen = latest["frame"], latest["n"]
                    if frame is None:
                        continue
                    buf = io.BytesIO()
                    Image.fromarray(frame.convert_to_rgb()).save(buf, "JPEG", quality=85)
                    jpeg = buf.getvalue()
                    self.wfile.write(b"--f\r\nContent-Type: image/jpeg\r\nContent-Length: %d"
                                     b"\r\n\r\n" % len(jpeg) + jpeg + b"\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    taker = threading.Thread(target=take)
    taker.start()
    serving = threading.Thread(target=server.serve_forever)
    serving.start()
    try:
        return measure(server.server_address[1], "/", clients, seconds, lambda: latest["n"])
    finally:
        done.set()
        server.shutdown()
        server.server_close()
        taker.join()
        serving.join()
        dev.stop()


def compression_table(fake):
    """convert_to_jpeg against the RGB-and-Pillow route, one thread, one frame each."""
    import numpy as np
    rng = np.random.default_rng(1)
    saved = korvex.conversion_threads()
    korvex.set_conversion_threads(1)  # one thread for both routes
    print("### Compressing one raw frame to JPEG at quality 85, one thread (`bench/serve.py`)\n")
    print("| frame | convert_to_jpeg ms | convert_to_rgb + Pillow ms | x |")
    print("|---|---|---|---|")
    try:
        for fmt, w, h in ((korvex.Format.YUY2, 1280, 720), (korvex.Format.NV12, 1280, 720),
                          (korvex.Format.YUY2, 1920, 1080)):
            fake.reset()
            fake.add_node("video0")
            fake.set_fmt_mode("video0", FMT_ACCEPT)
            fake.set_rate("video0", 0)
            dev = korvex.open(0)
            dev.start(w, h, FPS, fmt)
            y, x = np.mgrid[0:h, 0:w]
            ramp = (x * 150 // w + y * 40 // h + 40)[..., None] + rng.integers(-10, 10, (h, w, 1))
            data = np.repeat(ramp.astype(np.uint8), 2, axis=2).tobytes()
            size = w * h * 2 if fmt == korvex.Format.YUY2 else w * h * 3 // 2
            fake.fill("video0", data=data[:size])
            frame = dev.wait_frame(5.0)
            dev.stop()
            assert frame is not None

            def cpu_of(fn):
                fn()
                times = []
                for _ in range(30):
                    t = time.thread_time()
                    fn()
                    times.append(time.thread_time() - t)
                return sorted(times)[len(times) // 2] * 1000

            mine = cpu_of(lambda: frame.convert_to_jpeg(85))
            pillow = cpu_of(lambda: pillow_encode(frame))
            print(f"| {w}x{h} {fmt.name} | {mine:.2f} | {pillow:.2f} | {mine / pillow:.2f} |",
                  flush=True)
    finally:
        korvex.set_conversion_threads(saved)
    print()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=5.0)
    args = ap.parse_args()
    fake = FakeV4L2()
    compression_table(fake)
    jpegs = pictures()
    print(f"### Serving CPU per captured frame, {W}x{H} {FPS} fps, {args.seconds:g} s a row "
          f"(`bench/serve.py`)\n")
    print("| clients | pass-through ms/frame | raw, once | raw, Pillow (before) | re-encode "
          "(peer) | parts sent per frame (pass / raw / Pillow / peer) |")
    print("|---|---|---|---|---|---|")
    for clients in (1, 4):
        p, pn = korvex_row(fake, korvex.Format.MJPEG, jpegs, clients, args.seconds)
        r, rn = korvex_row(fake, korvex.Format.YUY2, jpegs, clients, args.seconds)
        b, bn = korvex_row(fake, korvex.Format.YUY2, jpegs, clients, args.seconds, pillow_encode)
        q, qn = reencode_row(fake, jpegs, clients, args.seconds)
        print(f"| {clients} | {p:.2f} | {r:.2f} ({r / p:.1f}x) | {b:.2f} ({b / p:.1f}x) | "
              f"{q:.2f} ({q / p:.1f}x) | {pn:.2f} / {rn:.2f} / {bn:.2f} / {qn:.2f} |",
              flush=True)
    fake.reset()


if __name__ == "__main__":
    main()
