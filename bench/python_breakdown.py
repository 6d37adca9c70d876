"""Where one frame call's time goes, natively on the fake, and how much of it is this machine's.

2b: get_frame(), to_yuy2() and letting the frame go, each timed on its own, beside a control
(memoryview() of a small bytearray) timed at the same moment: right after a frame has arrived from
the capture thread. The reader polls back to back; the fake fills at each rate in turn.

2c: the same call from 1 to 8 threads, with the fake filling 500 frames/s per thread, so that each
thread takes a frame about every 2 ms whatever the number of threads, beside two floors timed by
as many threads at the same pace: `numpy.frombuffer()` of a bytearray (the cheapest array NumPy
makes) and reading `width` of a frame already held (the cheapest call into the module). Where the
floors grow with the number of threads as the call does, the growth is the interpreter's and the
machine's, not the call's.

2d: one fixed piece of work run every 0.1 to 50 ms with the core spinning in between: korvex's
`to_yuy2()` of a frame already held (no stream), `numpy.frombuffer()`, and a C pointer chase
through 32 KiB (bench/cache_decay, no Python at all). Where all three grow alike with the spacing,
the growth is the machine evicting the core's caches, not the call.

    LD_PRELOAD=build/bench/tests/fake/libfake_v4l2.so PYTHONPATH=build/bench \\
        python bench/python_breakdown.py [--seconds S] [--rounds N] [--decay-bin PATH]

Run by bench/run-native.
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "fake")]
from fake_v4l2 import FMT_ACCEPT, FakeV4L2  # noqa: E402

CASES = [(640, 480, 100), (640, 480, 400), (3840, 2160, 100)]


def one(fake, korvex, width, height, rate, seconds):
    fake.set_rate("video0", rate)
    dev = korvex.open(korvex.list_devices()[0])
    dev.start(width, height, 30, korvex.Format.YUY2)
    clk = time.perf_counter_ns
    get = dev.get_frame
    spare = bytearray(64)
    g, e, c, d, warm = [], [], [], [], []
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t0 = clk()
            f = get()
            t1 = clk()
            if f is None:
                continue
            a = f.to_yuy2()
            t2 = clk()
            m = memoryview(spare)
            t3 = clk()
            del a, f, m
            t4 = clk()
            m = memoryview(spare)
            t5 = clk()
            del m
            g.append(t1 - t0)
            e.append(t2 - t1)
            c.append(t3 - t2)
            d.append(t4 - t3)
            warm.append(t5 - t4)
    finally:
        dev.stop()
        fake.set_rate("video0", 0)
    us = lambda xs: statistics.median(xs) / 1000  # noqa: E731
    return len(g), us(g), us(e), us(d), us(c), us(warm)


def run_threads(threads, seconds, body):
    """Runs body(i, stop) on `threads` threads released together, for `seconds`; each body loops
    until stop[0] is set."""
    stop = [False]
    barrier = threading.Barrier(threads + 1)

    def run(i):
        barrier.wait()
        body(i, stop)

    ts = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    try:
        barrier.wait()
        time.sleep(seconds)
    finally:
        stop[0] = True
        for t in ts:
            t.join()


def paced_threads(fake, korvex, width, height, fmt, threads, seconds, per_thread_fps=500):
    """Every thread polls back to back; the fake fills per_thread_fps frames/s per thread."""
    fake.set_rate("video0", per_thread_fps * threads)
    dev = korvex.open(korvex.list_devices()[0])
    dev.start(width, height, 30, getattr(korvex.Format, fmt))
    nv12 = fmt == "NV12"
    parts = [[] for _ in range(threads)]

    def poll(i, stop):
        get = dev.get_frame
        clk = time.perf_counter_ns
        out = parts[i]
        while not stop[0]:
            t0 = clk()
            f = get()
            if f is None:
                continue
            t1 = clk()
            a = f.to_nv12() if nv12 else f.to_yuy2()
            t2 = clk()
            del a, f
            t3 = clk()
            out.append((t1 - t0, t2 - t1, t3 - t2))

    try:
        time.sleep(0.3)
        run_threads(threads, seconds, poll)
    finally:
        dev.stop()
        fake.set_rate("video0", 0)
    rows = [x for p in parts for x in p]
    us = lambda k: statistics.median(r[k] for r in rows) / 1000  # noqa: E731
    return len(rows), us(0), us(1), us(2)


def paced(threads, seconds, make_call, interval_s=0.002):
    """Median µs of a call that each of `threads` threads makes every interval_s (staggered),
    spinning in between; make_call(i) gives thread i its own callable."""
    times = [[] for _ in range(threads)]

    def every(i, stop):
        call = make_call(i)
        clk, mono = time.perf_counter_ns, time.monotonic
        out = times[i]
        due = mono() + interval_s * i / threads
        while not stop[0]:
            if mono() < due:
                continue
            due += interval_s
            t0 = clk()
            call()
            out.append(clk() - t0)

    run_threads(threads, seconds, every)
    return statistics.median(x for t in times for x in t) / 1000


def numpy_floor(i):
    """numpy.frombuffer() of a bytearray of the thread's own, and letting the array go."""
    import numpy
    data = bytearray(640 * 480 * 2)
    make, u8 = numpy.frombuffer, numpy.uint8

    def call():
        a = make(data, u8)
        del a
    return call


DECAY_INTERVALS_MS = (0.1, 2.5, 10, 50)


def spaced(call, interval_ms, seconds):
    """Median µs of call() run every interval_ms, spinning on a trivial C call in between."""
    spin = [].__len__
    clk, mono = time.perf_counter_ns, time.monotonic
    interval = interval_ms / 1000
    out = []
    end = mono() + seconds
    due = mono()
    while mono() < end:
        if mono() < due:
            spin()
            continue
        due += interval
        t0 = clk()
        call()
        out.append(clk() - t0)
    return statistics.median(out) / 1000


def held_frames(fake, korvex, n):
    fake.set_rate("video0", 200)
    dev = korvex.open(korvex.list_devices()[0])
    dev.start(640, 480, 30, korvex.Format.YUY2)
    frames = []
    try:
        deadline = time.monotonic() + 10
        while len(frames) < n:
            if time.monotonic() > deadline:
                raise RuntimeError("too few frames from the fake")
            if (f := dev.get_frame()) is not None:
                frames.append(f)
            time.sleep(0.002)
    finally:
        dev.stop()
        fake.set_rate("video0", 0)
    return frames


def section_threads(fake, korvex, seconds, rounds):
    frames = held_frames(fake, korvex, 8)

    def property_read(i):
        f = frames[i]
        return lambda: f.width

    print("\n### 2c. The frame call from 1 to 8 threads, each taking a frame about every 2 ms, "
          "beside floors that involve no frame call (native, fake kernel)\n")
    print("The fake fills 500 frames/s per thread; every thread polls back to back. Floors, made "
          "by as many threads, each every 2 ms, each on objects of its own: *NumPy*, "
          "`numpy.frombuffer()` of a bytearray and letting the array go; *property*, `width` of "
          "a frame already held (the cheapest call into the module). Medians over all frames of "
          f"all threads; {rounds} rounds, the median round's figures, the call total as median "
          "(min–max) of the rounds.\n")
    print("| size | fmt | threads | fake fps | frames | get_frame µs | to_yuy2 / to_nv12 µs "
          "| let go µs | **call total µs** | NumPy floor µs | property floor µs "
          "| call / NumPy floor |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (w, h, fmt, threads) in ((640, 480, "YUY2", 1), (640, 480, "YUY2", 2),
                                 (640, 480, "YUY2", 4), (640, 480, "YUY2", 8),
                                 (64, 48, "YUY2", 1), (1920, 1080, "YUY2", 1),
                                 (640, 480, "NV12", 1), (640, 480, "NV12", 8)):
        runs = []
        for _ in range(rounds):
            n, g, e, d = paced_threads(fake, korvex, w, h, fmt, threads, seconds)
            runs.append((g + e + d, n, g, e, d, paced(threads, seconds, numpy_floor),
                         paced(threads, seconds, property_read)))
        runs.sort()
        total, n, g, e, d, floor, prop = runs[len(runs) // 2]
        print(f"| {w}x{h} | {fmt} | {threads} | {500 * threads} | {n} | {g:.2f} | {e:.2f} "
              f"| {d:.2f} | **{total:.2f} ({runs[0][0]:.2f}–{runs[-1][0]:.2f})** | {floor:.2f} "
              f"| {prop:.2f} | {total / floor:.2f} |", flush=True)


def section_decay(fake, korvex, seconds, rounds, decay_bin):
    frame = held_frames(fake, korvex, 1)[0]
    floor = numpy_floor(0)

    def export():
        a = frame.to_yuy2()
        del a

    ks, ns, cs = [], [], []
    for _ in range(rounds):
        ks.append([spaced(export, ms, seconds) for ms in DECAY_INTERVALS_MS])
        ns.append([spaced(floor, ms, seconds) for ms in DECAY_INTERVALS_MS])
        out = subprocess.run([decay_bin, str(seconds)] + [str(ms) for ms in DECAY_INTERVALS_MS],
                             check=True, capture_output=True, text=True, timeout=300).stdout
        cs.append([float(line.split()[1]) for line in out.splitlines()])
    k, n, c = ([statistics.median(r[i] for r in runs) for i in range(len(DECAY_INTERVALS_MS))]
               for runs in (ks, ns, cs))
    print("\n### 2d. The same work run every 0.1 to 50 ms: how this machine's caches decay "
          "(native, one thread, no stream)\n")
    print("Each column is one fixed piece of work, run every *spacing* ms with the core spinning "
          f"in between; the median over {rounds} runs of each run's median, and in brackets x the "
          "figure at 0.1 ms. korvex: `to_yuy2()` of a frame already held, and letting the array "
          "go; NumPy: `numpy.frombuffer()` of a bytearray; C: `bench/cache_decay`, a pointer "
          "chase through 32 KiB, no Python.\n")
    print("| spacing ms | korvex to_yuy2 µs | NumPy frombuffer µs | C chase of 32 KiB µs |")
    print("|---|---|---|---|")
    for i, ms in enumerate(DECAY_INTERVALS_MS):
        print(f"| {ms:g} | {k[i]:.2f} ({k[i] / k[0]:.1f}x) | {n[i]:.2f} ({n[i] / n[0]:.1f}x) "
              f"| {c[i]:.2f} ({c[i] / c[0]:.1f}x) |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--decay-bin", default=os.path.join(HERE, "..", "build", "bench", "bench",
                                                         "cache_decay"))
    opts = ap.parse_args()
    fake = FakeV4L2()
    fake.reset()
    fake.add_node("video0")
    fake.set_fmt_mode("video0", FMT_ACCEPT)
    import korvex
    import numpy  # noqa: F401  (imported before timing: the first export would import it)

    print("\n### 2b. One frame call taken apart (native, fake kernel, YUY2, back to back)\n")
    print("Medians over the frames of each run. *control*: `memoryview()` of a small bytearray, "
          "timed right after the frame call (`after a frame`) and again right after that "
          "(`warm`).\n")
    print("| size | fake fps | frames | get_frame µs | to_yuy2 µs | let go µs | **call total µs** "
          "| control after a frame µs | control warm µs |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (w, h, rate) in CASES:
        n, g, e, d, c, warm = one(fake, korvex, w, h, rate, opts.seconds)
        print(f"| {w}x{h} | {rate} | {n} | {g:.2f} | {e:.2f} | {d:.2f} | **{g + e + d:.2f}** | "
              f"{c:.2f} | {warm:.2f} |", flush=True)
    section_threads(fake, korvex, opts.seconds, opts.rounds)
    section_decay(fake, korvex, opts.seconds, opts.rounds, opts.decay_bin)


if __name__ == "__main__":
    main()
