"""Memory: many rounds of taking frames and arrays leave the process's resident size flat, and an
interpreter that streamed, took frames and arrays and then exits leaves nothing behind that
nanobind would report."""

import gc
import os
import sysconfig
import time
import weakref

import pytest

import korvex
from conftest import wait_until

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    # The C++ side (frames, their pixel copies, array descriptors) is invisible to tracemalloc.
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def take(dev, rounds, fmt, limit=120):
    deadline = time.monotonic() + limit
    taken = 0
    while taken < rounds:
        frame = dev.get_frame()
        if frame is None:
            assert time.monotonic() < deadline, f"only {taken} of {rounds} frames arrived"
            # A poller that never sleeps keeps the capture thread off a small host's cores.
            time.sleep(0.0001)
            continue
        if fmt is F.NV12:
            y, uv = frame.to_nv12()
            assert y[0, 0] == ord("F") and uv.shape[0] == y.shape[0] // 2
        else:
            a = frame.to_yuy2()
            assert a[0, 0, 0] == ord("F")
        taken += 1


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_ten_thousand_rounds_of_get_frame_and_arrays_leave_memory_flat(fake, fmt):
    # 320 x 240 frames: a frame, or its pixel copy, kept by mistake each round would be 10,000
    # times 115 to 150 kB, far beyond the bound.
    dev = fake.stream(width=320, height=240, fmt=fmt, rate=5000)
    take(dev, 1_000, fmt)  # warm-up: allocator arenas and NumPy's caches settle
    before = rss()
    take(dev, 10_000, fmt)
    grown = rss() - before
    print(f"RSS change over 10,000 rounds ({fmt.name}): {grown / 1024:+.0f} KiB")
    assert grown < 8 * 2**20, f"resident size grew by {grown / 2**20:.1f} MiB"


def test_open_and_drop_devices_repeatedly_leaves_memory_flat(fake):
    fake.camera("video0", rate=2000)

    def cycle(n):
        for _ in range(n):
            calls = []
            with korvex.open(0, calls.append, calls.append) as dev:
                dev.start(64, 48, 30, F.YUY2)
                assert wait_until(dev.get_frame), "no frame arrived"
                dev.get_supported_formats()

    cycle(20)
    before = rss()
    cycle(200)
    grown = rss() - before
    print(f"RSS change over 200 open/stream/close cycles: {grown / 1024:+.0f} KiB")
    assert grown < 8 * 2**20, f"resident size grew by {grown / 2**20:.1f} MiB"


class Token:
    """Held by a device's callable, to see that the callable was freed."""


def test_devices_held_only_through_their_own_callbacks_leave_memory_flat(fake):
    # Each device's callable refers back to it: a cycle through C++ that the collector sees only
    # because the Python Device shows it the callables.
    info = fake.camera("video0")

    def one(token):
        dev = korvex.open(info, lambda: (dev, token))

    def make(n):
        tokens = [Token() for _ in range(n)]
        refs = [weakref.ref(t) for t in tokens]
        for t in tokens:
            one(t)
        del tokens, t
        gc.collect()
        assert all(r() is None for r in refs), "devices in cycles were not collected"

    # Warm-up with a round of the same size: until the collector runs, a round's devices are all
    # alive at once (+2.5 MB the first time), and the memory they used is reused afterwards.
    make(2000)
    before = rss()
    make(2000)
    make(2000)
    grown = rss() - before
    print(f"RSS change over 4000 devices held through their callbacks: {grown / 1024:+.0f} KiB")
    # Uncollected, they grew it by 10 MiB.
    assert grown < 2**20, f"resident size grew by {grown / 2**20:.1f} MiB"


EXIT_SCRIPT = """
import gc, threading, weakref
import korvex
F = korvex.Format
for name in ("video0", "video1"):
    FAKE.add_node(name)
    FAKE.set_fmt_mode(name, fake_v4l2.FMT_ACCEPT)
    FAKE.set_rate(name, 1000)


class Callback:
    def __call__(self):
        pass


def first_frame(dev):
    while (frame := dev.get_frame()) is None:
        pass
    return frame


# Devices dropped during the run: their callables must be released with them.
released = []
for opener in (lambda cb: korvex.open(0, cb, cb), lambda cb: korvex.open(korvex.list_devices()[1], on_disconnected=cb)):
    cb = Callback()
    released.append(weakref.ref(cb))
    dev = opener(cb)
    del cb
    with dev:
        dev.start(320, 240, 30, F.NV12)
        y, uv = first_frame(dev).to_nv12()
        formats = dev.get_supported_formats()
    del dev, y, uv, formats
gc.collect()
assert all(r() is None for r in released), "a callable outlived its device"

# What is still held when the interpreter exits: streaming devices with callbacks, frames,
# arrays, descriptors.
kept_yuy2 = korvex.open(0, Callback(), Callback())
kept_yuy2.start(640, 480, 30, F.YUY2)
kept_frame = first_frame(kept_yuy2)
kept_array = kept_frame.to_yuy2()
kept_nv12 = korvex.open(1, on_connected=Callback())
kept_nv12.start(64, 48, 30, F.NV12)
kept_planes = first_frame(kept_nv12).to_nv12()
kept_info = kept_nv12.info
kept_list = korvex.list_devices()
kept_formats = kept_yuy2.get_supported_formats()
{extra}
print("done")
"""

# Holds one Frame forever, as a reference leak in an extension would.
DELIBERATE_LEAK = """
import ctypes
ctypes.pythonapi.Py_IncRef(ctypes.py_object(first_frame(kept_yuy2)))
"""

# nanobind leaves its leak report out of free-threaded builds (it makes its types and functions
# immortal there), so on such an interpreter the report cannot appear, leak or not.
LEAK_REPORTS = not sysconfig.get_config_var("Py_GIL_DISABLED")


def test_an_interpreter_that_streamed_exits_without_a_leak_report(run_python):
    out = run_python(EXIT_SCRIPT.format(extra=""), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "done\n"
    assert "leaked" not in out.stderr, out.stderr
    assert out.stderr == ""


@pytest.mark.skipif(not LEAK_REPORTS, reason="nanobind reports no leaks on free-threaded builds")
def test_the_leak_report_shows_when_something_is_leaked(run_python):
    out = run_python(EXIT_SCRIPT.format(extra=DELIBERATE_LEAK), timeout=60)
    assert out.returncode == 0, out.stderr
    assert "leaked" in out.stderr
