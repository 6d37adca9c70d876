"""Waiting for frames from vivid, counting them, and the ends of a real stream: a slow reader's
drops against vivid's sequence numbers, the sequence counter wrapping, the mode in force at
12.5 fps, a stream killed by vivid's fault injection (fatal streaming error, the disconnect
control), refused re-queues, and a stream resumed after an unbind/bind.

vivid's fault controls are set with v4l2-ctl on a descriptor of its own while korvex streams.
"""

import errno
import os
import threading
import time

import pytest

import backends
import korvex
from v4l2ctl import v4l2_ctl

F = korvex.Format
# Only turn a stream that never delivers, or a wait that never ends, into a failure.
PATIENCE_S = 10.0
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
def dev(vivid_camera):
    d = korvex.open(vivid_camera)
    yield d
    d.stop()
    control(vivid_camera.unique_id, percentage_of_dropped_buffers=0, wrap_sequence_number=0)


def test_a_slow_reader_is_told_exactly_what_it_missed(dev, capsys):
    dev.start(640, 480, 25, F.YUY2)
    frames = [dev.wait_frame(PATIENCE_S)]
    for _ in range(12):
        time.sleep(0.13)  # about three frames of vivid's 25 fps
        frames.append(dev.wait_frame(PATIENCE_S))
    assert all(f is not None for f in frames)
    for before, after in zip(frames, frames[1:]):
        assert after.dropped == backends.lost_between(before, after), (before, after)
    total = sum(f.dropped for f in frames[1:])
    assert total >= 12, "a reader three frames behind must lose frames"
    with capsys.disabled():
        print(f"\nvivid 640x480@25, reader 0.13 s per frame: {total} dropped over "
              f"{len(frames) - 1} frames")


def test_frames_vivid_never_delivered_are_counted(dev, vivid_camera):
    control(vivid_camera.unique_id, percentage_of_dropped_buffers=50)
    dev.start(320, 180, 60, F.YUY2)
    frames = [dev.wait_frame(PATIENCE_S) for _ in range(30)]
    for before, after in zip(frames, frames[1:]):
        assert after.dropped == backends.lost_between(before, after), (before, after)
    assert sum(f.dropped for f in frames[1:]) > 0


def test_the_sequence_counter_wraps_without_a_huge_count(dev, vivid_camera):
    control(vivid_camera.unique_id, wrap_sequence_number=1)
    dev.start(320, 180, 60, F.YUY2)
    first = dev.wait_frame(PATIENCE_S)
    assert first.sequence >= 0xFFFFFF00, f"vivid did not start near the wrap: {first.sequence}"
    seen = [first]
    deadline = time.monotonic() + PATIENCE_S
    while seen[-1].sequence >= 0xFFFFFF00 and time.monotonic() < deadline:
        seen.append(dev.wait_frame(PATIENCE_S))
    assert seen[-1].sequence < 0x100, "the counter never wrapped"
    assert all(f.dropped < WRAP_DROPPED_LIMIT for f in seen), [f.dropped for f in seen]


def test_the_mode_in_force_at_12_5_fps(dev, vivid_camera):
    assert dev.mode is None
    dev.start(1280, 720, 12, F.NV12)
    m = dev.mode
    assert (m.width, m.height, m.format) == (1280, 720, F.NV12)
    assert m.interval == (2, 25) and m.fps == 12.5
    assert "12.500 (25/2)" in v4l2_ctl("-d", vivid_camera.unique_id, "--get-parm")
    dev.stop()
    assert dev.mode is None


@pytest.mark.parametrize("fault, cause", [
    ("inject_fatal_streaming_error", errno.EIO),
    ("disconnect", errno.ENODEV),
])
def test_a_stream_killed_by_vivid_is_told_and_a_fresh_start_works(dev, vivid_camera, fault,
                                                                   cause, capsys):
    path = vivid_camera.unique_id
    dev.start(640, 480, 25, F.YUY2)
    assert dev.wait_frame(PATIENCE_S) is not None
    waiters = Waiters(dev)
    control(path, **{fault: 1})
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


def test_refused_requeues_do_not_starve_the_stream(dev, vivid_camera, capsys):
    # More refusals than the stream has buffers: a refused buffer that never went back would
    # leave none with the driver before the last round, and its frames would stop coming.
    dev.start(640, 480, 25, F.YUY2)
    took = []
    for _ in range(REFUSALS):
        control(vivid_camera.unique_id, inject_vidioc_qbuf_error=1)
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
def test_resume_after_unbind_and_bind(vivid_camera, capsys):
    events = []
    connected = threading.Event()

    def on_connected():
        events.append(("C", dev.mode))
        connected.set()

    dev = korvex.open(vivid_camera, on_connected, lambda: events.append(("D",)))
    dev.resume_on_reconnect = True
    try:
        dev.start(640, 480, 25, F.YUY2)
        granted = dev.mode
        got = []

        def reader():
            for frame in dev.frames():
                got.append((time.monotonic(), frame))

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        assert backends.wait_until(lambda: len(got) >= 3, PATIENCE_S)
        backends.vivid_write("unbind")
        assert backends.wait_until(lambda: events == [("D",)], PATIENCE_S)
        time.sleep(0.3)
        assert t.is_alive(), "with resume on, the unplug does not end the iteration"
        bound = time.monotonic()
        backends.vivid_write("bind")
        assert connected.wait(PATIENCE_S), "no on_connected after the bind"
        assert events == [("D",), ("C", granted)]
        assert backends.wait_until(lambda: any(at > bound for at, _ in got), PATIENCE_S), \
            "no frames after resume"
        resumed = next(f for at, f in got if at > bound)
        assert (resumed.width, resumed.height, resumed.format) == (640, 480, F.YUY2)
        with capsys.disabled():
            print(f"\nresume: first frame {next(at for at, _ in got if at > bound) - bound:.2f} s"
                  " after the bind")
        assert dev.error is None
        dev.stop()
        t.join(PATIENCE_S)
        assert not t.is_alive()
    finally:
        dev.stop()
        if not backends.vivid_bound():
            backends.vivid_write("bind")
