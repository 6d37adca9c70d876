"""Multi-planar capture nodes on the fake, as Python sees them: listed after the single-planar
cameras, NV12M and YU12M handed out as the NV12 and I420 arrays a single-planar camera gives
(views of exactly the packed image, whatever each plane's line length and data offset), the same
RGB picture as the single-planar formats, and frames without pixels for plane records that do not
describe the format."""

import numpy as np
import pytest

import korvex
from fake_v4l2 import pattern

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")

MPLANE = 0x00001000 | 0x04000000  # V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING


def planar_camera(fake, name, fourccs, padding=0, offset=0):
    fake.camera(name)
    fake.set_caps(name, MPLANE)
    fake.set_formats(name, fourccs)
    fake.set_row_padding(name, padding)
    fake.set_data_offset(name, offset)
    return fake.info(name)


def started(fake, info, fmt, w, h):
    dev = korvex.open(info)
    dev.start(w, h, 30, fmt)
    fake._devices.append(dev)
    return dev


def exported(frame):
    return list(frame.to_nv12()) if frame.format is F.NV12 else list(frame.to_i420())


@pytest.mark.parametrize("padding, offset", [(0, 0), (10, 96)], ids=["packed", "padded-offset"])
@pytest.mark.parametrize("fmt, fourcc", [(F.NV12, "NM12"), (F.I420, "YM12")], ids=["NV12M", "YU12M"])
def test_planes_become_the_packed_frame_callers_know(fake, fmt, fourcc, padding, offset):
    w, h = 64, 36
    info = planar_camera(fake, "video0", [fourcc], padding, offset)
    dev = started(fake, info, fmt, w, h)
    assert dev.mode.format is fmt
    frame = fake.next_frame(dev)
    assert (frame.format, frame.complete) == (fmt, True)
    got = exported(frame)
    if fmt is F.NV12:
        assert [(a.shape, a.strides) for a in got] == [((h, w), (w, 1)), ((h // 2, w), (w, 1))]
    else:
        assert [(a.shape, a.strides) for a in got] == [
            ((h, w), (w, 1)), ((h // 2, w // 2), (w // 2, 1)), ((h // 2, w // 2), (w // 2, 1))]
    assert all(a.dtype == np.uint8 for a in got)
    # The planes follow one another in the frame's own block, as a single-planar frame's do.
    for a, b in zip(got, got[1:]):
        assert b.ctypes.data - a.ctypes.data == a.nbytes
    # Each plane's own line length and data offset honoured: no pad byte, no shear.
    size = sum(a.nbytes for a in got)
    assert b"".join(a.tobytes() for a in got) == pattern(0, size, fourcc)


@pytest.mark.parametrize("fmt, planar, contiguous", [(F.NV12, "NM12", "NV12"),
                                                     (F.I420, "YM12", "YU12")], ids=["NV12", "I420"])
def test_the_same_image_converts_as_from_a_single_planar_camera(fake, fmt, planar, contiguous):
    w, h = 64, 36
    dev = started(fake, planar_camera(fake, "video0", [planar], padding=6, offset=40), fmt, w, h)
    frame = fake.next_frame(dev)
    image = b"".join(a.tobytes() for a in exported(frame))
    # The very bytes, through a single-planar camera's one buffer.
    fake.camera("video1")
    fake.set_formats("video1", [contiguous])
    flat = started(fake, fake.info("video1"), fmt, w, h)
    fake.set_frame("video1", data=image)
    reference = fake.next_frame(flat, "video1")
    assert b"".join(a.tobytes() for a in exported(reference)) == image
    for got, want in ((frame.convert_to_rgb(), reference.convert_to_rgb()),
                      (frame.convert_to_bgr(), reference.convert_to_bgr())):
        assert got.shape == (h, w, 3) and np.array_equal(got, want)


def test_multi_planar_cameras_are_listed_after_the_others(fake):
    planar_camera(fake, "video0", ["NM12"])
    fake.camera("video1")
    listed = korvex.list_devices()
    assert [(d.unique_id, d.index) for d in listed] == [("/dev/video1", 0), ("/dev/video0", 1)]
    assert korvex.open(1).info.unique_id == "/dev/video0"


@pytest.mark.parametrize("what, counts, plane, bytesused, data_offset", [
    ("one plane of two", (0, 1), 0, -1, -1),
    ("chroma cut short", (0, 0), 1, 32 + 64 * 17, -1),
    ("offset past the bytes", (0, 0), 1, -1, 1 << 20),
])
def test_plane_records_that_do_not_describe_the_format_give_frames_without_pixels(
        fake, what, counts, plane, bytesused, data_offset):
    info = planar_camera(fake, "video0", ["NM12"], offset=32)
    fake.set_plane_counts("video0", *counts)
    fake.set_plane_answer("video0", plane, bytesused, data_offset)
    dev = started(fake, info, F.NV12, 64, 36)
    frame = fake.next_frame(dev)
    assert frame.complete is False, what
    with pytest.raises(RuntimeError):
        frame.to_nv12()
    # The stream goes on: the next record as the driver fills it is whole again.
    fake.set_plane_counts("video0", 0, 0)
    fake.set_plane_answer("video0", plane)
    assert fake.next_frame(dev).complete is True


def test_a_format_answer_with_the_wrong_plane_count_fails_to_set_format(fake):
    info = planar_camera(fake, "video0", ["NM12"])
    fake.set_plane_counts("video0", 1, 0)
    dev = korvex.open(info)
    with pytest.raises(RuntimeError, match="^Failed to set format$"):
        dev.start(64, 36, 30, F.NV12)
    assert not dev.is_running
