"""Where one frame call's time goes, natively on the fake: get_frame(), to_yuy2() and letting the
frame go, each timed on its own, beside a control (memoryview() of a small bytearray) timed at the
same moment: right after a frame has arrived from the capture thread. The control costs ~0.1 µs on
a warm core; what it costs here says how much of a call's time is the machine's (caches cold after
the other threads' work, a core woken from idle) rather than the call's.

    LD_PRELOAD=build/bench/tests/fake/libfake_v4l2.so PYTHONPATH=build/bench \\
        python bench/python_breakdown.py [--seconds S]

Run by bench/run-native. The reader polls back to back; the fake fills at each rate in turn.
"""

import argparse
import os
import statistics
import sys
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3.0)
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
              f"{c:.2f} | {warm:.2f} |")


if __name__ == "__main__":
    main()
