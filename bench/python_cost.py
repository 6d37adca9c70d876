"""Cost of get_frame() + to_yuy2()/to_nv12() from Python, on the fake kernel, from 1 and 8 threads.

Run with the fake preloaded:
    LD_PRELOAD=build/cpp-plain/tests/fake/libfake_v4l2.so python bench/python_cost.py
A frame is made to wait before each timed call (outside the timing), so every timed call returns a
frame and exports its arrays; the figure is independent of the image size if no pixel is touched.
"""

import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "fake"))
from fake_v4l2 import FakeV4L2, FMT_ACCEPT  # noqa: E402

import korvex  # noqa: E402


def wait_for_queued(fake, node, seq):
    while fake.state(node, "frames_filled") < seq:
        time.sleep(0)


def one_thread(fake, dev, node, fmt, rounds):
    export = (lambda f: f.to_nv12()) if fmt == korvex.Format.NV12 else (lambda f: f.to_yuy2())
    samples = []
    for _ in range(rounds):
        filled = fake.state(node, "frames_filled")
        fake.fill(node)
        wait_for_queued(fake, node, filled + 1)
        # The capture thread publishes right after the fake reports the buffer done; give it time.
        deadline = time.perf_counter() + 1
        while True:
            t0 = time.perf_counter_ns()
            f = dev.get_frame()
            if f is not None:
                a = export(f)
                t1 = time.perf_counter_ns()
                break
            if time.perf_counter() > deadline:
                raise RuntimeError("no frame")
        samples.append(t1 - t0)
        del a, f
    return samples


def many_threads(dev, fmt, nthreads, seconds):
    """Every thread polls the same device; calls that return a frame export it."""
    export = (lambda f: f.to_nv12()) if fmt == korvex.Format.NV12 else (lambda f: f.to_yuy2())
    barrier = threading.Barrier(nthreads)
    counts = [0] * nthreads
    got = [0] * nthreads
    stop_at = [0.0]

    def run(i):
        barrier.wait()
        n = g = 0
        end = stop_at[0]
        while time.perf_counter() < end:
            f = dev.get_frame()
            if f is not None:
                export(f)
                g += 1
            n += 1
        counts[i], got[i] = n, g

    threads = [threading.Thread(target=run, args=(i,)) for i in range(nthreads)]
    stop_at[0] = time.perf_counter() + seconds + 0.2
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts), sum(got)


def main():
    assert not sys._is_gil_enabled()
    fake = FakeV4L2()
    print(f"{'size':>10} {'fmt':5} {'median us':>10} {'p90 us':>8}   (get_frame + export, 1 thread)")
    for w, h in [(640, 480), (1920, 1080), (3840, 2160)]:
        for fmt, code in [(korvex.Format.YUY2, "YUYV"), (korvex.Format.NV12, "NV12")]:
            fake.reset()
            fake.add_node("video0")
            fake.set_fmt_mode("video0", FMT_ACCEPT)
            dev = korvex.open(0)
            dev.start(w, h, 30, fmt)
            s = one_thread(fake, dev, "video0", fmt, 300)
            dev.stop()
            s.sort()
            print(f"{w:>4}x{h:<5} {fmt.name:5} {statistics.median(s) / 1000:10.2f} "
                  f"{s[int(len(s) * 0.9)] / 1000:8.2f}")

    print(f"\n{'threads':>7} {'calls/s':>12} {'frames/s':>10} {'us/call/thread':>15}  (one device, 640x480 YUY2 at 1000 fps)")
    fake.reset()
    fake.add_node("video0")
    fake.set_fmt_mode("video0", FMT_ACCEPT)
    fake.set_rate("video0", 1000)
    dev = korvex.open(0)
    dev.start(640, 480, 1000, korvex.Format.YUY2)
    base = None
    for n in (1, 8, 64):
        calls, frames = many_threads(dev, korvex.Format.YUY2, n, 2.0)
        rate = calls / 2.0
        base = base or rate
        print(f"{n:>7} {rate:12.0f} {frames / 2.0:10.0f} {n / rate * 1e6:15.2f}   x{rate / base:.2f} of 1 thread")
    dev.stop()


if __name__ == "__main__":
    main()
