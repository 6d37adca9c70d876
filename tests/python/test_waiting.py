"""Waiting for frames and counting them: wait_frame and frames(), the sequence numbers and drops a
frame carries, the mode in force, a stream that dies, buffers the driver refuses, and the stream
resumed after a replug.

Time bounds here only turn a hang into a failure (PATIENCE); figures are printed, not asserted.
"""

import errno
import math
import os
import resource
import threading
import time

import pytest

import korvex
import backends
from conftest import PATIENCE, QUIET, wait_until

F = korvex.Format
EIO_TEXT = os.strerror(errno.EIO)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


class Waiter(threading.Thread):
    """One wait_frame call on a thread of its own; what it returned or raised, and when."""

    def __init__(self, dev, timeout=None):
        super().__init__(daemon=True)
        self.dev, self.timeout = dev, timeout
        self.result = self.error = None
        self.ended_at = None
        self.started_waiting = threading.Event()

    def run(self):
        self.started_waiting.set()
        try:
            self.result = self.dev.wait_frame(self.timeout)
        except Exception as exc:  # noqa: BLE001 - the test looks at it
            self.error = exc
        self.ended_at = time.monotonic()

    def begin(self):
        self.start()
        self.started_waiting.wait(PATIENCE)
        time.sleep(0.05)  # into the wait itself
        return self

    def outcome(self):
        self.join(PATIENCE)
        assert not self.is_alive(), "the waiter never woke"
        return self.result, self.error


# ---- waiting -----------------------------------------------------------------------------------


def test_a_waiter_wakes_for_the_frame_and_takes_it_once(fake):
    dev = fake.stream()
    latencies = []
    for _ in range(20):
        w = Waiter(dev).begin()
        filled_at = time.monotonic()
        assert fake.fill("video0")
        frame, error = w.outcome()
        assert error is None and frame is not None
        latencies.append(w.ended_at - filled_at)
        assert fake.pattern_of(frame)[1] is None
        assert dev.get_frame() is None, "a frame handed out twice"
    latencies.sort()
    print(f"\n[ figures ] wake-up after a fill: median {latencies[10] * 1e3:.3f} ms, "
          f"max {latencies[-1] * 1e3:.3f} ms (20 waits)")


def test_a_frame_already_waiting_is_returned_at_once(fake):
    dev = fake.stream()
    assert fake.fill("video0")
    assert wait_until(lambda: fake.state("video0", "done") == 0)
    assert wait_until(lambda: dev.wait_frame(0) is not None)


def test_a_wait_costs_no_processor_time(fake):
    dev = fake.stream()
    t0, c0 = time.monotonic(), cpu_seconds()
    assert dev.wait_frame(1.0) is None
    wall, cpu = time.monotonic() - t0, cpu_seconds() - c0
    print(f"\n[ figures ] process CPU over a {wall:.2f} s wait: {cpu * 1e3:.1f} ms")
    assert wall >= 1.0
    assert cpu < 0.1, "the wait spins"


@pytest.mark.parametrize("timeout", [0, 0.0, 0.2, 1])
def test_time_outs_are_honoured(fake, timeout):
    dev = fake.stream()
    t0 = time.monotonic()
    assert dev.wait_frame(timeout) is None
    assert time.monotonic() - t0 >= timeout


@pytest.mark.parametrize("bad, error, text", [
    (-1, ValueError, "negative"),
    (-0.001, ValueError, "negative"),
    (math.nan, ValueError, "NaN"),
    ("1", TypeError, "not str"),
    (object(), TypeError, "not object"),
    ([1], TypeError, "not list"),
])
def test_a_bad_time_out_is_refused(fake, bad, error, text):
    dev = fake.stream()
    with pytest.raises(error, match=text):
        dev.wait_frame(bad)
    with pytest.raises(error, match=text):
        dev.frames(bad)
    with pytest.raises(error, match=text):
        dev.wait_frame(timeout=bad)


def test_an_endless_time_out_waits_like_none(fake):
    dev = fake.stream()
    w = Waiter(dev, math.inf).begin()
    assert fake.fill("video0")
    frame, error = w.outcome()
    assert frame is not None and error is None


def test_a_device_not_running_returns_none_at_once(fake):
    dev = korvex.open(fake.camera())
    t0 = time.monotonic()
    assert dev.wait_frame() is None
    assert list(dev.frames()) == []
    dev.start(640, 480, 30, F.YUY2)
    dev.stop()
    assert dev.wait_frame() is None
    assert time.monotonic() - t0 < PATIENCE


@pytest.mark.parametrize("how", ["stop", "unplug", "unplug_drain", "stream_error"])
def test_the_end_of_a_stream_wakes_every_waiter(fake, how):
    dev = fake.stream()
    waiters = [Waiter(dev).begin() for _ in range(4)]
    t0 = time.monotonic()
    if how == "stop":
        threading.Thread(target=dev.stop).start()
    elif how.startswith("unplug"):
        fake.unplug("video0", drain=how.endswith("drain"))
    else:
        fake.stream_error("video0")
    outcomes = [w.outcome() for w in waiters]
    woke = max(w.ended_at for w in waiters) - t0
    print(f"\n[ figures ] {how}: the last of 4 waiters woke after {woke * 1e3:.2f} ms")
    if how == "stream_error":
        for frame, error in outcomes:
            assert frame is None and isinstance(error, RuntimeError)
            assert EIO_TEXT in str(error)
            assert str(error) == dev.error
        assert dev.is_running
    else:
        assert outcomes == [(None, None)] * 4
        assert dev.error is None


def test_sixteen_waiters_never_get_the_same_frame(fake):
    dev = fake.stream()
    taken, lock = [], threading.Lock()
    stop = threading.Event()

    def reader():
        while not stop.is_set():
            frame = dev.wait_frame(0.05)
            if frame is not None:
                with lock:
                    taken.append(frame.sequence)

    threads = [threading.Thread(target=reader) for _ in range(16)]
    for t in threads:
        t.start()
    filled = 200
    for _ in range(filled):
        assert wait_until(lambda: fake.fill("video0"))
        settle(fake)
    time.sleep(QUIET)
    stop.set()
    for t in threads:
        t.join(PATIENCE)
    assert not any(t.is_alive() for t in threads)
    assert len(taken) == len(set(taken)), "a frame reached two waiters"
    assert 0 < len(taken) <= filled
    print(f"\n[ figures ] 16 waiters took {len(taken)} of {filled} frames, none twice")


def test_frames_iterates_until_stop(fake):
    dev = fake.stream(rate=200)
    seen = []

    def consume():
        for frame in dev.frames():
            seen.append(frame.sequence)

    t = threading.Thread(target=consume)
    t.start()
    assert wait_until(lambda: len(seen) >= 5)
    dev.stop()
    t.join(PATIENCE)
    assert not t.is_alive()
    assert seen == sorted(seen) and len(set(seen)) == len(seen)


def test_frames_ends_quietly_on_a_time_out_and_raises_when_the_stream_dies(fake):
    dev = fake.stream()
    it = dev.frames(0.1)
    assert iter(it) is it
    assert fake.fill("video0")
    settle(fake)  # waiting before the short wait begins, however slowly the capture thread ran
    assert next(it) is not None
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)  # an ended iteration stays ended

    fake.stream_error("video0")
    with pytest.raises(RuntimeError, match=EIO_TEXT):
        for _ in dev.frames():
            pass


def test_waiting_from_the_devices_own_callback_raises_instead_of_hanging(fake, run_python):
    result = run_python("""
        import korvex
        FAKE.add_node("video0")
        FAKE.set_fmt_mode("video0", fake_v4l2.FMT_ACCEPT)
        seen = []
        def gone():
            try:
                seen.append(dev.wait_frame(5))
            except RuntimeError as exc:
                seen.append(str(exc))
        dev = korvex.open(korvex.list_devices()[0], None, gone)
        dev.start(640, 480, 30, korvex.Format.YUY2)
        FAKE.unplug("video0")
        import time
        deadline = time.monotonic() + 10
        while not seen and time.monotonic() < deadline:
            time.sleep(0.01)
        dev.stop()
        print(seen)
    """)
    assert result.returncode == 0, result.stderr
    assert "Cannot wait for a frame from the device's own callback" in result.stdout


# ---- counting ----------------------------------------------------------------------------------


def fill_with(fake, sequence=None, **frame):
    if sequence is not None:
        fake.set_sequence("video0", sequence)
    assert fake.fill("video0", **frame)


def settle(fake):
    """Until the capture thread has made its frame of every filled buffer and handed the buffer
    back."""
    buffers = fake.state("video0", "buffers")
    assert wait_until(lambda: fake.state("video0", "queued") == buffers)


# Each step: the sequence numbers to fill before the next take (None: the fake's next one), then
# what the take must show as (sequence, dropped).
COUNT_CASES = {
    "in_order": [([None], (0, 0)), ([None], (1, 0)), ([None], (2, 0))],
    "driver_gap": [([None], (0, 0)), ([5], (5, 4)), ([None], (6, 0))],
    "replaced_in_the_slot": [([None, None, None], (2, 2)), ([None], (3, 0))],
    "gap_and_replacement": [([None], (0, 0)), ([10, None], (11, 10))],
    "wrap": [([0xFFFFFFFE], (0xFFFFFFFE, 0)), ([None, None], (0, 1)), ([None], (1, 0))],
    "wrap_with_gap": [([0xFFFFFFFD], (0xFFFFFFFD, 0)), ([2], (2, 4))],
    "restart_backwards": [([None], (0, 0)), ([1000], (1000, 999)), ([3], (3, 0))],
    "repeated_number": [([7], (7, 0)), ([7], (7, 0))],
}


@pytest.mark.parametrize("steps", COUNT_CASES.values(), ids=COUNT_CASES.keys())
def test_sequence_numbers_and_drops_are_counted_exactly(fake, steps):
    dev = fake.stream()
    for fills, (sequence, dropped) in steps:
        for s in fills:
            fill_with(fake, s)
            settle(fake)
        frame = dev.wait_frame(PATIENCE)
        assert frame is not None
        assert (frame.sequence, frame.dropped) == (sequence, dropped)
        assert dev.get_frame() is None


def test_a_buffer_flagged_bad_counts_as_a_dropped_frame(fake):
    dev = fake.stream()
    fill_with(fake)
    assert dev.wait_frame(PATIENCE).dropped == 0
    fill_with(fake, flags=0x40)  # V4L2_BUF_FLAG_ERROR
    settle(fake)
    fill_with(fake)
    frame = dev.wait_frame(PATIENCE)
    assert (frame.sequence, frame.dropped) == (2, 1)


def test_a_new_stream_starts_counting_afresh(fake):
    dev = fake.stream()
    fill_with(fake, 40)
    assert dev.wait_frame(PATIENCE).sequence == 40
    dev.stop()
    dev.start(640, 480, 30, F.YUY2)
    fill_with(fake)
    frame = dev.wait_frame(PATIENCE)
    assert (frame.sequence, frame.dropped) == (0, 0)


def test_a_slow_reader_loses_what_the_counts_say(fake):
    dev = fake.stream(rate=500)
    frames = []
    for _ in range(10):
        frames.append(dev.wait_frame(PATIENCE))
        time.sleep(0.02)
    for before, after in zip(frames, frames[1:]):
        assert after.dropped == backends.lost_between(before, after), (before, after)
    assert sum(f.dropped for f in frames[1:]) > 0


@pytest.mark.parametrize("short_by, complete", [(0, True), (1, False)])
def test_complete_says_whether_the_frame_has_its_planes(fake, short_by, complete):
    for fmt in (F.YUY2, F.NV12):
        fake.reset()
        dev = fake.stream(fmt=fmt)
        fill_with(fake, short_by=short_by)
        frame = dev.wait_frame(PATIENCE)
        assert frame.complete is complete
        if not complete:
            with pytest.raises(RuntimeError, match="not set"):
                frame.to_nv12() if fmt == F.NV12 else frame.to_yuy2()
        dev.stop()


# ---- the mode in force -------------------------------------------------------------------------


def test_mode_is_what_the_driver_granted_while_running(fake):
    dev = korvex.open(fake.camera())
    assert dev.mode is None
    dev.start(1280, 720, 12, F.NV12)
    m = dev.mode
    assert (m.width, m.height, m.format) == (1280, 720, F.NV12)
    assert m.interval == (2, 25) and m.fps == 12.5  # vivid's 720p rate; 12 was asked
    with pytest.warns(RuntimeWarning, match=r"the mode in force is Mode\(1280x720 NV12 12\.5 fps"):
        dev.start(640, 480, 30, F.YUY2)  # running: start does nothing, the mode stays
    assert dev.mode == m
    dev.stop()
    assert dev.mode is None
    dev.start(640, 480, 30, F.YUY2)
    assert dev.mode.interval == (1, 25) and dev.mode.format == F.YUY2
    dev.stop()
    with pytest.raises(AttributeError):
        dev.mode = m


# ---- a stream that dies ------------------------------------------------------------------------


def test_a_dead_stream_is_told_does_not_spin_and_a_fresh_start_clears_it(fake):
    dev = fake.stream(rate=100)
    assert dev.wait_frame(PATIENCE) is not None
    assert dev.error is None
    fake.stream_error("video0")
    with pytest.raises(RuntimeError) as info:
        while True:  # a frame still waiting is handed out first
            assert dev.wait_frame(PATIENCE) is not None
    assert str(info.value) == dev.error == f"Capture stream failed: {EIO_TEXT}"
    assert isinstance(info.value, korvex.DeviceError)
    assert (info.value.errno, info.value.strerror) == (errno.EIO, EIO_TEXT)
    assert dev.is_running
    c0 = cpu_seconds()
    time.sleep(0.5)
    assert cpu_seconds() - c0 < 0.1, "the capture thread spins on a dead stream"
    with pytest.raises(RuntimeError, match=EIO_TEXT):
        dev.wait_frame(0)
    t0 = time.monotonic()
    dev.stop()
    assert time.monotonic() - t0 < PATIENCE
    assert dev.error == f"Capture stream failed: {EIO_TEXT}"  # kept after stop
    dev.start(640, 480, 30, F.YUY2)
    assert dev.error is None
    assert dev.wait_frame(PATIENCE) is not None


def test_vivids_disconnect_control_is_a_dead_stream_not_an_unplug(fake):
    disconnected = threading.Event()
    dev = fake.stream(on_disconnected=disconnected.set)
    waiter = Waiter(dev).begin()
    fake.unplug("video0", keep_node=True)
    frame, error = waiter.outcome()
    text = f"Capture stream failed: {os.strerror(errno.ENODEV)}"
    assert frame is None and str(error) == text == dev.error
    assert isinstance(error, korvex.DeviceError) and error.errno == errno.ENODEV
    assert not disconnected.is_set(), "the camera did not leave"
    assert fake.state("video0", "open_fds") == 0, "the dead stream was not let go"
    dev.stop()
    dev.start(640, 480, 30, F.YUY2)
    assert fake.fill("video0")
    assert dev.wait_frame(PATIENCE) is not None
    assert dev.error is None


@pytest.mark.parametrize("code", [errno.EINVAL, errno.EPIPE])
def test_any_lasting_dequeue_failure_kills_the_stream(fake, code):
    dev = fake.stream()
    fake.fail("video0", "dqbuf", nth=0, error=code)
    assert fake.fill("video0")
    with pytest.raises(RuntimeError, match=os.strerror(code)):
        dev.wait_frame(PATIENCE)


# ---- refused buffers ---------------------------------------------------------------------------


def test_a_buffer_refused_once_is_handed_back_later(fake):
    dev = fake.stream(rate=300)
    buffers = fake.state("video0", "buffers")
    for nth in (1, 2, 3):
        fake.fail("video0", "qbuf", nth=nth, error=errno.EINVAL)
    got = 0
    deadline = time.monotonic() + PATIENCE
    while got < 4 * buffers and time.monotonic() < deadline:
        got += dev.wait_frame(1) is not None
    assert got >= 4 * buffers, "the stream starved after a refused QBUF"
    assert dev.error is None
    assert fake.state("video0", "failures_injected") == 3


def test_every_buffer_refused_kills_the_stream(fake):
    dev = fake.stream(rate=300)
    assert dev.wait_frame(PATIENCE) is not None
    fake.fail("video0", "qbuf", nth=0, error=errno.EIO)
    with pytest.raises(RuntimeError, match="takes no buffer back: " + EIO_TEXT):
        while True:
            dev.wait_frame(PATIENCE)
    assert dev.error.endswith(EIO_TEXT)
    calls = fake.calls("video0", "qbuf")
    time.sleep(QUIET)
    assert fake.calls("video0", "qbuf") == calls, "QBUF retried after the stream was given up"
    dev.stop()


# ---- resume after a replug ---------------------------------------------------------------------


def test_resume_on_reconnect_is_off_and_settable_only_while_stopped(fake):
    dev = korvex.open(fake.camera())
    assert dev.resume_on_reconnect is False
    dev.resume_on_reconnect = True
    assert dev.resume_on_reconnect is True
    dev.start(640, 480, 30, F.YUY2)
    with pytest.raises(RuntimeError, match="while the device is running"):
        dev.resume_on_reconnect = False
    assert dev.resume_on_reconnect is True
    dev.stop()
    dev.resume_on_reconnect = False
    assert dev.resume_on_reconnect is False


def test_without_resume_a_replug_leaves_the_stream_down(fake):
    connected = threading.Event()
    dev = fake.stream(rate=100, on_connected=connected.set)
    assert dev.wait_frame(PATIENCE) is not None
    fake.unplug("video0")
    fake.replug("video0")
    assert connected.wait(PATIENCE)
    assert dev.wait_frame(QUIET) is None
    assert fake.state("video0", "streaming") == 0


def test_resume_streams_again_before_on_connected_and_waiters_get_frames(fake):
    events = []
    info = fake.camera()
    dev = korvex.open(info, lambda: events.append(("C", fake.state("video0", "streaming"),
                                                   dev.mode)),
                      lambda: events.append(("D",)))
    dev.resume_on_reconnect = True
    dev.start(1280, 720, 12, F.NV12)
    granted = dev.mode
    assert fake.fill("video0")
    assert dev.wait_frame(PATIENCE) is not None
    waiter = Waiter(dev).begin()
    fake.unplug("video0")
    assert wait_until(lambda: events == [("D",)])
    time.sleep(QUIET)
    assert waiter.is_alive(), "with resume on, an unplug does not end the wait"
    fake.set_rate("video0", -1)  # the replugged driver runs at the interval in force
    fake.replug("video0")
    frame, error = waiter.outcome()
    assert error is None and frame is not None
    assert (frame.width, frame.height, frame.format) == (1280, 720, F.NV12)
    assert wait_until(lambda: len(events) == 2)
    assert events[1] == ("C", 1, granted)
    assert fake.state("video0", "width") == 1280
    assert (fake.state("video0", "parm_num"), fake.state("video0", "parm_den")) == (2, 25)
    assert dev.error is None
    dev.stop()
    assert fake.state("video0", "open_fds") == 0


def test_a_camera_back_without_the_mode_is_a_dead_stream(fake):
    connected = threading.Event()
    info = fake.camera()
    dev = korvex.open(info, connected.set)
    dev.resume_on_reconnect = True
    dev.start(640, 480, 30, F.YUY2)
    waiter = Waiter(dev).begin()
    fake.unplug("video0")
    fake.set_formats("video0", ["NV12"])
    fake.replug("video0")
    frame, error = waiter.outcome()
    assert frame is None and isinstance(error, RuntimeError)
    assert not isinstance(error, korvex.DeviceError), "no errno tells this cause"
    assert "came back without the mode 640x480 YUY2" in str(error)
    assert dev.error == str(error)
    assert connected.wait(PATIENCE)
    assert fake.state("video0", "open_fds") == 0, "the mismatched stream was left open"
    dev.stop()
