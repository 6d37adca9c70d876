"""korvex streaming from uvcvideo: every frame handed out is the gadget camera's picture, byte for
byte, at the size asked, newer than the one before, at the rate asked.

The responder numbers the frames it queues (n and ~n in the first 8 bytes; vm/uvc/README.md), and
skips a tick rather than queue late, so the counters tell how many frames the camera sent between
two that korvex handed out, and the stamps how long that took.
"""

import statistics
import time

import pytest

import backends
import korvex
import picture

# Frames are collected until their stamps span this long (the camera's time, which a stalled
# guest does not shorten) and there are this many: enough for the typical gap, however few
# frames a loaded host let the link carry.
WINDOW_US = 1_500_000
WINDOW_FRAMES = 5
# Only turns a stream that never delivers into a failure (the camera's first frame takes a
# stream start over USB); the window's own bound adds room for a guest stalled by a loaded host.
START_PATIENCE_S = 5.0
WINDOW_PATIENCE_S = 30.0
# Only turns a stop that hangs into a failure (the fake shows that stop does not wait for a frame).
STOP_PATIENCE_S = 10.0
RATE_TOLERANCE = 0.2

CASES = [
    # format, width, height, fps; 720p at 10 fps is what this emulated link carries steadily
    (korvex.Format.YUY2, 640, 480, 30),
    (korvex.Format.NV12, 640, 480, 30),
    (korvex.Format.YUY2, 1280, 720, 10),
    (korvex.Format.NV12, 1280, 720, 10),
]


def now_us() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def collect(dev):
    """(frame, counter, clock on arrival) for each frame get_frame handed out, checked as it came,
    until there are WINDOW_FRAMES whose stamps span WINDOW_US."""
    got = []
    deadline = time.monotonic() + START_PATIENCE_S
    while time.monotonic() < deadline:
        f = dev.get_frame()
        if f is None:
            time.sleep(0.002)
            continue
        arrived = now_us()
        got.append((f, picture.counter(f), arrived))
        if len(got) == 1:
            deadline = time.monotonic() + WINDOW_PATIENCE_S
        elif f.timestamp - got[0][0].timestamp >= WINDOW_US and len(got) >= WINDOW_FRAMES:
            return got
    assert got, f"no frame within {START_PATIENCE_S} s"
    pytest.fail(f"{len(got)} frames within {WINDOW_PATIENCE_S} s, not {WINDOW_FRAMES} with stamps "
                f"{WINDOW_US} us apart")


@pytest.mark.parametrize("fmt, width, height, fps", CASES,
                         ids=[f"{c[0].name}-{c[1]}x{c[2]}@{c[3]}" for c in CASES])
def test_stream_carries_the_cameras_picture_at_the_rate_asked(uvc_camera, fmt, width, height, fps,
                                                              capsys):
    log = backends.uvc_camera_dir() / "responder.log"
    logged_before = len(log.read_text().splitlines())
    dev = korvex.open(uvc_camera)
    dev.start(width, height, fps, fmt)
    try:
        mode = dev.mode
        got = collect(dev)
    finally:
        t0 = time.monotonic()
        dev.stop()
        stop_s = time.monotonic() - t0
    assert stop_s < STOP_PATIENCE_S, f"stop took {stop_s:.3f} s"
    assert not dev.is_running and dev.get_frame() is None

    for f, _, arrived in got:
        assert (f.width, f.height, f.format) == (width, height, fmt)
        # A CLOCK_MONOTONIC stamp of the start of reception: never ahead of the clock. How old
        # frames are when taken is a figure of the benchmarks, not a bound a stalled guest keeps.
        age = arrived - f.timestamp
        assert age >= 0, f"frame stamped {-age} us ahead of the clock"
    counters = [c for _, c, _ in got]
    stamps = [f.timestamp for f, _, _ in got]
    assert all(b > a for a, b in zip(counters, counters[1:])), \
        f"counters not strictly increasing (a frame handed out twice, or out of order): {counters}"
    assert all(b > a for a, b in zip(stamps, stamps[1:])), "timestamps not strictly increasing"

    # The camera's own rate: frames it sent per second of korvex's stamps. A rate that was not set
    # after the format (uvcvideo resets it at S_FMT) shows here as 30 fps.
    sent = counters[-1] - counters[0]
    span_s = (stamps[-1] - stamps[0]) / 1e6
    rate = sent / span_s
    # The gap per frame sent, typical: a late delivery shortens one gap and lengthens another.
    per_frame = statistics.median((b[0].timestamp - a[0].timestamp) / (b[1] - a[1])
                                  for a, b in zip(got, got[1:]))
    with capsys.disabled():
        print(f"\n{fmt.name} {width}x{height}@{fps}: {rate:.2f} fps by the counters over "
              f"{span_s:.2f} s, median {per_frame / 1000:.2f} ms per frame, "
              f"{len(got)} of {sent + 1} frames handed out, stop {stop_s * 1000:.1f} ms")
    # The interval in force is the one asked: korvex reads it back, and uvcvideo committed it to
    # the camera, whose responder logs it as the stream starts.
    assert mode.interval == (1, fps), mode
    interval_ms = 1000 / fps
    started = [line for line in log.read_text().splitlines()[logged_before:] if " streaming " in line]
    assert started and f"one frame every {interval_ms:.4f} ms" in started[0], started
    # Frames come no faster than that interval: a rate left at uvcvideo's reset value shows
    # here as 30 fps. They may come slower: on a loaded host the emulated link returns buffers
    # late and the responder skips the ticks that find none free (it counts them at the stop).
    assert rate <= (1 + RATE_TOLERANCE) * fps, f"{rate:.2f} fps, asked {fps}"
    assert per_frame * fps / 1e6 >= 1 - RATE_TOLERANCE, f"{per_frame:.0f} us per frame"
    # get_frame may miss a frame that a newer one replaced while we checked pixels, never most:
    # the typical step between two frames handed out is the next frame. (A reader stalled by a
    # loaded host misses many at once, which moves one step, not the typical one.)
    steps = sorted(b - a for a, b in zip(counters, counters[1:]))
    assert steps[len(steps) // 2] == 1, \
        f"the typical frame handed out is not the next one sent: steps {steps}"
