"""What the Python tests share: the fake V4L2 kernel, fresh for every test; helpers that add a
camera, stream from it and read the fake's pattern back out of frames; a check that a test left
no descriptor, mapping or watch of the fake behind; and a runner for scripts that must be watched
from outside (a deadlock there fails the test instead of hanging the suite).

The interpreter must run under LD_PRELOAD=<build>/libfake_v4l2.so (./run-tests python does so);
subprocesses inherit it.
"""

import gc
import os
import pathlib
import shutil
import sys
import sysconfig
import textwrap
import time

import pytest

import korvex

FAKE_DIR = pathlib.Path(__file__).resolve().parent.parent / "fake"
sys.path.insert(0, str(FAKE_DIR))
sys.path.insert(0, str(FAKE_DIR.parent / "behaviour"))
import children  # noqa: E402
import fake_v4l2  # noqa: E402

# Generous: a correct library answers in milliseconds, the bound only turns a hang into a failure.
PATIENCE = 10.0
# How long a test watches for something that must not happen.
QUIET = 0.3

FOURCC = {korvex.Format.YUY2: "YUYV", korvex.Format.NV12: "NV12"}


# The suite also runs on an interpreter built with the GIL (./run-tests py314); tests marked
# free_threaded check what only a free-threaded build can show and are skipped there.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Tests marked needs_program drive a system program (ffprobe, chromium). Where a stage runs the
# suite in a system that lacks them on purpose (the 3.14 chroot), KORVEX_WITHOUT_PROGRAMS=1 lets
# those tests skip, saying which program; everywhere else a missing program fails the test, so
# that the stage that should run it cannot pass without it.
WITHOUT_PROGRAMS = os.environ.get("KORVEX_WITHOUT_PROGRAMS") == "1"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "free_threaded(reason=...): needs a free-threaded interpreter; skipped on a build "
        "with the GIL")
    config.addinivalue_line(
        "markers", "needs_program(name): drives a system program; skipped where it is missing "
        "only under KORVEX_WITHOUT_PROGRAMS=1")


def pytest_collection_modifyitems(config, items):
    if WITHOUT_PROGRAMS:
        for item in items:
            for marker in item.iter_markers("needs_program"):
                name = marker.args[0]
                if shutil.which(name) is None:
                    item.add_marker(pytest.mark.skip(
                        reason=f"needs {name}, which this system lacks (KORVEX_WITHOUT_PROGRAMS=1)"))
    if FREE_THREADED:
        return
    build = f"this {sys.version.split()[0]} is built with the GIL"
    for item in items:
        marker = item.get_closest_marker("free_threaded")
        if marker:
            why = marker.kwargs.get("reason")
            item.add_marker(pytest.mark.skip(
                reason=f"needs a free-threaded interpreter ({why}); {build}" if why
                else f"needs a free-threaded interpreter; {build}"))


def wait_until(pred, limit=PATIENCE):
    deadline = time.monotonic() + limit
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            return pred()
        time.sleep(0.001)


def image_bytes(frame):
    """The frame's pixels as the arrays show them, in the order the fake wrote them."""
    if frame.format == korvex.Format.NV12:
        y, uv = frame.to_nv12()
        return y.tobytes() + uv.tobytes()
    return frame.to_yuy2().tobytes()


class Fake:
    """The fake kernel's controls (every method of fake_v4l2.FakeV4L2) plus camera helpers."""

    def __init__(self, kernel):
        self.kernel = kernel
        self._devices = []

    def __getattr__(self, name):
        return getattr(self.kernel, name)

    def camera(self, name="video0", *, rate=0, card=None):
        """A plugged node that takes any size asked for; rate is its driver thread's frames per
        second (0: frames only on fill). Returns its DeviceInfo."""
        self.kernel.add_node(name, card=card)
        self.kernel.set_fmt_mode(name, fake_v4l2.FMT_ACCEPT)
        self.kernel.set_rate(name, rate)
        return self.info(name)

    def info(self, name="video0"):
        path = "/dev/" + name
        matches = [d for d in korvex.list_devices() if d.unique_id == path]
        assert len(matches) == 1, f"{path} is not listed once: {korvex.list_devices()}"
        return matches[0]

    def stream(self, name="video0", width=640, height=480, fmt=korvex.Format.YUY2, fps=30, *,
               rate=0, on_connected=None, on_disconnected=None):
        """A device streaming from a new camera `name`, stopped again when the test ends."""
        info = self.camera(name, rate=rate)
        dev = korvex.open(info, on_connected, on_disconnected)
        dev.start(width, height, fps, fmt)
        self._devices.append(dev)
        return dev

    def next_frame(self, dev, name="video0", fill=True):
        """The next frame the device hands out; with fill, the fake completes one buffer first."""
        if fill:
            assert wait_until(lambda: self.kernel.fill(name)), "no buffer queued to fill"
        frame = wait_until(dev.get_frame)
        assert frame is not None, "no frame arrived"
        return frame

    def pattern_of(self, frame):
        """(sequence number, offset of the first byte that is not the fake's pattern or None)."""
        return self.kernel.check_pattern(image_bytes(frame))

    def release(self):
        for dev in self._devices:
            dev.stop()
        self._devices.clear()

    def leftovers(self):
        k = self.kernel
        return {
            "open_fds": k.state(None, "open_fds"),
            "mappings": k.state(None, "mappings"),
            "watches": k.state(None, "watches"),
            "orphan_fds": k.state(None, "orphan_fds"),
            "orphan_mappings": k.state(None, "orphan_mappings"),
        }


@pytest.fixture(scope="session")
def fake_kernel():
    try:
        return fake_v4l2.FakeV4L2()
    except RuntimeError as exc:
        pytest.fail(f"the fake V4L2 kernel is not preloaded: {exc}", pytrace=False)


@pytest.fixture
def fake(fake_kernel):
    fake_kernel.reset()
    helper = Fake(fake_kernel)
    yield helper
    helper.release()
    gc.collect()
    fake_kernel.reset()


@pytest.fixture
def no_leaks(fake):
    """After the test, once every device it opened is gone: no descriptor, mapping or inotify
    watch of the fake is still open."""
    before = fake.leftovers()
    yield
    fake.release()
    # Devices caught in reference cycles (a callback that refers to its own device) go here.
    for _ in range(3):
        gc.collect()
    now = fake.leftovers()
    grown = {k: v for k, v in now.items() if v > (before[k] if k.startswith("orphan") else 0)}
    assert not grown, f"left open after the test: {grown}"


class Unraisables:
    """What sys.unraisablehook received, from any thread."""

    def __init__(self):
        self.seen = []

    def __call__(self, info):
        self.seen.append((info.exc_type, str(info.exc_value)))

    def types(self):
        return [t for t, _ in self.seen]


@pytest.fixture
def unraisables(monkeypatch):
    hook = Unraisables()
    monkeypatch.setattr(sys, "unraisablehook", hook)
    return hook


PRELUDE = f"""\
import sys
sys.path.insert(0, {str(FAKE_DIR)!r})
import fake_v4l2
FAKE = fake_v4l2.FakeV4L2()
FAKE.reset()
"""


@pytest.fixture
def run_python():
    """Runs a script (after a prelude that sets FAKE to a fresh fake kernel) in a new interpreter
    and returns its CompletedProcess. A script that does not end within the timeout gets SIGABRT,
    so that faulthandler shows where every thread waits, and the test fails."""

    def run(code, timeout=60):
        return children.run(["-c", PRELUDE + textwrap.dedent(code)], timeout,
                            "the script (deadlock?)")

    assert "libfake_v4l2" in os.environ.get("LD_PRELOAD", ""), "subprocesses need LD_PRELOAD"
    return run
