"""What a CameraGroup's matching costs per set, natively on the fake kernel, against peers measured
in the same run: taking the same frames with the plain device calls (the floor) and matching them
in Python as a program without CameraGroup would.

Run with the fake preloaded (bench/run-native does this):
    LD_PRELOAD=build/bench/tests/fake/libfake_v4l2.so python bench/group_matching.py [--rounds N]

1. The call: every camera's frame waiting, the wall time of the one call that takes them and hands
   out the set. korvex `group.wait(0).frames` against `[d.wait_frame(0) for d in devices]` (the
   frames taken, nothing matched) and the same takes followed by the Python matcher below.
2. Free-running cameras (the fake's driver threads at FPS each, stamps of their own): the process
   CPU per set over a few seconds, korvex's group (waiting in the caller, the interpreter
   detached) against one Python thread per camera feeding the Python matcher under a
   threading.Condition, the way a program waits on several devices without a group.
"""

import argparse
import collections
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "fake")]
from fake_v4l2 import FMT_ACCEPT, FakeV4L2  # noqa: E402

import korvex  # noqa: E402

FPS = 200
SIZE = (64, 48)   # small: the copy of the frames is not what is measured here
CALLS = 400
SECONDS = 3.0


class PythonMatcher:
    """The group's rule in Python: a camera's oldest frame older than another camera's oldest by
    more than the tolerance is passed over; when every camera's oldest lies within it, they are
    the set."""

    def __init__(self, n, tolerance_us):
        self.held = [collections.deque() for _ in range(n)]
        self.tolerance = tolerance_us

    def add(self, i, frame):
        self.held[i].append(frame)

    def match(self):
        held = self.held
        while all(held):
            newest = max(q[0].timestamp for q in held)
            passed = False
            for q in held:
                while q and newest - q[0].timestamp > self.tolerance:
                    q.popleft()
                    passed = True
            if not passed:
                return tuple(q.popleft() for q in held)
        return None


def cameras(fake, n, rate):
    fake.reset()
    devs = []
    for i in range(n):
        name = f"video{i}"
        fake.add_node(name)
        fake.set_fmt_mode(name, FMT_ACCEPT)
        fake.set_rate(name, rate)
    for i in range(n):
        dev = korvex.open(i)
        dev.start(*SIZE, 30, korvex.Format.YUY2)
        devs.append(dev)
    return devs


def fill_all(fake, n, us):
    for i in range(n):
        while not fake.fill(f"video{i}", timestamp=(us // 1_000_000, us % 1_000_000)):
            time.sleep(0.0001)
    # Until every frame is published: the call then finds them all waiting.
    while any(fake.state(f"video{i}", "done") for i in range(n)):
        time.sleep(0.0001)
    time.sleep(0.0005)


def call_cost(fake, n):
    devs = cameras(fake, n, 0)
    group = korvex.CameraGroup(devs, tolerance=0.001)
    matcher = PythonMatcher(n, 1000)
    us = 1_000_000_000
    times = {"group.wait(0)": [], "takes only": [], "takes + Python matcher": []}
    misses = 0
    for k in range(CALLS):
        for name, kind in (("group.wait(0)", 0), ("takes only", 1), ("takes + Python matcher", 2)):
            us += 40_000
            fill_all(fake, n, us)
            t0 = time.perf_counter_ns()
            if kind == 0:
                got = group.wait(0)
                if got is not None:
                    got = got.frames  # the frames as Python objects, as the others hand them
            elif kind == 1:
                got = [d.wait_frame(0) for d in devs]
            else:
                for i, d in enumerate(devs):
                    f = d.wait_frame(0)
                    if f is not None:
                        matcher.add(i, f)
                got = matcher.match()
            t1 = time.perf_counter_ns()
            if got is None or (kind == 1 and None in got):
                misses += 1
            times[name].append((t1 - t0) / 1000)
    for d in devs:
        d.stop()
    return {k: statistics.median(v) for k, v in times.items()}, misses


def free_running(fake, n, use_group):
    devs = cameras(fake, n, 0)
    tolerance_us = round(1e6 / FPS)
    sets = 0
    stop = threading.Event()
    if use_group:
        group = korvex.CameraGroup(devs, tolerance=tolerance_us / 1e6)
        for i in range(n):
            fake.set_rate(f"video{i}", FPS)
        c0, t0 = time.process_time(), time.monotonic()
        while time.monotonic() - t0 < SECONDS:
            if group.wait(1.0) is not None:
                sets += 1
    else:
        matcher = PythonMatcher(n, tolerance_us)
        ready = threading.Condition()

        def feed(i, dev):
            while not stop.is_set():
                f = dev.wait_frame(0.1)
                if f is not None:
                    with ready:
                        matcher.add(i, f)
                        ready.notify()

        feeders = [threading.Thread(target=feed, args=(i, d)) for i, d in enumerate(devs)]
        for t in feeders:
            t.start()
        for i in range(n):
            fake.set_rate(f"video{i}", FPS)
        c0, t0 = time.process_time(), time.monotonic()
        while time.monotonic() - t0 < SECONDS:
            with ready:
                got = matcher.match()
                if got is None:
                    ready.wait(1.0)
                    continue
            sets += 1
        stop.set()
        for t in feeders:
            t.join()
    cpu, wall = time.process_time() - c0, time.monotonic() - t0
    for d in devs:
        d.stop()
    return cpu / max(sets, 1) * 1e6, sets / wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    opts = ap.parse_args()
    fake = FakeV4L2()
    print(f"### CameraGroup matching per set (native, {os.cpu_count()} CPUs, fake kernel, "
          f"{SIZE[0]}x{SIZE[1]} YUY2)\n")
    print("1. The call with every camera's frame waiting, median µs of "
          f"{CALLS} calls a round:\n")
    print("| cameras | round | group.wait(0) | takes only (floor) | takes + Python matcher | "
          "group / Python |")
    print("|---|---|---|---|---|---|")
    for n in (2, 4):
        for r in range(1 if opts.quick else opts.rounds):
            medians, misses = call_cost(fake, n)
            g, floor, py = (medians["group.wait(0)"], medians["takes only"],
                            medians["takes + Python matcher"])
            print(f"| {n} | {r + 1} | {g:.2f} | {floor:.2f} | {py:.2f} | {g / py:.2f}x |"
                  + (f" ({misses} calls found no set)" if misses else ""), flush=True)
    print(f"\n2. Free-running cameras at {FPS} fps each, tolerance one interval, "
          f"{SECONDS:.0f} s a run: process CPU per set (µs; the capture and fake threads "
          "included, alike in both) and sets a second:\n")
    print("| cameras | round | group µs/set | group sets/s | Python threads µs/set | "
          "Python sets/s | group / Python |")
    print("|---|---|---|---|---|---|---|")
    for n in (2, 4):
        for r in range(1 if opts.quick else opts.rounds):
            g_cpu, g_rate = free_running(fake, n, True)
            p_cpu, p_rate = free_running(fake, n, False)
            print(f"| {n} | {r + 1} | {g_cpu:.1f} | {g_rate:.0f} | {p_cpu:.1f} | {p_rate:.0f} | "
                  f"{g_cpu / p_cpu:.2f}x |", flush=True)


if __name__ == "__main__":
    main()
