"""Device.zero_copy against vivid: views of the driver's own buffers stay unchanged while the
stream runs on, a caller holding every buffer makes vivid drop frames (counted in dropped), and
views stay valid after stop and after the device is unbound."""

import gc
import hashlib
import time

import numpy as np
import pytest

import backends
import korvex
import v4l2

F = korvex.Format
PATIENCE_S = 10.0
# vivid's webcam input offers its smallest size at up to 60 fps: 300 frames in seconds under TCG.
W, H, FPS = 320, 180, 60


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
    frame = dev.wait_frame(PATIENCE_S)
    assert frame is not None, "no frame from vivid"
    return frame


def zero_copy_device(info, fmt=F.YUY2):
    dev = korvex.open(info)
    dev.zero_copy = True
    dev.start(W, H, FPS, fmt)
    return dev


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_held_views_stay_unchanged_while_300_frames_stream(vivid_camera, fmt):
    dev = zero_copy_device(vivid_camera, fmt)
    try:
        held = []
        for _ in range(5):
            frame = next_frame(dev)
            held.append((frame.sequence, frame.to_yuy2() if fmt == F.YUY2 else frame.to_nv12()[0]))
            del frame
        digests = [digest(v) for _, v in held]
        # A view of the driver's buffer, not of a copy.
        assert {mapped_file(v) for _, v in held} == {vivid_camera.unique_id}
        # vivid draws a moving picture with the frame counter in it: frames differ.
        assert len(set(digests)) > 1
        last, streamed = held[-1][0], 0
        while streamed < 300:
            frame = next_frame(dev)
            assert frame.sequence > last
            streamed += 1 + frame.dropped
            last = frame.sequence
            del frame
        assert [digest(v) for _, v in held] == digests, "vivid wrote under a held view"
    finally:
        dev.stop()


def test_caller_holding_every_buffer_makes_vivid_drop_and_dropped_counts_it(vivid_camera):
    dev = zero_copy_device(vivid_camera)
    try:
        held = [next_frame(dev) for _ in range(8)]
        digests = [digest(f.to_yuy2()) for f in held]
        # No buffer is left with vivid: it drops what it makes, and nothing else comes.
        time.sleep(0.5)
        assert dev.get_frame() is None
        last = held[-1].sequence
        del held[0]
        frame = next_frame(dev)
        assert frame.dropped >= 1 and frame.sequence == last + frame.dropped + 1
        assert [digest(f.to_yuy2()) for f in held] == digests[1:]
        del frame, held
    finally:
        dev.stop()


def test_views_stay_valid_after_stop_and_the_node_streams_again_meanwhile(vivid_camera):
    dev = zero_copy_device(vivid_camera)
    views = [next_frame(dev).to_yuy2() for _ in range(3)]
    gc.collect()
    digests = [digest(v) for v in views]
    dev.stop()
    assert [digest(v) for v in views] == digests
    # The old stream's buffers, still mapped, do not keep the queue busy.
    dev.start(W, H, FPS, F.YUY2)
    try:
        for _ in range(20):
            del_me = next_frame(dev)
            del del_me
        rgb = np.asarray(views[0])
        assert [digest(v) for v in views] == digests
        assert rgb.shape == (H, W, 2)
    finally:
        dev.stop()
    del views
    gc.collect()
    # Once let go, nothing is left: the next start is a plain one.
    dev.start(W, H, FPS, F.YUY2)
    next_frame(dev)
    dev.stop()


@pytest.mark.unplugs
def test_view_held_across_an_unbind_stays_valid_and_keeps_the_node_name_taken(vivid_camera):
    path = vivid_camera.unique_id
    dev = zero_copy_device(vivid_camera)
    view = next_frame(dev).to_yuy2()
    gc.collect()
    before = digest(view)
    try:
        backends.vivid_write("unbind")
        deadline = time.monotonic() + PATIENCE_S
        while backends.vivid_nodes() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert digest(view) == before
        nodes = backends.vivid_bind_and_wait()
        capture = sorted(p for p, caps in nodes.items() if caps & v4l2.CAP_VIDEO_CAPTURE)
        # The held mapping keeps the old node's file, and so its number, taken.
        assert path not in capture, (path, capture)
        assert digest(view) == before
    finally:
        dev.stop()
        del view
        gc.collect()
        # Let go, the numbers are free again: one more cycle puts vivid's nodes back where the
        # other tests expect them.
        backends.vivid_write("unbind")
        backends.vivid_bind_and_wait()
