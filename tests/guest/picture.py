"""The gadget camera's picture, checked in the arrays korvex hands out.

The expected bytes come from vm/uvc/check_frames.py, the picture's statement independent of the
responder's C code: every byte but the first eight (the frame counter n and ~n) is fixed.
"""

import functools
import struct

import numpy as np

import check_frames
import korvex

FOURCC = {korvex.Format.YUY2: "YUYV", korvex.Format.NV12: "NV12", korvex.Format.GREY: "GREY",
          korvex.Format.Y16: "Y16 "}


@functools.cache
def expected(fmt, width, height) -> np.ndarray:
    want = check_frames.expected_frame(FOURCC[fmt], width, height)
    return np.frombuffer(want, dtype=np.uint8)


def frame_bytes(frame) -> np.ndarray:
    """The frame's image as one flat array, through korvex's own views (which raise when the frame
    has no planes)."""
    if frame.format == korvex.Format.YUY2:
        a = frame.to_yuy2()
        assert a.shape == (frame.height, frame.width, 2), a.shape
        return a.reshape(-1)
    if frame.format == korvex.Format.GREY:
        a = frame.to_grey()
        assert a.shape == (frame.height, frame.width), a.shape
        return a.reshape(-1)
    if frame.format == korvex.Format.Y16:
        a = frame.to_y16()
        assert a.shape == (frame.height, frame.width), a.shape
        # The words as the camera sent them: little-endian, low byte first.
        return a.reshape(-1).astype("<u2").view(np.uint8)
    y, uv = frame.to_nv12()
    assert y.shape == (frame.height, frame.width), y.shape
    assert uv.shape == (frame.height // 2, frame.width), uv.shape
    return np.concatenate((y.reshape(-1), uv.reshape(-1)))


def counter(frame) -> int:
    """The frame's counter after checking every byte of the picture; fails on any other byte."""
    got = frame_bytes(frame)
    want = expected(frame.format, frame.width, frame.height)
    assert got.size == want.size, f"{got.size} bytes, the picture has {want.size}"
    wrong = np.flatnonzero(got[8:] != want[8:])
    assert wrong.size == 0, (f"{wrong.size} bytes differ from the bars, the first at "
                             f"{wrong[0] + 8}: {got[wrong[0] + 8]}, not {want[wrong[0] + 8]}")
    n, inv = struct.unpack("<II", got[:8].tobytes())
    assert inv == n ^ 0xFFFFFFFF, f"counter {n:#x} with complement {inv:#x}"
    return n
