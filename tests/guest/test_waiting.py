"""Waiting for frames, counting them, and the ends of a real stream: a slow reader's drops
against the driver's sequence numbers (and the gadget camera's own frame counter), the mode in
force at 12.5 fps, and a stream resumed by itself after an unplug and replug (vivid: an unbind and
bind; uvcvideo: a USB detach and attach) while a reader iterates.

On vivid, which can be told to (drivers.py: fault_controls), also: frames it never delivered, the
sequence counter wrapping, a stream killed by its fault injection (fatal streaming error, the
disconnect control) and refused re-queues. vivid's fault controls are set with v4l2-ctl on a
descriptor of its own while korvex streams.
"""

import errno
import functools
import os
import threading
import time

import pytest

import backends
import korvex
from v4l2ctl import v4l2_ctl

F = korvex.Format
# Only turn a stream that never delivers, or a wait that never ends, into a failure (the
# emulated USB link brings the node back about 1.4 s after the attach starts).
PATIENCE_S = 20.0
# Only turns a reader that is never told of a loss into a failure.
LOSS_PATIENCE_S = 30.0
CPU_WINDOW_S = 1.0
CPU_LIMIT_S = 0.1
# Only turns a stop that hangs into a failure; a guest that a loaded host stalls takes longer now
# and then.
STOP_PATIENCE_S = 10.0
# Frames dropped between two frames handed out, at most, at 60 fps: a guest stalled for many
# seconds stays below; a wrap read as a step back counts 2^32 less a few.
WRAP_DROPPED_LIMIT = 1000
# Re-queues vivid refuses, one at a time (korvex streams with four buffers), and the frames that
# must come after each.
REFUSALS = 6
FRAMES_PER_REFUSAL = 5


def cpu_seconds():
    t = os.times()
    return t.user + t.system


def control(path, **values):
    v4l2_ctl("-d", path, "-c", ",".join(f"{k}={v}" for k, v in values.items()))


class Waiters:
    """n threads, each taking frames with wait_frame(None) until the stream ends; how it ended
    for each."""

    def __init__(self, dev, n=2):
        self.outcomes = [None] * n
        self.threads = [threading.Thread(target=self._run, args=(dev, i), daemon=True)
                        for i in range(n)]
        for t in self.threads:
            t.start()
        time.sleep(0.1)

    def _run(self, dev, i):
        # Frames keep coming until the fault; the wait that follows it tells how the stream ended.
        try:
            while dev.wait_frame() is not None:
                pass
            self.outcomes[i] = ("ended", None)
        except RuntimeError as exc:
            self.outcomes[i] = ("error", str(exc))

    def join(self):
        for t in self.threads:
            t.join(PATIENCE_S)
        assert not any(t.is_alive() for t in self.threads), "a waiter never woke"
        return self.outcomes


@pytest.fixture
def dev(camera):
    d = korvex.open(camera)
    yield d
    d.stop()


@pytest.fixture
def faults(driver, camera):
    """vivid's fault controls on the camera, switched off again afterwards."""
    if not driver.fault_controls:
        pytest.skip(f"{driver.name} cannot be told to make this fault")
    yield functools.partial(control, camera.unique_id)
    control(camera.unique_id, percentage_of_dropped_buffers=0, wrap_sequence_number=0)


def test_a_slow_reader_is_told_exactly_what_it_missed(driver, dev, capsys):
    dev.start(640, 480, driver.fps, F.YUY2)
    assert dev.mode.interval == (1, driver.fps)
    frames = []
    deadline = time.monotonic() + LOSS_PATIENCE_S
    while len(frames) < 13 or (driver.slow_reader_reads_on and sum(
            f.dropped for f in frames[1:]) < driver.slow_reader_lost_at_least):
        assert time.monotonic() < deadline, \
            f"no frame lost in {LOSS_PATIENCE_S} s of looking away: {len(frames)} frames"
        f = dev.wait_frame(PATIENCE_S)
        assert f is not None and f.complete
        frames.append(f)
        time.sleep(0.13)  # about three frames of 25 fps, four of 30
    for before, after in zip(frames, frames[1:]):
        assert after.dropped == backends.lost_between(before, after), (before, after)
    if driver.picture_counter is not None:
        counters = [driver.picture_counter(f) for f in frames]
        assert counters == sorted(set(counters)), counters
    total = sum(f.dropped for f in frames[1:])
    assert total >= driver.slow_reader_lost_at_least, "a reader frames behind must lose frames"
    with capsys.disabled():
        print(f"\n{driver.name} 640x480@{driver.fps}, reader 0.13 s per frame: {total} dropped "
              f"over {len(frames) - 1} frames")


def test_frames_vivid_never_delivered_are_counted(dev, faults):
    faults(percentage_of_dropped_buffers=50)
    dev.start(320, 180, 60, F.YUY2)
    frames = [dev.wait_frame(PATIENCE_S) for _ in range(30)]
    for before, after in zip(frames, frames[1:]):
        assert after.dropped == backends.lost_between(before, after), (before, after)
    assert sum(f.dropped for f in frames[1:]) > 0


def test_the_sequence_counter_wraps_without_a_huge_count(dev, faults):
    faults(wrap_sequence_number=1)
    dev.start(320, 180, 60, F.YUY2)
    first = dev.wait_frame(PATIENCE_S)
    assert first.sequence >= 0xFFFFFF00, f"vivid did not start near the wrap: {first.sequence}"
    seen = [first]
    deadline = time.monotonic() + PATIENCE_S
    while seen[-1].sequence >= 0xFFFFFF00 and time.monotonic() < deadline:
        seen.append(dev.wait_frame(PATIENCE_S))
    assert seen[-1].sequence < 0x100, "the counter never wrapped"
    assert all(f.dropped < WRAP_DROPPED_LIMIT for f in seen), [f.dropped for f in seen]


def test_the_mode_in_force_at_12_5_fps(driver, dev, camera):
    if driver.fractional_mode is None:
        pytest.skip(f"the {driver.name} camera here offers whole rates only")
    (width, height, fps, fmt), interval, rate, parm = driver.fractional_mode
    assert dev.mode is None
    dev.start(width, height, fps, fmt)
    m = dev.mode
    assert (m.width, m.height, m.format) == (width, height, fmt)
    assert m.interval == interval and m.fps == rate
    assert parm in v4l2_ctl("-d", camera.unique_id, "--get-parm")
    dev.stop()
    assert dev.mode is None


@pytest.mark.parametrize("fault, cause", [
    ("inject_fatal_streaming_error", errno.EIO),
    ("disconnect", errno.ENODEV),
])
def test_a_stream_killed_by_vivid_is_told_and_a_fresh_start_works(dev, faults, fault, cause,
                                                                   capsys):
    dev.start(640, 480, 25, F.YUY2)
    assert dev.wait_frame(PATIENCE_S) is not None
    waiters = Waiters(dev)
    faults(**{fault: 1})
    outcomes = waiters.join()
    text = f"Capture stream failed: {os.strerror(cause)}"
    assert all(o == ("error", text) for o in outcomes), outcomes
    assert dev.error == text
    assert dev.is_running
    c0 = cpu_seconds()
    time.sleep(CPU_WINDOW_S)
    cpu = cpu_seconds() - c0
    with capsys.disabled():
        print(f"\n{fault}: process CPU over {CPU_WINDOW_S} s on the dead stream: {cpu:.4f} s")
    assert cpu < CPU_LIMIT_S
    t0 = time.monotonic()
    dev.stop()
    assert time.monotonic() - t0 < STOP_PATIENCE_S
    dev.start(640, 480, 25, F.YUY2)
    assert dev.error is None
    assert dev.wait_frame(PATIENCE_S) is not None


def test_refused_requeues_do_not_starve_the_stream(dev, faults, capsys):
    # More refusals than the stream has buffers: a refused buffer that never went back would
    # leave none with the driver before the last round, and its frames would stop coming.
    dev.start(640, 480, 25, F.YUY2)
    took = []
    for _ in range(REFUSALS):
        faults(inject_vidioc_qbuf_error=1)
        t0, got = time.monotonic(), []
        while len(got) < FRAMES_PER_REFUSAL:
            f = dev.wait_frame(PATIENCE_S)
            assert f is not None, f"the stream stopped after {len(took)} refused re-queues"
            got.append(f)
        for before, after in zip(got, got[1:]):
            assert after.dropped == backends.lost_between(before, after), (before, after)
        took.append(time.monotonic() - t0)
    with capsys.disabled():
        print(f"\ninject_vidioc_qbuf_error, then {FRAMES_PER_REFUSAL} frames: "
              f"{', '.join(f'{t:.2f}' for t in took)} s")
    assert dev.error is None


@pytest.mark.unplugs
def test_resume_after_an_unplug_and_replug_while_streaming(driver, camera, capsys):
    events = []
    connected, disconnected = threading.Event(), threading.Event()

    def on_connected():
        events.append(("C", dev.mode))
        connected.set()

    def on_disconnected():
        events.append(("D",))
        disconnected.set()

    dev = korvex.open(camera, on_connected, on_disconnected)
    dev.resume_on_reconnect = True
    try:
        dev.start(640, 480, driver.fps, F.YUY2)
        granted = dev.mode
        got = []

        def reader():
            for frame in dev.frames():
                counter = driver.picture_counter(frame) if driver.picture_counter else None
                got.append((time.monotonic(), frame, counter))

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        assert backends.wait_until(lambda: len(got) >= 5, PATIENCE_S), f"{len(got)} frames"
        driver.unplug()
        assert disconnected.wait(PATIENCE_S), "no on_disconnected"
        assert backends.wait_until(lambda: events == [("D",)], PATIENCE_S), events
        time.sleep(0.3)
        assert t.is_alive(), "with resume on, the unplug does not end the iteration"
        assert not connected.is_set()
        plugged = time.monotonic()
        driver.plug_in()
        assert connected.wait(PATIENCE_S), "no on_connected after the replug"
        assert events == [("D",), ("C", granted)]
        assert backends.wait_until(lambda: any(at > plugged for at, _, _ in got), PATIENCE_S), \
            f"no frames after the resume; error: {dev.error}"
        at, resumed, _ = next(g for g in got if g[0] > plugged)
        assert (resumed.width, resumed.height, resumed.format) == (640, 480, F.YUY2)
        with capsys.disabled():
            print(f"\n{driver.name} resume: first frame {at - plugged:.2f} s after the replug began")
        assert dev.mode == granted
        assert dev.error is None
        dev.stop()
        t.join(PATIENCE_S)
        assert not t.is_alive()
    finally:
        dev.stop()
        driver.plug_in()
