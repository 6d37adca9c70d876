"""korvex streaming from the tier's driver: every frame handed out carries the camera's picture,
at the size asked, once, newer than the one before, stamped with the capture time, at the rate
asked.

vivid draws 75% colour bars with a text overlay (time and frame counter) in its top rows, so a
row through the middle of the image has eight known colours and the overlay changes every frame;
its sequence numbers count its frames. The gadget camera's responder numbers the frames it queues
(n and ~n in the first 8 bytes; vm/uvc/README.md) and skips a tick rather than queue late, so its
counters tell how many frames it sent between two that korvex handed out, and the stamps how long
that took; every other byte of its picture is fixed.
"""

import gc
import statistics
import time
import weakref

import numpy as np
import pytest

import drivers
import korvex

# Known at collection, so that the cases can be the driver's own.
DRIVER = drivers.this_run()
# Y, U, V at the middle of each 75% bar, left to right (white, yellow, cyan, green, magenta,
# red, blue, black), limited range, as vivid draws them (measured).
BARS = [(179, 128, 128), (160, 44, 141), (130, 156, 44), (111, 72, 58), (83, 183, 197),
        (64, 99, 211), (34, 211, 114), (16, 128, 128)]
BAR_TOLERANCE = 3
# Only turns a stop that hangs into a failure: that stop wakes the capture thread at once, instead
# of waiting for the next frame, is shown on the fake with a stream that never delivers. Under
# emulation a loaded host stalls the guest for a second now and then.
STOP_PATIENCE_S = 10.0
# Only turns a stream that never delivers into a failure (a 4K frame of vivid's takes a while in a
# guest that a loaded host stalls: 5 s were once not enough for two frames a second apart; the
# gadget camera's first frame takes a stream start over USB).
START_PATIENCE_S = 30.0
# The window's own bound, room for a guest stalled by a loaded host.
WINDOW_PATIENCE_S = 30.0
# How long the reader looks away to let frames pile up, in frame intervals, and how often it may
# try: a guest stalled for the whole pause delivers nothing meanwhile, which proves nothing.
PAUSE_INTERVALS = 4
PAUSE_TRIES = 3
CASES = DRIVER.stream_cases if DRIVER else []


def now_us() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def planes(frame):
    """(luma (h, w), u at even columns' pairs (h/2 or h, w/2), v likewise) as views."""
    if frame.format == korvex.Format.YUY2:
        a = frame.to_yuy2()
        assert a.shape == (frame.height, frame.width, 2)
        return a[:, :, 0], a[:, 0::2, 1], a[:, 1::2, 1]
    y, uv = frame.to_nv12()
    assert y.shape == (frame.height, frame.width)
    assert uv.shape == (frame.height // 2, frame.width)
    return y, uv[:, 0::2], uv[:, 1::2]


def bar_colours(frame) -> list[tuple[int, int, int]]:
    y, u, v = planes(frame)
    w, h = frame.width, frame.height
    out = []
    for k in range(8):
        x = (2 * k + 1) * w // 16
        out.append((int(y[h // 2, x]), int(u[u.shape[0] // 2, x // 2]),
                    int(v[v.shape[0] // 2, x // 2])))
    return out


def number(driver, frame) -> int:
    """The camera's own number of the frame: the gadget camera's counter (after checking every
    byte of its picture), vivid's sequence number."""
    return driver.picture_counter(frame) if driver.picture_counter else frame.sequence


def collect(driver, dev):
    """(frame, its number, clock on arrival) for each frame get_frame handed out, checked as it
    came, until there are stream_window_frames whose stamps span stream_window_us."""
    got = []
    deadline = time.monotonic() + START_PATIENCE_S
    while time.monotonic() < deadline:
        f = dev.get_frame()
        if f is None:
            time.sleep(0.002)
            continue
        arrived = now_us()
        got.append((f, number(driver, f), arrived))
        if len(got) == 1:
            deadline = time.monotonic() + WINDOW_PATIENCE_S
        elif (f.timestamp - got[0][0].timestamp >= driver.stream_window_us
              and len(got) >= driver.stream_window_frames):
            return got
    assert got, f"no frame within {START_PATIENCE_S} s"
    pytest.fail(f"{len(got)} frames within {WINDOW_PATIENCE_S} s, not "
                f"{driver.stream_window_frames} with stamps {driver.stream_window_us} us apart")


def vivid_picture(got, width, height):
    """vivid's bars in the first and the last frame, and its overlay changed between them."""
    first, last = got[0][0], got[-1][0]
    for f in (first, last):
        colours = bar_colours(f)
        for k, (seen, want) in enumerate(zip(colours, BARS)):
            assert max(abs(a - b) for a, b in zip(seen, want)) <= BAR_TOLERANCE, \
                f"bar {k}: Y,U,V {seen}, vivid draws {want}; all bars: {colours}"
    y0, y1 = planes(first)[0], planes(last)[0]
    assert not np.array_equal(y0, y1), "two frames a second apart are the same picture"
    # The overlay is what changed; the bars below it stay.
    assert np.array_equal(y0[height // 2:], y1[height // 2:])


# The pictures checked on the frames collected; the gadget camera's every frame was checked byte
# for byte as it came (number: its counter).
PICTURES = {"vivid": vivid_picture}


@pytest.mark.parametrize("fmt, width, height, fps, interval", CASES,
                         ids=[f"{c[0].name}-{c[1]}x{c[2]}@{c[3]}" for c in CASES])
def test_stream_carries_the_cameras_picture_once_per_frame_at_the_rate_asked(
        driver, camera, fmt, width, height, fps, interval, capsys):
    interval_us = 1e6 * interval[0] / interval[1]
    log = driver.stream_log
    logged_before = len(log.read_text().splitlines()) if log else 0
    dev = korvex.open(camera)
    dev.start(width, height, fps, fmt)
    try:
        mode = dev.mode
        got = collect(driver, dev)
    finally:
        t0 = time.monotonic()
        dev.stop()
        stop_s = time.monotonic() - t0
    assert stop_s < STOP_PATIENCE_S, f"stop took {stop_s:.3f} s"
    assert not dev.is_running and dev.get_frame() is None

    stamps = [f.timestamp for f, _, _ in got]
    assert all(b > a for a, b in zip(stamps, stamps[1:])), \
        "timestamps not strictly increasing: a frame handed out twice, or out of order"
    numbers = [n for _, n, _ in got]
    assert all(b > a for a, b in zip(numbers, numbers[1:])), \
        f"frame numbers not strictly increasing (a frame handed out twice, or out of order): {numbers}"
    seqs = [f.sequence for f, _, _ in got]
    assert all(b > a for a, b in zip(seqs, seqs[1:])), f"sequence numbers not increasing: {seqs}"
    lead_us = interval_us if driver.stamps_end_of_frame else 0
    for f, _, arrived in got:
        assert (f.width, f.height, f.format) == (width, height, fmt)
        # A CLOCK_MONOTONIC stamp: vivid's lies at most one interval ahead of the clock (it marks
        # the end of the frame's period), uvcvideo's (the start of reception) never. How old
        # frames are when taken is a figure of the benchmarks, not a bound a stalled guest keeps;
        # that the one handed out is the newest is the next test's.
        age = arrived - f.timestamp
        assert age >= -lead_us, f"frame stamped {-age} us ahead of the clock"
    if driver.name in PICTURES:
        PICTURES[driver.name](got, width, height)

    # The camera's own rate: frames it numbered per second of korvex's stamps.
    sent = numbers[-1] - numbers[0]
    span_s = (stamps[-1] - stamps[0]) / 1e6
    rate = sent / span_s
    # The typical time per frame numbered, so frames missed by the reader, or lost while a loaded
    # host stalled the guest, do not count: a late delivery shortens one gap and lengthens another.
    per_frame = statistics.median((b[0].timestamp - a[0].timestamp) / (b[1] - a[1])
                                  for a, b in zip(got, got[1:]))
    with capsys.disabled():
        print(f"\n{fmt.name} {width}x{height}@{fps}: {rate:.2f} fps by the frame numbers over "
              f"{span_s:.2f} s, median {per_frame / 1000:.2f} ms per frame, "
              f"{len(got)} of {sent + 1} frames handed out, stop {stop_s * 1000:.1f} ms")
    # The interval in force is the one asked: korvex reads it back, and where the camera logs it,
    # the driver committed it to the camera as the stream started. A rate that was not set after
    # the format (vivid keeps the size before's, uvcvideo resets it at S_FMT) shows in the period.
    assert mode.interval == interval, mode
    if log:
        started = [line for line in log.read_text().splitlines()[logged_before:]
                   if " streaming " in line]
        assert started and f"one frame every {interval_us / 1000:.4f} ms" in started[0], started
    assert per_frame >= driver.period_low * interval_us, f"{per_frame:.0f} us per frame (median)"
    if driver.period_high is not None:
        assert per_frame <= driver.period_high * interval_us, \
            f"{per_frame:.0f} us per frame (median)"
    if driver.rate_at_most is not None:
        assert rate <= driver.rate_at_most * 1e6 / interval_us, f"{rate:.2f} fps, asked {fps}"
    if driver.typical_step_is_next:
        # get_frame may miss a frame that a newer one replaced while we checked pixels, never
        # most: the typical step between two frames handed out is the next frame. (A reader
        # stalled by a loaded host misses many at once, which moves one step, not the typical one.)
        steps = sorted(b - a for a, b in zip(numbers, numbers[1:]))
        assert steps[len(steps) // 2] == 1, \
            f"the typical frame handed out is not the next one sent: steps {steps}"


@pytest.mark.parametrize("fmt", [korvex.Format.YUY2, korvex.Format.NV12])
def test_frames_not_taken_in_time_are_replaced_by_the_newest(driver, camera, fmt):
    """While the reader looks away, each new frame replaces the one waiting: after the pause the
    reader gets the newest, never the next in line of a backlog, and is told how many it missed.
    Judged by the driver's own sequence numbers, so a stalled guest only makes the pause longer."""
    interval_us = 1e6 / driver.fps
    dev = korvex.open(camera)
    dev.start(640, 480, driver.fps, fmt)
    try:
        steps = []
        for _ in range(PAUSE_TRIES):
            before = next_frame(dev)
            time.sleep(PAUSE_INTERVALS * interval_us / 1e6)
            after = next_frame(dev)
            steps.append(after.sequence - before.sequence)
            assert after.dropped == steps[-1] - 1, (after.dropped, steps)
            if steps[-1] > 1:
                break
    finally:
        dev.stop()
    # A backlog would hand out the frame right after the one before the pause: one step.
    assert steps[-1] > 1, f"sequence steps from the last frame before each pause: {steps}"


def next_frame(dev):
    f = dev.wait_frame(START_PATIENCE_S)
    if f is None:
        pytest.fail(f"no frame within {START_PATIENCE_S} s")
    return f


def test_a_device_held_only_through_its_own_callback_is_collected_and_frees_the_camera(
        driver, camera):
    # A callback that refers to its own device, dropped while streaming: only the collector can
    # end the stream. Until it does, the driver refuses the next device's format (EBUSY).
    class Token:
        pass

    token = Token()
    ref = weakref.ref(token)

    def make(held):
        dev = korvex.open(camera, lambda: (dev.get_frame(), held))
        dev.start(640, 480, driver.fps, korvex.Format.YUY2)
        assert dev.wait_frame(5) is not None

    make(token)
    del token
    gc.collect()
    assert ref() is None, "the cycle was not collected"
    other = korvex.open(camera)
    other.start(640, 480, driver.fps, korvex.Format.YUY2)
    assert other.wait_frame(5) is not None
    other.stop()
