"""korvex streaming vivid's GREY, Y16, Y10, Y12, UYVY and YU12 (I420) from a single-planar node:
the arrays' shapes, dtypes and strides, vivid's 75% colour bars pixel for pixel below the text
overlay, and the RGB conversions against the YUY2 picture of the same pattern.

vivid draws the bars as full columns, 1/8 of the width each; its text overlay (time and frame
counter) sits in the top rows, so the lower half of every frame is the bars alone (measured).
"""

import numpy as np
import pytest

import korvex
from test_streaming import BARS

F = korvex.Format

# vivid's luma-only formats carry the full-range (Rec. 709) luma of the bars' 75% colours, not
# the limited-range Y of its YUV formats (measured): white, yellow, cyan, green, magenta, red,
# blue, black.
GREY_BARS = [190, 176, 149, 136, 54, 40, 13, 0]
# Luma formats: their significant bits; vivid puts the 8-bit grey value in the top bits.
LUMA16 = {F.Y16: 16, F.Y12: 12, F.Y10: 10}
# convert_to_rgb of UYVY and I420 against that of YUY2, in 8-bit levels: the same bars through
# libyuv's BT.601 paths (I420 halves chroma vertically as well, which full columns do not see).
YUV_TOLERANCE = 1
# convert_to_rgb of the luma formats (grey pixels) against the Rec. 709 luma of YUY2's RGB
# picture: vivid rounds its colours once each way.
LUMA_TOLERANCE = 3
START_PATIENCE_S = 5.0
SIZES = [(640, 480), (1280, 720)]


def frame_of(info, fmt, width, height):
    dev = korvex.open(info)
    dev.start(width, height, 25, fmt)
    try:
        frame = dev.wait_frame(START_PATIENCE_S)
        mode = dev.mode
    finally:
        dev.stop()
    assert frame is not None, f"no {fmt.name} frame within {START_PATIENCE_S} s"
    assert (frame.width, frame.height, frame.format) == (width, height, fmt)
    assert mode.format is fmt and mode.significant_bits == frame.significant_bits
    return frame


def bar_of_column(width):
    """Index of the bar each column lies in."""
    return np.arange(width) * 8 // width


def test_modes_list_every_new_format_with_its_bits(vivid_camera):
    dev = korvex.open(vivid_camera)
    bits = {m.format: m.significant_bits for m in dev.modes()}
    assert {f: bits.get(f) for f in (F.GREY, F.Y16, F.Y12, F.Y10, F.UYVY, F.I420)} == {
        F.GREY: 8, F.Y16: 16, F.Y12: 12, F.Y10: 10, F.UYVY: 8, F.I420: 8}
    assert {f.format for f in dev.get_supported_formats()} == {F.YUY2, F.NV12}


@pytest.mark.parametrize("width, height", SIZES, ids=[f"{w}x{h}" for w, h in SIZES])
def test_grey_and_sixteen_bit_luma_are_vivids_bars(vivid_camera, width, height):
    want = np.array(GREY_BARS, np.uint8)[bar_of_column(width)]
    grey = frame_of(vivid_camera, F.GREY, width, height)
    a = grey.to_grey()
    assert (a.shape, a.dtype, a.strides) == ((height, width), np.uint8, (width, 1))
    assert (a[height // 2:] == want).all(), f"GREY bars: {a[height // 2, ::width // 8]}"
    for fmt, bits in LUMA16.items():
        f = frame_of(vivid_camera, fmt, width, height)
        assert f.significant_bits == bits
        y = f.to_y16()
        assert (y.shape, y.dtype, y.strides) == ((height, width), np.uint16, (2 * width, 2))
        # Exact words: the grey value in the top 8 significant bits, nothing below them.
        words = want.astype(np.uint16) << (bits - 8)
        assert (y[height // 2:] == words).all(), \
            f"{fmt.name} bars: {[hex(v) for v in y[height // 2, ::width // 8]]}"
        assert int(y.max()) < (1 << bits)
        rgb = f.convert_to_rgb()
        assert (rgb[height // 2:] == want[:, None]).all()
    for rgb in (grey.convert_to_rgb(), grey.convert_to_bgr()):
        assert (rgb == a[:, :, None]).all()


def yuv_planes(frame):
    """(Y (h, w), U (rows, w/2), V (rows, w/2)) views of a UYVY or I420 frame, shapes checked."""
    w, h = frame.width, frame.height
    if frame.format is F.UYVY:
        a = frame.to_uyvy()
        assert (a.shape, a.dtype, a.strides) == ((h, w, 2), np.uint8, (2 * w, 2, 1))
        return a[:, :, 1], a[:, 0::2, 0], a[:, 1::2, 0]
    planes = frame.to_i420()
    assert [(p.shape, p.dtype, p.strides) for p in planes] == [
        ((h, w), np.uint8, (w, 1)), ((h // 2, w // 2), np.uint8, (w // 2, 1)),
        ((h // 2, w // 2), np.uint8, (w // 2, 1))]
    return planes


@pytest.mark.parametrize("fmt", [F.UYVY, F.I420])
@pytest.mark.parametrize("width, height", SIZES, ids=[f"{w}x{h}" for w, h in SIZES])
def test_uyvy_and_i420_are_vivids_bars_and_convert_as_yuy2(vivid_camera, fmt, width, height):
    f = frame_of(vivid_camera, fmt, width, height)
    y, u, v = yuv_planes(f)
    bars = np.array(BARS, np.uint8)
    col = bar_of_column(width)
    assert (y[height // 2:] == bars[col, 0]).all(), f"{fmt.name} Y: {y[height // 2, ::width // 8]}"
    # Chroma pairs never straddle a bar: 1/8 of these widths is even.
    for plane, k in ((u, 1), (v, 2)):
        rows = plane[plane.shape[0] // 2:]
        assert (rows == bars[col[0::2], k]).all(), f"{fmt.name} chroma {k}: {rows[0, ::width // 16]}"
    reference = frame_of(vivid_camera, F.YUY2, width, height)
    for got, want in ((f.convert_to_rgb(), reference.convert_to_rgb()),
                      (f.convert_to_bgr(), reference.convert_to_bgr())):
        assert got.shape == (height, width, 3) and got.dtype == np.uint8
        diff = np.abs(got[height // 2:].astype(int) - want[height // 2:].astype(int))
        assert diff.max() <= YUV_TOLERANCE, f"{fmt.name}: {diff.max()} levels from YUY2's"


def test_luma_converts_to_the_luma_of_the_yuy2_picture(vivid_camera):
    width, height = 640, 480
    rgb = frame_of(vivid_camera, F.YUY2, width, height).convert_to_rgb()[height // 2:]
    luma = rgb.astype(float) @ np.array([0.2126, 0.7152, 0.0722])
    for fmt in (F.GREY, F.Y16):
        grey = frame_of(vivid_camera, fmt, width, height).convert_to_rgb()[height // 2:]
        diff = np.abs(grey[:, :, 0].astype(float) - luma)
        assert diff.max() <= LUMA_TOLERANCE, f"{fmt.name}: {diff.max():.1f} from YUY2's luma"
