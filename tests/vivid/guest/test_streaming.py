"""korvex streaming from vivid: the frames carry vivid's picture, at the size asked, each once,
stamped with the capture time.

vivid draws 75% colour bars with a text overlay (time and frame counter) in its top rows, so a
row through the middle of the image has eight known colours and the overlay changes every frame.
"""

import gc
import time
import weakref

import numpy as np
import pytest

import korvex

# Y, U, V at the middle of each 75% bar, left to right (white, yellow, cyan, green, magenta,
# red, blue, black), limited range, as vivid draws them (measured).
BARS = [(179, 128, 128), (160, 44, 141), (130, 156, 44), (111, 72, 58), (83, 183, 197),
        (64, 99, 211), (34, 211, 114), (16, 128, 128)]
BAR_TOLERANCE = 3
# The overlay changes with every frame; frames this far apart must differ.
APART_US = 1_000_000
# Only turns a stop that hangs into a failure: that stop wakes the capture thread at once, instead
# of waiting for the next frame, is shown on the fake with a stream that never delivers. Under
# emulation a loaded host stalls the guest for a second now and then.
STOP_PATIENCE_S = 10.0
# Only turns a stream that never delivers into a failure (a 4K frame of vivid's takes a while in a
# guest that a loaded host stalls: 5 s were once not enough for two frames a second apart).
START_PATIENCE_S = 30.0
# How long the reader looks away to let frames pile up, in frame intervals, and how often it may
# try: a guest stalled for the whole pause delivers nothing meanwhile, which proves nothing.
PAUSE_INTERVALS = 4
PAUSE_TRIES = 3

CASES = [
    # format, width, height, fps asked, vivid's interval in microseconds
    (korvex.Format.YUY2, 640, 480, 25, 40_000),
    (korvex.Format.NV12, 640, 480, 25, 40_000),
    (korvex.Format.YUY2, 1280, 720, 12, 80_000),     # 2/25 s: 12.5 fps
    (korvex.Format.NV12, 1280, 720, 12, 80_000),
    (korvex.Format.YUY2, 1920, 1080, 5, 200_000),
    (korvex.Format.NV12, 1920, 1080, 5, 200_000),
    (korvex.Format.YUY2, 3840, 2160, 2, 500_000),
    (korvex.Format.NV12, 3840, 2160, 2, 500_000),
]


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


def collect(dev, interval_us):
    """Frames as get_frame hands them out, each with the clock when it arrived, until two lie
    APART_US apart; bounded by the start-up patience plus a few intervals."""
    got = []
    deadline = time.monotonic() + START_PATIENCE_S + (APART_US + 3 * interval_us) / 1e6
    while time.monotonic() < deadline:
        f = dev.get_frame()
        if f is None:
            time.sleep(0.002)
            continue
        got.append((f, now_us()))
        if f.timestamp - got[0][0].timestamp >= APART_US:
            return got
    pytest.fail(f"no two frames {APART_US} us apart within the time: {len(got)} frames")


@pytest.mark.parametrize("fmt, width, height, fps, interval_us", CASES,
                         ids=[f"{c[0].name}-{c[1]}x{c[2]}@{c[3]}" for c in CASES])
def test_stream_carries_vivids_picture_once_per_frame(vivid_camera, fmt, width, height, fps,
                                                      interval_us):
    dev = korvex.open(vivid_camera)
    dev.start(width, height, fps, fmt)
    try:
        got = collect(dev, interval_us)
    finally:
        t0 = time.monotonic()
        dev.stop()
        stop_s = time.monotonic() - t0
    assert stop_s < STOP_PATIENCE_S, f"stop took {stop_s:.3f} s"
    assert not dev.is_running and dev.get_frame() is None

    stamps = [f.timestamp for f, _ in got]
    assert all(b > a for a, b in zip(stamps, stamps[1:])), \
        "timestamps not strictly increasing: a frame handed out twice, or out of order"
    seqs = [f.sequence for f, _ in got]
    assert all(b > a for a, b in zip(seqs, seqs[1:])), f"sequence numbers not increasing: {seqs}"
    for f, arrived in got:
        assert (f.width, f.height, f.format) == (width, height, fmt)
        # A CLOCK_MONOTONIC stamp: vivid's lies at most one interval ahead of the clock (it marks
        # the end of the frame's period). How old frames are when taken is a figure of the
        # benchmarks; that the one handed out is the newest is the next test's.
        age = arrived - f.timestamp
        assert age >= -interval_us, f"frame stamped {-age} us ahead of the clock"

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
    # The rate asked for is the one in force: vivid keeps the rate of the size before unless it
    # is set after the format. Judged per frame period by vivid's own counter, so frames missed by
    # the reader, or lost while a loaded host stalled the guest, do not count; a vivid that fell
    # behind catches up with a few short periods, so the typical one is what is checked.
    periods = sorted((b.timestamp - a.timestamp) / (b.sequence - a.sequence)
                     for (a, _), (b, _) in zip(got, got[1:]))
    period = periods[len(periods) // 2]
    assert 0.75 * interval_us <= period <= 1.25 * interval_us, \
        f"{period:.0f} us per frame period (median)"


@pytest.mark.parametrize("fmt", [korvex.Format.YUY2, korvex.Format.NV12])
def test_frames_not_taken_in_time_are_replaced_by_the_newest(vivid_camera, fmt):
    """While the reader looks away, each new frame replaces the one waiting: after the pause the
    reader gets the newest, never the next in line of a backlog, and is told how many it missed.
    Judged by vivid's own sequence numbers, so a stalled guest only makes the pause longer."""
    interval_us = 40_000
    dev = korvex.open(vivid_camera)
    dev.start(640, 480, 25, fmt)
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
        vivid_camera):
    # A callback that refers to its own device, dropped while streaming: only the collector can
    # end the stream. Until it does, vivid refuses the next device's format (EBUSY).
    class Token:
        pass

    token = Token()
    ref = weakref.ref(token)

    def make(held):
        dev = korvex.open(vivid_camera, lambda: (dev.get_frame(), held))
        dev.start(640, 480, 30, korvex.Format.YUY2)
        assert dev.wait_frame(5) is not None

    make(token)
    del token
    gc.collect()
    assert ref() is None, "the cycle was not collected"
    other = korvex.open(vivid_camera)
    other.start(640, 480, 30, korvex.Format.YUY2)
    assert other.wait_frame(5) is not None
    other.stop()
