"""korvex streaming vivid's multi-planar instance (multiplanar=2, vivid-002): listed after the
single-planar cameras, its NV12M and YU12M (a memory plane each for Y, UV / Y, U, V) and the
one-plane formats of its queue handed out as the frames a single-planar camera gives, with
vivid's colour bars pixel for pixel below the text overlay and convert_to_rgb within the tolerance
of the formats tests against the YUY2 picture of the same node.
"""

import re

import numpy as np
import pytest

import backends
import korvex
import v4l2
from test_formats import GREY_BARS, LUMA16, YUV_TOLERANCE, bar_of_column, frame_of, yuv_planes
from test_streaming import BARS
from v4l2ctl import v4l2_ctl

F = korvex.Format
SIZES = [(640, 480), (1280, 720)]
PLANAR_BUS = "platform:vivid-002"


@pytest.fixture
def planar_camera():
    backends.vivid_bind_and_wait()
    matches = [d for d in korvex.list_devices() if d.bus_info == PLANAR_BUS]
    assert len(matches) == 1, f"vivid-002's capture node in {korvex.list_devices()}"
    info = v4l2_ctl("-d", matches[0].unique_id, "--info")
    caps = int(re.search(r"^\s*Device Caps\s*: (0x[0-9a-fA-F]+)", info, re.M).group(1), 16)
    # Really a multi-planar queue, or streaming it proves nothing.
    assert caps & v4l2.CAP_VIDEO_CAPTURE_MPLANE and not caps & v4l2.CAP_VIDEO_CAPTURE, hex(caps)
    return matches[0]


def granted_fourcc(path):
    """The pixel format in force, as v4l2-ctl reads it on a descriptor of its own."""
    out = v4l2_ctl("-d", path, "--get-fmt-video")
    m = re.search(r"Pixel Format\s*: '(.{4})'", out)
    assert m, out
    return m.group(1)


def streamed(info, fmt, width, height):
    """A frame of that format, with the fourcc the node streamed it as."""
    dev = korvex.open(info)
    dev.start(width, height, 25, fmt)
    try:
        fourcc = granted_fourcc(info.unique_id)
        frame = dev.wait_frame(5.0)
    finally:
        dev.stop()
    assert frame is not None and frame.complete, f"no complete {fmt.name} frame"
    assert (frame.width, frame.height, frame.format) == (width, height, fmt)
    return frame, fourcc


def test_the_multi_planar_node_comes_last_and_lists_each_format_once(planar_camera):
    devices = korvex.list_devices()
    assert devices[-1].unique_id == planar_camera.unique_id
    # In /dev's order, whatever their node numbers.
    assert sorted(d.bus_info for d in devices[:-1]) == ["platform:vivid-000", "platform:vivid-001"]
    listed = v4l2_ctl("-d", planar_camera.unique_id, "--list-formats")
    for fourcc in ("NM12", "YM12", "NV12", "YU12", "YUYV"):
        assert f"'{fourcc}'" in listed, f"vivid's multi-planar node lacks {fourcc}"
    dev = korvex.open(planar_camera)
    modes = dev.modes()
    # NV12 and NV12M (YU12 and YU12M) are one format each to the caller.
    assert len(modes) == len(set(modes))
    assert {m.format for m in modes} == {F.YUY2, F.NV12, F.I420, F.UYVY, F.GREY, F.Y16, F.Y10,
                                         F.Y12}
    assert {f.format for f in dev.get_supported_formats()} == {F.YUY2, F.NV12}


@pytest.mark.parametrize("width, height", SIZES, ids=[f"{w}x{h}" for w, h in SIZES])
def test_nv12m_is_the_nv12_frame_of_vivids_bars(planar_camera, width, height):
    f, fourcc = streamed(planar_camera, F.NV12, width, height)
    assert fourcc == "NM12"
    y, uv = f.to_nv12()
    assert (y.shape, y.dtype, y.strides) == ((height, width), np.uint8, (width, 1))
    assert (uv.shape, uv.dtype, uv.strides) == ((height // 2, width), np.uint8, (width, 1))
    bars = np.array(BARS, np.uint8)
    col = bar_of_column(width)
    assert (y[height // 2:] == bars[col, 0]).all(), f"Y: {y[height // 2, ::width // 8]}"
    chroma = uv[height // 4:]
    assert (chroma[:, 0::2] == bars[col[0::2], 1]).all(), f"U: {chroma[0, ::width // 8]}"
    assert (chroma[:, 1::2] == bars[col[0::2], 2]).all(), f"V: {chroma[0, 1::width // 8]}"
    reference, _ = streamed(planar_camera, F.YUY2, width, height)
    diff = np.abs(f.convert_to_rgb()[height // 2:].astype(int) -
                  reference.convert_to_rgb()[height // 2:].astype(int))
    assert diff.max() <= YUV_TOLERANCE, f"NV12M: {diff.max()} levels from YUY2's"


@pytest.mark.parametrize("width, height", SIZES, ids=[f"{w}x{h}" for w, h in SIZES])
def test_yu12m_is_the_i420_frame_of_vivids_bars(planar_camera, width, height):
    f, fourcc = streamed(planar_camera, F.I420, width, height)
    assert fourcc == "YM12"
    y, u, v = yuv_planes(f)  # shapes, dtypes and strides checked there
    bars = np.array(BARS, np.uint8)
    col = bar_of_column(width)
    assert (y[height // 2:] == bars[col, 0]).all(), f"Y: {y[height // 2, ::width // 8]}"
    for plane, k in ((u, 1), (v, 2)):
        rows = plane[plane.shape[0] // 2:]
        assert (rows == bars[col[0::2], k]).all(), f"chroma {k}: {rows[0, ::width // 16]}"
    reference, _ = streamed(planar_camera, F.YUY2, width, height)
    for got, want in ((f.convert_to_rgb(), reference.convert_to_rgb()),
                      (f.convert_to_bgr(), reference.convert_to_bgr())):
        diff = np.abs(got[height // 2:].astype(int) - want[height // 2:].astype(int))
        assert diff.max() <= YUV_TOLERANCE, f"YU12M: {diff.max()} levels from YUY2's"


def test_one_plane_formats_of_the_multi_planar_queue_are_vivids_bars(planar_camera):
    width, height = 640, 480
    bars = np.array(BARS, np.uint8)
    col = bar_of_column(width)
    yuy2, fourcc = streamed(planar_camera, F.YUY2, width, height)
    assert fourcc == "YUYV"
    a = yuy2.to_yuy2()
    assert (a.shape, a.dtype, a.strides) == ((height, width, 2), np.uint8, (2 * width, 2, 1))
    assert (a[height // 2:, :, 0] == bars[col, 0]).all()
    assert (a[height // 2:, 0::2, 1] == bars[col[0::2], 1]).all()
    assert (a[height // 2:, 1::2, 1] == bars[col[0::2], 2]).all()

    uyvy, _ = streamed(planar_camera, F.UYVY, width, height)
    y, u, v = yuv_planes(uyvy)
    assert (y[height // 2:] == bars[col, 0]).all() and (u[height // 2:] == bars[col[0::2], 1]).all()

    want = np.array(GREY_BARS, np.uint8)[bar_of_column(width)]
    grey, _ = streamed(planar_camera, F.GREY, width, height)
    g = grey.to_grey()
    assert (g.shape, g.dtype, g.strides) == ((height, width), np.uint8, (width, 1))
    assert (g[height // 2:] == want).all(), f"GREY: {g[height // 2, ::width // 8]}"
    y16, _ = streamed(planar_camera, F.Y16, width, height)
    words = y16.to_y16()
    assert (words.shape, words.dtype, words.strides) == ((height, width), np.uint16, (2 * width, 2))
    assert (words[height // 2:] == want.astype(np.uint16) << (LUMA16[F.Y16] - 8)).all()


def test_single_and_multi_planar_nodes_give_the_same_bars(planar_camera, vivid_camera):
    """The same mode from a single-planar and a multi-planar vivid node: the same bars."""
    for fmt in (F.NV12, F.I420):
        flat = frame_of(vivid_camera, fmt, 640, 480).convert_to_rgb()[240:]
        planar, _ = streamed(planar_camera, fmt, 640, 480)
        assert (planar.convert_to_rgb()[240:] == flat).all(), fmt.name
