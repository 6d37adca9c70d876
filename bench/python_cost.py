"""Python cost of get_frame() + to_yuy2()/to_nv12() on the fake kernel, natively, against a
plain-Python mmap-and-copy reader of the same fake device; and many threads polling one device.

Run with the fake preloaded (bench/run-native does this):
    LD_PRELOAD=build/bench/tests/fake/libfake_v4l2.so python bench/python_cost.py [--rounds N]

The same workers as in the VM (bench/workers.py) run here in this process, so that the fake in
front of this interpreter's libc serves both korvex and the plain-Python reader; the fake's own
driver thread fills a buffer every 1/fps s.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "fake")]
from fake_v4l2 import FMT_ACCEPT, FakeV4L2  # noqa: E402

import vivid_suite  # noqa: E402
import workers  # noqa: E402

# The fake delivers faster than vivid so that a few seconds give many frame calls.
FAKE_FPS = 100


class InProcess:
    """The suite's runner interface, with every worker called in this process."""

    def __init__(self, opts):
        self.opts = opts

    def worker(self, name, args, python=None):
        rec = workers.WORKERS[name](**args)
        rec["worker"] = name
        vivid_suite.log("raw " + str(rec))
        return rec


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quick", action="store_true")
    opts = ap.parse_args()
    if sys._is_gil_enabled():
        sys.exit("needs the free-threaded interpreter")
    fake = FakeV4L2()
    fake.reset()
    fake.add_node("video0")
    fake.set_fmt_mode("video0", FMT_ACCEPT)
    fake.set_rate("video0", FAKE_FPS)
    r = InProcess(opts)
    where = f"native, {os.cpu_count()} CPUs, fake kernel at {FAKE_FPS} fps"
    # Back to back first: a thread that sleeps between calls wakes on a cold core, and on a
    # virtual machine that wake-up (not the call) is most of what a paced call measures.
    cases = vivid_suite.PYCOST_CASES + [(3840, 2160, "YUY2"), (3840, 2160, "NV12")]
    for pace_ms in (0.0, 1.0):
        vivid_suite.section_pycost(r, where=where, fps_of=lambda w: FAKE_FPS, pace_ms=pace_ms,
                                   cases=cases)
    vivid_suite.threads_scale(r, "/dev/video0", where)


if __name__ == "__main__":
    main()
