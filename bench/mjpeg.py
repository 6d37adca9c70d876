"""MJPEG and RGB/BGR conversion on the fake kernel, natively; every figure is a ratio against a peer
measured in the same run.

Run with the fake preloaded (bench/run-native does this):
    LD_PRELOAD=build/bench/tests/fake/libfake_v4l2.so python bench/mjpeg.py [--quick] [SECTION...]

Sections:
  cost     CPU per taken 1080p MJPEG frame (the capture thread's share included) against one
           tjDecompress2 of the same JPEGs alone; frames never taken, and taken but never read,
           against the same decode.
  age      frame age with a reader that takes a frame every 100 ms from a 30 fps MJPEG stream,
           against OpenCV's V4L2 reader with CAP_PROP_FOURCC=MJPG on the same fake camera.
  scale    1, 2 and 4 reader threads decoding the frames of one 1080p stream: frames per second.
  convert  convert_to_rgb / convert_to_bgr of YUY2 and NV12 frames at 640x480, 1080p and 4K,
           with korvex's conversion pool and with 1 thread, against OpenCV's cvtColor with its
           default pool and with 1 thread (and the NumPy converter the CLI used, at 1080p).
  decode   one 1080p MJPEG frame's picture read as RGB, straight as BGR, as RGB then converted
           to BGR, and at 1/2, 1/4 and 1/8 scale, against to_rgb() and tjDecompress2 (whole
           and at 1/4).

The fake camera serves 1080p JPEGs (quality 85, 4:2:2, about 315 KB, made with Pillow) in turn,
each with its own bytesused. OpenCV runs in a process of its own on the GIL interpreter of the
peers' venv (bench/make-peers-venv), under the same preloaded fake, with the same JPEGs.
"""

import argparse
import ctypes
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(ROOT, "tests", "fake")]
from fake_v4l2 import FMT_ACCEPT, FakeV4L2  # noqa: E402

W, H = 1920, 1080


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---- the pictures ---------------------------------------------------------------------------------

def pictures(count=4, w=W, h=H):
    """JPEGs of a busy, camera-like scene (gradients, texture, edges) at quality 85, 4:2:2."""
    import numpy as np
    from PIL import Image

    rng = np.random.default_rng(7)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    out = []
    for k in range(count):
        base = np.stack([128 + 100 * np.sin(xx / (90 + 10 * k) + c) * np.cos(yy / 70 + c / 2)
                         for c in range(3)], axis=-1)
        noise = rng.normal(0, 5, (h, w, 3))
        img = np.clip(base + noise, 0, 255).astype(np.uint8)
        img[h // 4:h // 4 + 200, (150 * k) % (w - 300):(150 * k) % (w - 300) + 300] = (250, 40, 30)
        buf = io.BytesIO()
        Image.fromarray(img).save(buf, "JPEG", quality=85, subsampling=1)
        out.append(buf.getvalue())
    return out


# ---- the TurboJPEG reference ------------------------------------------------------------------

class TurboJpeg:
    """tjDecompress2 through ctypes, into one buffer kept for every call: the decode alone."""

    TJPF_RGB = 0

    def __init__(self):
        self.lib = ctypes.CDLL("libturbojpeg.so.0")
        self.lib.tjInitDecompress.restype = ctypes.c_void_p
        self.lib.tjDecompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong,
                                           ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.c_int, ctypes.c_int, ctypes.c_int]
        self.handle = self.lib.tjInitDecompress()
        self.out = ctypes.create_string_buffer(W * H * 3)

    def decode(self, jpeg, denom=1):
        """At 1/denom of the size: asked for exactly the scaled size, TurboJPEG decodes at that
        factor, as korvex asks it to."""
        w, h = -(-W // denom), -(-H // denom)
        r = self.lib.tjDecompress2(self.handle, jpeg, len(jpeg), self.out, w, 0, h,
                                   self.TJPF_RGB, 0)
        assert r == 0, "tjDecompress2 failed"

    def try_decode(self, jpeg):
        """False for a JPEG the decoder refuses (a real camera's cut-short frame)."""
        return self.lib.tjDecompress2(self.handle, jpeg, len(jpeg), self.out, W, 0, H,
                                      self.TJPF_RGB, 0) == 0

    def cpu_per_decode(self, jpegs, n):
        """Thread CPU seconds per decode, the JPEGs in turn (the first round warms up)."""
        for j in jpegs:
            self.decode(j)
        t0 = time.thread_time_ns()
        for i in range(n):
            self.decode(jpegs[i % len(jpegs)])
        return (time.thread_time_ns() - t0) / n / 1e9


# ---- the fake camera ----------------------------------------------------------------------------

def tasks():
    return set(os.listdir("/proc/self/task"))


def task_cpu_s(tid):
    """CPU time a thread of this process has run, from its schedstat (nanoseconds)."""
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def mjpeg_camera(fake, jpegs, rate):
    fake.reset()
    fake.add_node("video0")
    fake.set_fmt_mode("video0", FMT_ACCEPT)
    fake.set_formats("video0", ["MJPG", "YUYV", "NV12"])
    fake.set_payloads("video0", jpegs)
    fake.set_rate("video0", rate)


class Stream:
    """A started MJPEG device, with the id of its capture thread."""

    def __init__(self, info):
        import korvex

        self.dev = korvex.open(info)
        time.sleep(0.05)  # the fake's driver thread exists before the capture thread is found
        before = tasks()
        self.dev.start(W, H, 30, korvex.Format.MJPEG, korvex.Format.RGB)
        new = tasks() - before
        assert len(new) == 1, f"expected one new thread, got {new}"
        self.capture_tid = new.pop()

    def capture_cpu_s(self):
        return task_cpu_s(self.capture_tid)

    def stop(self):
        self.dev.stop()


class FakeSource:
    """The fake kernel's camera serving the benchmark's JPEGs in turn at the rate asked."""

    where = "native, fake kernel"

    def __init__(self, fake, jpegs):
        self.fake, self.jpegs = fake, jpegs

    def stream(self, rate):
        import korvex

        mjpeg_camera(self.fake, self.jpegs, rate)
        info = [d for d in korvex.list_devices() if d.unique_id == "/dev/video0"][0]
        return Stream(info)

    def produced(self):
        return self.fake.state("video0", "frames_filled")

    def reset(self):
        self.fake.reset()


class DeviceSource:
    """A real camera node streaming 1080p MJPEG at its own rate (30 fps asked); the reference
    decodes are of JPEGs it sent."""

    def __init__(self, path):
        import korvex

        self.path = path
        self.info = [d for d in korvex.list_devices() if d.unique_id == path][0]
        self.where = f"{self.info.name} at {path}"
        s = Stream(self.info)
        self.jpegs, deadline = [], time.monotonic() + 60
        while len(self.jpegs) < 4 and time.monotonic() < deadline:
            f = s.dev.get_frame()
            if f is None:
                time.sleep(0.005)
                continue
            try:
                f.to_rgb()
            except RuntimeError:
                continue  # a frame the camera cut short is no reference
            self.jpegs.append(f.to_jpeg().tobytes())
        s.stop()
        assert self.jpegs, f"no decodable frame from {path}"

    def stream(self, rate):
        return Stream(self.info)

    def produced(self):
        # The camera's own count is not visible here: its nominal 30 fps over the time passed.
        return time.monotonic() * 30

    def reset(self):
        pass


# ---- cost ---------------------------------------------------------------------------------------

def section_cost(src, opts):
    jpegs = src.jpegs
    tj = TurboJpeg()
    frames = 60 if opts.quick else 200
    rows = []
    for rnd in range(opts.rounds):
        tj.cpu_per_decode(jpegs, len(jpegs))  # warm up

        # Taken and read: one reader takes every frame of a 50 fps stream and reads its picture.
        # The reference decodes each taken frame's own JPEG with tjDecompress2 in the same loop,
        # before or after korvex's read in turn, so that both meet the same caches and load.
        s = src.stream(50)
        while s.dev.get_frame() is None:
            time.sleep(0.001)
        cap0, filled0 = s.capture_cpu_s(), src.produced()
        taken = bad = reader_ns = ref_ns = 0
        while taken < frames:
            # Only calls that take a frame count: an empty poll costs what this loop chose to
            # spend waiting, not what a frame costs.
            t0 = time.thread_time_ns()
            f = s.dev.get_frame()
            if f is None:
                time.sleep(0.0005)
                continue
            t1 = time.thread_time_ns()
            raw = f.to_jpeg().tobytes()
            if taken % 2:
                r0 = time.thread_time_ns()
                ok = tj.try_decode(raw)
                ref_ns += time.thread_time_ns() - r0
            t2 = time.thread_time_ns()
            try:
                f.to_rgb()
            except RuntimeError:
                bad += 1  # a real camera's cut-short frame: its failed decode is counted too
            del f
            t3 = time.thread_time_ns()
            reader_ns += (t1 - t0) + (t3 - t2)
            if taken % 2 == 0:
                r0 = time.thread_time_ns()
                ok = tj.try_decode(raw)
                ref_ns += time.thread_time_ns() - r0
            del ok
            taken += 1
        ref = ref_ns / taken / 1e9
        reader = reader_ns / 1e9
        capture = s.capture_cpu_s() - cap0
        filled = round(src.produced() - filled0)
        s.stop()
        taken_cost = (reader + capture) / taken

        # Never taken: nobody calls get_frame; each frame is dropped by the next.
        s = src.stream(100)
        time.sleep(0.2)
        cap0, filled0 = s.capture_cpu_s(), src.produced()
        time.sleep(1.0 if opts.quick else 3.0)
        untaken_cost = (s.capture_cpu_s() - cap0) / max(1, src.produced() - filled0)
        s.stop()

        # Taken, never read: get_frame and drop, as a reader that skips frames does.
        s = src.stream(100)
        time.sleep(0.2)
        cap0, got, reader_ns = s.capture_cpu_s(), 0, 0
        deadline = time.monotonic() + (1.0 if opts.quick else 3.0)
        while time.monotonic() < deadline:
            t0 = time.thread_time_ns()
            f = s.dev.get_frame()
            if f is None:
                time.sleep(0.002)
                continue
            del f
            reader_ns += time.thread_time_ns() - t0
            got += 1
        reader = reader_ns / 1e9
        dropped_cost = (s.capture_cpu_s() - cap0 + reader) / max(1, got)
        s.stop()
        rows.append((ref, taken_cost, taken, filled, untaken_cost, dropped_cost))
        log(f"raw cost round {rnd}: ref {ref * 1e3:.2f} ms, taken {taken_cost * 1e3:.2f} ms "
            f"({taken}/{filled}, {bad} undecodable), never taken {untaken_cost * 1e6:.1f} us, "
            f"taken unread {dropped_cost * 1e6:.1f} us")

    def med(i):
        return statistics.median(r[i] for r in rows)

    def ratios(i):
        rs = [r[i] / r[0] for r in rows]
        return f"{statistics.median(rs):.3f} ({min(rs):.3f}–{max(rs):.3f})"

    print("### MJPEG cost: CPU per 1080p frame against one tjDecompress2 of the same JPEGs")
    print()
    print(f"{src.where}; JPEGs {', '.join(f'{len(j) // 1000} KB' for j in jpegs)} in "
          f"turn; {opts.rounds} rounds, medians, ratios median (min–max) of per-round ratios. "
          "korvex's CPU is the reading thread's in the calls that take a frame (get_frame, to_rgb, "
          "freeing the frame; empty polls left out) plus the capture thread's over the same "
          "window, per frame taken.")
    print()
    print("| case | ms per frame | **x one tjDecompress2** | goal |")
    print("|---|---|---|---|")
    print(f"| tjDecompress2 alone of each taken frame's JPEG (ctypes, reused buffer) | "
          f"{med(0) * 1e3:.2f} | 1 | |")
    print(f"| taken and read (to_rgb) | {med(1) * 1e3:.2f} | **{ratios(1)}** | ≤ 1.1 |")
    print(f"| never taken | {med(4) * 1e3:.4f} | **{ratios(4)}** | ≤ 0.05 |")
    print(f"| taken, never read | {med(5) * 1e3:.4f} | **{ratios(5)}** | ≤ 0.05 |")
    print()


# ---- age ----------------------------------------------------------------------------------------

OPENCV_PEER = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import cv2
from fake_v4l2 import FMT_ACCEPT, FakeV4L2
path = sys.argv[3]
if path == "fake":
    path = "/dev/video0"
    fake = FakeV4L2()
    fake.reset()
    fake.add_node("video0")
    fake.set_fmt_mode("video0", FMT_ACCEPT)
    fake.set_formats("video0", ["MJPG", "YUYV"])
    fake.set_payloads("video0", [open(p, "rb").read() for p in sys.argv[4:]])
    fake.set_rate("video0", 30)
cv2.setNumThreads(1)
cap = cv2.VideoCapture(path, cv2.CAP_V4L2)
cap.set(cv2.CAP_PROP_FOURCC, cv2.VideoWriter_fourcc(*"MJPG"))
cap.set(cv2.CAP_PROP_FRAME_WIDTH, 1920)
cap.set(cv2.CAP_PROP_FRAME_HEIGHT, 1080)
cap.set(cv2.CAP_PROP_FPS, 30)
ok, img = cap.read()
assert ok and img.shape == (1080, 1920, 3), (ok, None if img is None else img.shape)
ages = []
for _ in range(int(sys.argv[2])):
    time.sleep(0.1)
    ok, img = cap.read()
    now = time.clock_gettime(time.CLOCK_MONOTONIC) * 1e3
    assert ok
    ages.append(now - cap.get(cv2.CAP_PROP_POS_MSEC))
cap.release()
print(json.dumps(ages))
"""


def peers_python():
    try:
        return subprocess.run([os.path.join(HERE, "make-peers-venv")], check=True,
                              capture_output=True, text=True).stdout.strip()
    except subprocess.CalledProcessError as exc:
        log(f"no OpenCV peer: {exc.stderr.strip()}")
        return None


def section_age(src, opts):
    jpegs = src.jpegs

    n = 20 if opts.quick else 50
    s = src.stream(30)
    while s.dev.get_frame() is None:
        time.sleep(0.001)
    ages = []
    while len(ages) < n:
        time.sleep(0.1)
        f = s.dev.get_frame()
        while f is None:
            time.sleep(0.001)
            f = s.dev.get_frame()
        try:
            f.to_rgb()
        except RuntimeError:
            continue  # a frame the camera cut short has no picture to be in hand
        ages.append(time.clock_gettime_ns(time.CLOCK_MONOTONIC) / 1e6 - f.timestamp / 1e3)
    s.stop()
    decode = TurboJpeg().cpu_per_decode(jpegs, 40) * 1e3

    cv_ages = None
    python = peers_python()
    if python:
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for i, j in enumerate(jpegs):
                paths.append(os.path.join(tmp, f"{i}.jpg"))
                with open(paths[-1], "wb") as fh:
                    fh.write(j)
            env = dict(os.environ)
            where = getattr(src, "path", "fake")
            r = subprocess.run([python, "-c", OPENCV_PEER, os.path.join(ROOT, "tests", "fake"),
                                str(n), where] + paths, capture_output=True, text=True, env=env,
                               timeout=300)
            if r.returncode == 0:
                cv_ages = json.loads(r.stdout)
            else:
                log(f"OpenCV peer failed:\n{r.stderr[-2000:]}")

    def row(name, a):
        return (f"| {name} | {statistics.median(a):.1f} | {min(a):.1f} | {max(a):.1f} |")

    print("### Frame age with a reader taking a frame every 100 ms from a 30 fps 1080p MJPEG "
          "stream")
    print()
    print(f"{src.where}; {n} reads each; age = the clock when the decoded picture is in "
          f"hand less the frame's capture timestamp. Goal for korvex: median ≤ one period "
          f"(33.3 ms) + one decode ({decode:.1f} ms here) = {33.3 + decode:.1f} ms.")
    print()
    print("| reader | median ms | min ms | max ms |")
    print("|---|---|---|---|")
    print(row("korvex get_frame + to_rgb", ages))
    if cv_ages:
        print(row("OpenCV 4.10 read(), CAP_PROP_FOURCC=MJPG (BGR)", cv_ages))
    else:
        print("| OpenCV | not measured (see stderr) | | |")
    print()


# ---- scale --------------------------------------------------------------------------------------

# Well above what four threads decode, so that the supply never limits them.
SCALE_FPS = 1000


def section_scale(src, opts):
    seconds = 1.5 if opts.quick else 3.0
    per_round = {1: [], 2: [], 4: []}
    for rnd in range(opts.rounds):
        for threads in per_round:
            s = src.stream(SCALE_FPS)
            stop = threading.Event()
            counts = [0] * threads

            def reader(i):
                while not stop.is_set():
                    f = s.dev.get_frame()
                    if f is None:
                        time.sleep(0.0002)
                        continue
                    try:
                        f.to_rgb()
                    except RuntimeError:
                        pass  # a real camera's cut-short frame
                    counts[i] += 1

            ts = [threading.Thread(target=reader, args=(i,)) for i in range(threads)]
            for t in ts:
                t.start()
            time.sleep(0.3)
            c0, filled0, t0 = sum(counts), src.produced(), time.monotonic()
            time.sleep(seconds)
            c1, filled1, t1 = sum(counts), src.produced(), time.monotonic()
            stop.set()
            for t in ts:
                t.join()
            s.stop()
            per_round[threads].append(((c1 - c0) / (t1 - t0), (filled1 - filled0) / (t1 - t0)))
            log(f"raw scale round {rnd} threads {threads}: {per_round[threads][-1]}")
    print("### Reader threads decoding the frames of one 1080p MJPEG stream")
    print()
    supply = f"up to {SCALE_FPS} fps" if isinstance(src, FakeSource) else "at its own rate"
    print(f"{src.where}, delivering {supply}; each thread loops get_frame + "
          f"to_rgb; {seconds} s a case, {opts.rounds} rounds, medians, ratios median (min–max) "
          f"of per-round ratios, on a shared host with {os.cpu_count()} CPUs.")
    print()
    print("| reader threads | frames decoded / s | **x one thread** | frames delivered / s |")
    print("|---|---|---|---|")
    for n, rounds in per_round.items():
        fps = statistics.median(r[0] for r in rounds)
        ratios = [r[0] / one[0] for r, one in zip(rounds, per_round[1])]
        delivered = statistics.median(r[1] for r in rounds)
        print(f"| {n} | {fps:.1f} | **{statistics.median(ratios):.2f} ({min(ratios):.2f}–"
              f"{max(ratios):.2f})** | {delivered:.0f} |")
    print()


# ---- convert ------------------------------------------------------------------------------------

# The NumPy converter of the CLI's snapshot (src/korvex/cli/snapshot.py before convert_to_rgb).
def numpy_to_rgb(frame):
    import numpy as np
    import korvex

    def upsample(plane, rows, cols, rep_rows):
        full = np.repeat(plane, 2, axis=1)
        if rep_rows > 1:
            full = np.repeat(full, rep_rows, axis=0)
        return full[:rows, :cols]

    def yuv_to_rgb(y, u, v):
        yf = (y.astype(np.float32) - 16.0) * 1.164
        uf = u.astype(np.float32) - 128.0
        vf = v.astype(np.float32) - 128.0
        rgb = np.empty(y.shape + (3,), dtype=np.float32)
        rgb[..., 0] = yf + 1.596 * vf
        rgb[..., 1] = yf - 0.392 * uf - 0.813 * vf
        rgb[..., 2] = yf + 2.017 * uf
        return np.clip(np.rint(rgb), 0, 255).astype(np.uint8)

    h, w = frame.height, frame.width
    if frame.format == korvex.Format.YUY2:
        packed = frame.to_yuy2()
        y, c = packed[:, :, 0], packed[:, :, 1]
        return yuv_to_rgb(y, upsample(c[:, 0::2], h, w, 1), upsample(c[:, 1::2], h, w, 1))
    y, uv = frame.to_nv12()
    return yuv_to_rgb(y, upsample(uv[:, 0::2], h, w, 2), upsample(uv[:, 1::2], h, w, 2))


OPENCV_CONVERT = r"""
import json, sys, time
import cv2, numpy as np
n, rounds = int(sys.argv[1]), int(sys.argv[2])
out = {}
for arg in sys.argv[3:]:
    fmt, w, h, path = arg.split(":", 3)
    w, h = int(w), int(h)
    data = np.fromfile(path, np.uint8)
    img = data.reshape(h, w, 2) if fmt == "YUY2" else data.reshape(h * 3 // 2, w)
    for threads, label in ((1, "1"), (cv2.getNumberOfCPUs(), "pool")):
        cv2.setNumThreads(threads)
        for order in ("RGB", "BGR"):
            code = getattr(cv2, f"COLOR_YUV2{order}_{fmt}")
            cv2.cvtColor(img, code)
            times = []
            for _ in range(n):
                t0 = time.perf_counter()
                cv2.cvtColor(img, code)
                times.append(time.perf_counter() - t0)
            out[f"{fmt} {w}x{h} {order} {label}"] = sorted(times)[len(times) // 2]
print(json.dumps(out))
"""

CONVERT_SIZES = ((640, 480), (1920, 1080), (3840, 2160))


def section_convert(src, opts):
    """convert_to_rgb/convert_to_bgr with the pool at its default size and with 1 thread, against
    OpenCV's cvtColor with 1 thread and with its default pool, on the same bytes. The rounds
    interleave the two processes; each figure is a median of n calls, each ratio the median of the
    per-round ratios."""
    import korvex

    fake = src.fake

    n = 20 if opts.quick else 60
    fake.reset()
    fake.add_node("video0")
    fake.set_fmt_mode("video0", FMT_ACCEPT)
    fake.set_rate("video0", 30)
    frames = {}
    for w, h in CONVERT_SIZES:
        for fmt in (korvex.Format.YUY2, korvex.Format.NV12):
            info = [d for d in korvex.list_devices() if d.unique_id == "/dev/video0"][0]
            dev = korvex.open(info)
            dev.start(w, h, 30, fmt)
            f = None
            while f is None:
                time.sleep(0.01)
                f = dev.get_frame()
            dev.stop()
            frames[(fmt.name, w, h)] = f

    def median_s(fn):
        fn()
        times = []
        for _ in range(n):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        return statistics.median(times)

    pool = korvex.conversion_threads()
    python = peers_python()
    rounds = []  # per round: {key: seconds}
    with tempfile.TemporaryDirectory() as tmp:
        args = []
        for (name, w, h), f in frames.items():
            data = f.to_yuy2().tobytes() if name == "YUY2" else b"".join(
                p.tobytes() for p in f.to_nv12())
            path = os.path.join(tmp, f"{name}-{w}x{h}")
            with open(path, "wb") as fh:
                fh.write(data)
            args.append(f"{name}:{w}:{h}:{path}")
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        for r in range(opts.rounds):
            got = {}
            for threads, label in ((pool, "pool"), (1, "1"), (os.cpu_count(), "all")):
                korvex.set_conversion_threads(threads)
                for (name, w, h), f in frames.items():
                    got[f"korvex {name} {w}x{h} RGB {label}"] = median_s(f.convert_to_rgb)
                    got[f"korvex {name} {w}x{h} BGR {label}"] = median_s(f.convert_to_bgr)
            korvex.set_conversion_threads(pool)
            if r == 0:
                for (name, w, h), f in frames.items():
                    if w == 1920:
                        got[f"numpy {name} {w}x{h}"] = median_s(lambda f=f: numpy_to_rgb(f))
            if python:
                p = subprocess.run([python, "-c", OPENCV_CONVERT, str(n), "1"] + args,
                                   capture_output=True, text=True, env=env, timeout=600)
                if p.returncode == 0:
                    got.update({f"opencv {k}": v for k, v in json.loads(p.stdout).items()})
                else:
                    log(f"OpenCV convert peer failed:\n{p.stderr[-2000:]}")
            rounds.append(got)
            log(f"convert round {r + 1}: {json.dumps(got)}")

    def med(key):
        vals = [g[key] for g in rounds if key in g]
        return statistics.median(vals) if vals else None

    def ratio(key, ref):
        vals = [g[key] / g[ref] for g in rounds if key in g and ref in g]
        if not vals:
            return "—"
        return f"{statistics.median(vals):.2f} ({min(vals):.2f}–{max(vals):.2f})"

    def ms(key):
        v = med(key)
        return f"{v * 1e3:.3f}" if v is not None else "—"

    print("### RGB/BGR conversion: korvex's band pool against OpenCV's thread pool "
          "(a new array each call)")
    print()
    print(f"Native; {os.cpu_count()} CPUs; korvex's pool at its default size, "
          f"{pool} threads (`korvex.conversion_threads()`), at 1 and at every CPU "
          f"({os.cpu_count()}); OpenCV 4.10 cvtColor on the "
          f"same bytes in the peers' process, with 1 thread and with its default pool "
          f"(cv2.getNumberOfCPUs()); wall ms, median of {n} calls, {len(rounds)} rounds "
          "interleaved, medians; ratios median (min–max) of per-round ratios.")
    print()
    print("| frame | size | korvex BGR pool ms | korvex BGR 1 thread ms | OpenCV BGR pool ms | "
          "OpenCV BGR 1 thread ms | **korvex pool x OpenCV pool** | korvex pool x korvex 1 "
          "thread | korvex RGB pool x OpenCV RGB pool | korvex every CPU x OpenCV pool |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (name, w, h) in frames:
        base = f"{name} {w}x{h}"
        print(f"| {name} | {w}x{h} | {ms(f'korvex {base} BGR pool')} | "
              f"{ms(f'korvex {base} BGR 1')} | {ms(f'opencv {base} BGR pool')} | "
              f"{ms(f'opencv {base} BGR 1')} | "
              f"**{ratio(f'korvex {base} BGR pool', f'opencv {base} BGR pool')}** | "
              f"{ratio(f'korvex {base} BGR pool', f'korvex {base} BGR 1')} | "
              f"{ratio(f'korvex {base} RGB pool', f'opencv {base} RGB pool')} | "
              f"{ratio(f'korvex {base} BGR all', f'opencv {base} BGR pool')} |")
    print()
    print("The CLI's NumPy converter at 1080p (first round), against korvex's pool:")
    print()
    print("| frame | NumPy RGB ms | korvex RGB pool ms | x korvex |")
    print("|---|---|---|---|")
    for name in ("YUY2", "NV12"):
        npy, k = med(f"numpy {name} 1920x1080"), med(f"korvex {name} 1920x1080 RGB pool")
        if npy and k:
            print(f"| {name} | {npy * 1e3:.2f} | {k * 1e3:.3f} | {npy / k:.0f} |")
    print()

OPENCV_FORMATS = r"""
import json, sys, time
import cv2, numpy as np
n = int(sys.argv[1])
out = {}
for arg in sys.argv[2:]:
    fmt, w, h, path = arg.split(":", 3)
    w, h = int(w), int(h)
    data = np.fromfile(path, np.uint8)
    if fmt == "UYVY":
        convert = lambda img=data.reshape(h, w, 2): cv2.cvtColor(img, cv2.COLOR_YUV2BGR_UYVY)
    elif fmt == "I420":
        convert = lambda img=data.reshape(h * 3 // 2, w): cv2.cvtColor(img, cv2.COLOR_YUV2BGR_I420)
    elif fmt == "GREY":
        convert = lambda img=data.reshape(h, w): cv2.cvtColor(img, cv2.COLOR_GRAY2BGR)
    else:  # Y16: scaled to 8 bits first (as korvex does), then grey to BGR
        convert = lambda img=data.view("<u2").reshape(h, w): cv2.cvtColor(
            cv2.convertScaleAbs(img, alpha=1 / 256), cv2.COLOR_GRAY2BGR)
    for threads, label in ((1, "1"), (cv2.getNumberOfCPUs(), "pool")):
        cv2.setNumThreads(threads)
        convert()
        times = []
        for _ in range(n):
            t0 = time.perf_counter()
            convert()
            times.append(time.perf_counter() - t0)
        out[f"{fmt} {w}x{h} {label}"] = sorted(times)[len(times) // 2]
print(json.dumps(out))
"""


def section_formats(src, opts):
    """convert_to_bgr of the GREY, Y16, UYVY and I420 frames against OpenCV's cvtColor on the
    same bytes (Y16 through convertScaleAbs to 8 bits first, as korvex scales it), each with its
    pool and with 1 thread, rounds interleaved as in the convert section."""
    import korvex

    fake = src.fake
    n = 20 if opts.quick else 60
    fake.reset()
    fake.add_node("video0")
    fake.set_fmt_mode("video0", FMT_ACCEPT)
    fake.set_formats("video0", ["GREY", "Y16 ", "UYVY", "YU12"])
    fake.set_rate("video0", 30)
    F = korvex.Format
    frames = {}
    for w, h in ((1920, 1080), (3840, 2160)):
        for fmt in (F.GREY, F.Y16, F.UYVY, F.I420):
            info = [d for d in korvex.list_devices() if d.unique_id == "/dev/video0"][0]
            dev = korvex.open(info)
            dev.start(w, h, 30, fmt)
            f = dev.wait_frame(5.0)
            dev.stop()
            frames[(fmt.name, w, h)] = f

    def export(name, f):
        if name == "GREY":
            return f.to_grey().tobytes()
        if name == "Y16":
            return f.to_y16().tobytes()
        if name == "UYVY":
            return f.to_uyvy().tobytes()
        return b"".join(p.tobytes() for p in f.to_i420())

    def median_s(fn):
        fn()
        times = []
        for _ in range(n):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        return statistics.median(times)

    pool = korvex.conversion_threads()
    python = peers_python()
    rounds = []
    with tempfile.TemporaryDirectory() as tmp:
        args = []
        for (name, w, h), f in frames.items():
            path = os.path.join(tmp, f"{name}-{w}x{h}")
            with open(path, "wb") as fh:
                fh.write(export(name, f))
            args.append(f"{name}:{w}:{h}:{path}")
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        for r in range(opts.rounds):
            got = {}
            for threads, label in ((pool, "pool"), (1, "1")):
                korvex.set_conversion_threads(threads)
                for (name, w, h), f in frames.items():
                    got[f"korvex {name} {w}x{h} {label}"] = median_s(f.convert_to_bgr)
            korvex.set_conversion_threads(pool)
            if python:
                p = subprocess.run([python, "-c", OPENCV_FORMATS, str(n)] + args,
                                   capture_output=True, text=True, env=env, timeout=600)
                if p.returncode == 0:
                    got.update({f"opencv {k}": v for k, v in json.loads(p.stdout).items()})
                else:
                    log(f"OpenCV formats peer failed:\n{p.stderr[-2000:]}")
            rounds.append(got)
            log(f"formats round {r + 1}: {json.dumps(got)}")

    def ms(key):
        vals = [g[key] for g in rounds if key in g]
        return f"{statistics.median(vals) * 1e3:.3f}" if vals else "—"

    def ratio(key, ref):
        vals = [g[key] / g[ref] for g in rounds if key in g and ref in g]
        if not vals:
            return "—"
        return f"{statistics.median(vals):.2f} ({min(vals):.2f}–{max(vals):.2f})"

    print("### BGR conversion of GREY, Y16, UYVY and I420 against OpenCV's cvtColor")
    print()
    print(f"Native; {os.cpu_count()} CPUs; korvex's pool at {pool} threads and at 1; OpenCV "
          f"cvtColor (Y16: convertScaleAbs then GRAY2BGR) with its default pool and with 1 "
          f"thread, on the same bytes in the peers' process; wall ms, median of {n} calls, "
          f"{len(rounds)} rounds interleaved; ratios median (min–max) of per-round ratios.")
    print()
    print("| frame | size | korvex pool ms | korvex 1 thread ms | OpenCV pool ms | OpenCV 1 thread "
          "ms | **korvex pool x OpenCV pool** | korvex 1 x OpenCV 1 |")
    print("|---|---|---|---|---|---|---|---|")
    for (name, w, h) in frames:
        base = f"{name} {w}x{h}"
        print(f"| {name} | {w}x{h} | {ms(f'korvex {base} pool')} | {ms(f'korvex {base} 1')} | "
              f"{ms(f'opencv {base} pool')} | {ms(f'opencv {base} 1')} | "
              f"**{ratio(f'korvex {base} pool', f'opencv {base} pool')}** | "
              f"{ratio(f'korvex {base} 1', f'opencv {base} 1')} |")
    print()


# ---- decode: BGR straight from the decoder, and scaled decodes ----------------------------------

def section_decode(src, opts):
    """CPU of reading one fresh 1080p MJPEG frame's picture: to_rgb() of an RGB stream's frame
    (the reference), to_bgr() of a BGR stream's frame, the two passes a BGR user made before
    (to_rgb then convert_to_bgr, the conversion on one thread so that the calling thread's CPU is
    all of it), and convert_to_rgb(scale=...) at 1/2, 1/4 and 1/8; beside them tjDecompress2 of the
    same JPEG alone, whole and at 1/4, whose ratio is TurboJPEG's own price of a quarter-size
    decode: what korvex's scaled decode costs beyond it is korvex's. Each read is of a frame nobody has decoded yet; cases interleave frame by
    frame; the calling thread's CPU (every call is detached but runs on it)."""
    import korvex

    F = korvex.Format
    if not hasattr(src, "fake"):
        log("decode: natively on the fake only")
        return
    fake, jpegs = src.fake, src.jpegs
    n = 8 if opts.quick else 24
    fake.reset()
    devs = {}
    for name, out in (("video0", F.RGB), ("video1", F.BGR)):
        fake.add_node(name)
        fake.set_fmt_mode(name, FMT_ACCEPT)
        fake.set_formats(name, ["MJPG", "YUYV", "NV12"])
        fake.set_rate(name, 0)
        info = [d for d in korvex.list_devices() if d.unique_id == f"/dev/{name}"][0]
        dev = korvex.open(info)
        dev.start(W, H, 30, F.MJPEG, output_format=out)
        devs[out] = (name, dev)

    def fresh(out, jpeg):
        name, dev = devs[out]
        deadline = time.monotonic() + 10
        while not fake.fill(name, data=jpeg, bytesused=len(jpeg)):
            assert time.monotonic() < deadline, "no buffer to fill"
            time.sleep(0.0005)
        f = None
        while f is None:
            assert time.monotonic() < deadline, "no frame"
            f = dev.get_frame()
        return f

    tj = TurboJpeg()
    saved = korvex.conversion_threads()

    def two_passes(f):
        korvex.set_conversion_threads(1)
        f.to_rgb()
        f.convert_to_bgr()
        korvex.set_conversion_threads(saved)

    cases = {
        "tjDecompress2 (RGB) alone": (None, tj.decode),
        "RGB stream: to_rgb()": (F.RGB, lambda f: f.to_rgb()),
        "BGR stream: to_bgr()": (F.BGR, lambda f: f.to_bgr()),
        "RGB stream: to_rgb() + convert_to_bgr() (before)": (F.RGB, two_passes),
        "convert_to_rgb(scale=0.5)": (F.RGB, lambda f: f.convert_to_rgb(scale=0.5)),
        "convert_to_rgb(scale=0.25)": (F.RGB, lambda f: f.convert_to_rgb(scale=0.25)),
        "convert_to_rgb(scale=0.125)": (F.RGB, lambda f: f.convert_to_rgb(scale=0.125)),
        "tjDecompress2 (RGB) at 1/4 alone": (None, lambda j: tj.decode(j, 4)),
    }
    ref = "RGB stream: to_rgb()"
    rounds = []
    try:
        for r in range(opts.rounds):
            times = {k: [] for k in cases}
            names = list(cases)
            for i in range(n):
                jpeg = jpegs[i % len(jpegs)]
                for k in names[i % len(names):] + names[:i % len(names)]:
                    out, read = cases[k]
                    target = jpeg if out is None else fresh(out, jpeg)
                    t0 = time.thread_time_ns()
                    read(target)
                    times[k].append((time.thread_time_ns() - t0) / 1e9)
            rounds.append({k: statistics.median(v) for k, v in times.items()})
            log(f"decode round {r + 1}: {json.dumps(rounds[-1])}")
    finally:
        korvex.set_conversion_threads(saved)
        for _, dev in devs.values():
            dev.stop()

    goals = {"BGR stream: to_bgr()": "≤ 1.05", "convert_to_rgb(scale=0.25)": "≤ 0.35"}
    print("### MJPEG decoded straight to BGR, and at a reduced scale (1080p)")
    print()
    print(f"native, fake kernel; JPEGs {', '.join(f'{len(j) // 1000} KB' for j in jpegs)} in turn; "
          f"CPU of the reading thread per read of a frame not yet decoded, {n} reads a case a "
          f"round, cases interleaved; {len(rounds)} rounds, medians; ratios median (min–max) of "
          "per-round ratios to to_rgb() of an RGB stream's frame.")
    print()
    print("| read | ms | **x to_rgb()** | goal |")
    print("|---|---|---|---|")
    for k in cases:
        ratios = [rd[k] / rd[ref] for rd in rounds]
        ms = statistics.median(rd[k] for rd in rounds) * 1e3
        print(f"| {k} | {ms:.2f} | **{statistics.median(ratios):.3f} ({min(ratios):.3f}–"
              f"{max(ratios):.3f})** | {goals.get(k, '')} |")
    print()
    own = [rd["tjDecompress2 (RGB) at 1/4 alone"] / rd["tjDecompress2 (RGB) alone"]
           for rd in rounds]
    ours = [rd["convert_to_rgb(scale=0.25)"] / rd["tjDecompress2 (RGB) at 1/4 alone"]
            for rd in rounds]
    print(f"TurboJPEG alone at 1/4 x whole: **{statistics.median(own):.3f} ({min(own):.3f}–"
          f"{max(own):.3f})**; convert_to_rgb(scale=0.25) x tjDecompress2 at 1/4: "
          f"**{statistics.median(ours):.3f} ({min(ours):.3f}–{max(ours):.3f})**.")
    print()


SECTIONS = {"cost": section_cost, "age": section_age, "scale": section_scale,
            "convert": section_convert, "decode": section_decode, "formats": section_formats}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sections", nargs="*", default=list(SECTIONS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--device", help="a real camera node streaming 1080p MJPEG instead of the "
                    "fake (sections cost, age, scale)")
    opts = ap.parse_args()
    if sys._is_gil_enabled():
        sys.exit("needs the free-threaded interpreter")
    if opts.device:
        src = DeviceSource(opts.device)
    else:
        log("making the JPEGs")
        src = FakeSource(FakeV4L2(), pictures())
    for name in opts.sections:
        SECTIONS[name](src, opts)
        src.reset()


if __name__ == "__main__":
    main()
