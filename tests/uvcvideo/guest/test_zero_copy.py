"""Device.zero_copy against uvcvideo: frames held as views of uvcvideo's own buffers keep the
camera's picture and counter while 300 more frames stream through the other buffers."""

import hashlib
import time

import numpy as np

import korvex
import picture

# Only turns a stream that stalls into a failure: the emulated link carries 640x480 at 30 fps
# or less, so 300 frames take 10 s and more.
STREAM_PATIENCE_S = 120.0
FRAME_PATIENCE_S = 10.0


def digest(array):
    return hashlib.sha256(np.ascontiguousarray(array)).hexdigest()


def mapped_file(array):
    """The file of the process's mapping that holds the array's first byte (None: anonymous)."""
    address = array.ctypes.data
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            lo, hi = (int(x, 16) for x in fields[0].split("-"))
            if lo <= address < hi:
                return fields[5].strip() if len(fields) > 5 else None
    return None


def next_frame(dev):
    frame = dev.wait_frame(FRAME_PATIENCE_S)
    assert frame is not None, "no frame from the camera"
    return frame


def test_held_frames_keep_their_picture_while_300_frames_stream(uvc_camera):
    dev = korvex.open(uvc_camera)
    dev.zero_copy = True
    dev.start(640, 480, 30, korvex.Format.YUY2)
    try:
        held = [next_frame(dev) for _ in range(5)]
        counters = [picture.counter(f) for f in held]
        assert len(set(counters)) == 5, counters
        digests = [digest(f.to_yuy2()) for f in held]
        assert {mapped_file(f.to_yuy2()) for f in held} == {uvc_camera.unique_id}
        deadline = time.monotonic() + STREAM_PATIENCE_S
        last = counters[-1]
        for _ in range(300):
            assert time.monotonic() < deadline, "the stream stalled"
            frame = next_frame(dev)
            n = picture.counter(frame)
            assert n > last
            last = n
            del frame
        assert [picture.counter(f) for f in held] == counters, "uvcvideo wrote under a frame"
        assert [digest(f.to_yuy2()) for f in held] == digests
        del held
    finally:
        dev.stop()


def test_caller_holding_every_buffer_makes_uvcvideo_drop_and_dropped_counts_it(uvc_camera):
    dev = korvex.open(uvc_camera)
    dev.zero_copy = True
    dev.start(640, 480, 30, korvex.Format.YUY2)
    try:
        held = [next_frame(dev) for _ in range(8)]
        counters = [picture.counter(f) for f in held]
        # No buffer is left with uvcvideo: it drops what the camera sends, and nothing else comes.
        time.sleep(1.0)
        assert dev.get_frame() is None
        last = held[-1].sequence
        del held[0]
        frame = next_frame(dev)
        # uvcvideo counts the frames it dropped in its sequence numbers, as the camera's counter
        # shows.
        assert frame.dropped >= 1 and frame.sequence == last + frame.dropped + 1
        assert picture.counter(frame) - counters[-1] == frame.dropped + 1
        assert [picture.counter(f) for f in held] == counters[1:]
        del frame, held
    finally:
        dev.stop()
