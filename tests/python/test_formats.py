"""The grey, 16-bit luma, UYVY and I420 formats on the fake: listed by Device.modes() with their
own format, streamed from packed and padded buffers into views of exactly the image's bytes,
hostile sample values handed back as they came, and converted to RGB and BGR."""

import numpy as np
import pytest

import korvex
from fake_v4l2 import pattern

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")

# Format, its fourcc, bytes per luma sample, significant bits.
FORMATS = [
    (F.GREY, "GREY", 1, 8),
    (F.Y16, "Y16 ", 2, 16),
    (F.Y10, "Y10 ", 2, 10),
    (F.Y12, "Y12 ", 2, 12),
    (F.UYVY, "UYVY", 2, 8),
    (F.I420, "YU12", 1, 8),
]
IDS = [f[0].name for f in FORMATS]
ALL_FOURCCS = ["YUYV", "NV12"] + [f[1] for f in FORMATS]


def image_size(fmt, w, h):
    if fmt is F.I420:
        return w * h + 2 * (w // 2) * (h // 2)
    return w * h * (1 if fmt is F.GREY else 2)


def arrays(frame):
    """Every array the frame's own export gives, in the order of its image's bytes."""
    fmt = frame.format
    if fmt is F.GREY:
        return [frame.to_grey()]
    if fmt in (F.Y16, F.Y10, F.Y12):
        return [frame.to_y16()]
    if fmt is F.UYVY:
        return [frame.to_uyvy()]
    return list(frame.to_i420())


def start(fake, fmt, w, h, padding=0, name="video0"):
    fake.camera(name)
    fake.set_formats(name, ALL_FOURCCS)
    if padding:
        fake.set_row_padding(name, padding)
    dev = korvex.open(fake.info(name))
    dev.start(w, h, 30, fmt)
    fake._devices.append(dev)
    return dev


@pytest.mark.parametrize("padding", [0, 6], ids=["packed", "padded"])
@pytest.mark.parametrize("fmt, code, sample, bits", FORMATS, ids=IDS)
@pytest.mark.parametrize("w, h", [(640, 480), (34, 18)])
def test_arrays_are_views_of_exactly_the_image(fake, fmt, code, sample, bits, padding, w, h):
    dev = start(fake, fmt, w, h, padding)
    assert dev.mode.format is fmt and dev.mode.significant_bits == bits
    frame = fake.next_frame(dev)
    assert (frame.format, frame.significant_bits) == (fmt, bits)
    got = arrays(frame)
    if fmt is F.I420:
        y, u, v = got
        assert [(a.shape, a.strides) for a in got] == [
            ((h, w), (w, 1)), ((h // 2, w // 2), (w // 2, 1)), ((h // 2, w // 2), (w // 2, 1))]
        # The planes follow one another in the frame's own block: U after Y, V after U.
        assert u.ctypes.data - y.ctypes.data == w * h
        assert v.ctypes.data - u.ctypes.data == (w // 2) * (h // 2)
    elif fmt is F.UYVY:
        assert [(a.shape, a.strides) for a in got] == [((h, w, 2), (2 * w, 2, 1))]
    else:
        assert [(a.shape, a.strides) for a in got] == [((h, w), (w * sample, sample))]
    dtype = np.uint16 if sample == 2 and fmt is not F.UYVY else np.uint8
    for a in got:
        assert a.dtype == dtype and a.flags.writeable and a.flags.c_contiguous
    # Whatever the driver's line length, the arrays hold the pattern as packed rows carry it:
    # padding that leaked in would shear the rows or show the fake's pad bytes.
    assert b"".join(a.tobytes() for a in got) == pattern(0, image_size(fmt, w, h), code)


@pytest.mark.parametrize("fmt, code, sample, bits", FORMATS[1:4], ids=IDS[1:4])
def test_sixteen_bit_values_come_little_endian_and_unmasked(fake, fmt, code, sample, bits):
    w, h = 8, 2
    dev = start(fake, fmt, w, h)
    # Values beyond the significant bits (no honest camera sends them) are handed back as they
    # came, not masked; the conversion makes them white.
    values = np.array([0, 1, (1 << bits) - 1, 1 << (bits - 1), 0xFFFF, 0x8001, 0x0400, 0x1000]
                      * h, dtype="<u2")
    fake.set_frame("video0", data=values.tobytes())
    frame = fake.next_frame(dev)
    y = frame.to_y16()
    assert y.tolist() == values.reshape(h, w).tolist()
    want = np.minimum(values.reshape(h, w) >> (bits - 8), 255).astype(np.uint8)
    for rgb in (frame.convert_to_rgb(), frame.convert_to_bgr()):
        assert rgb.shape == (h, w, 3) and rgb.dtype == np.uint8
        assert (rgb == want[:, :, None]).all()


@pytest.mark.parametrize("padding", [0, 6], ids=["packed", "padded"])
def test_grey_converts_to_grey_pixels_of_the_same_value(fake, padding):
    dev = start(fake, F.GREY, 66, 10, padding)
    frame = fake.next_frame(dev)
    grey = frame.to_grey()
    for rgb in (frame.convert_to_rgb(), frame.convert_to_bgr()):
        assert (rgb == grey[:, :, None]).all()


def test_uyvy_converts_as_the_same_picture_in_yuy2(fake):
    w, h = 34, 6
    yuy2 = np.frombuffer(pattern(3, w * h * 2, "YUYV"), np.uint8).reshape(h, w // 2, 4)
    uyvy = yuy2[:, :, [1, 0, 3, 2]]  # Y0 U Y1 V -> U Y0 V Y1
    converted = {}
    for fmt, data, name in ((F.YUY2, yuy2, "video0"), (F.UYVY, uyvy, "video1")):
        dev = start(fake, fmt, w, h, name=name)
        fake.set_frame(name, data=np.ascontiguousarray(data).tobytes())
        frame = fake.next_frame(dev, name)
        converted[fmt] = (frame.convert_to_rgb(), frame.convert_to_bgr())
    for got, want in zip(converted[F.UYVY], converted[F.YUY2]):
        assert np.array_equal(got, want)


def test_i420_converts_as_the_same_picture_in_nv12(fake):
    w, h = 64, 36
    rng = np.random.default_rng(7)
    y = rng.integers(16, 236, (h, w), dtype=np.uint8)
    u = rng.integers(16, 241, (h // 2, w // 2), dtype=np.uint8)
    v = rng.integers(16, 241, (h // 2, w // 2), dtype=np.uint8)
    uv = np.stack([u, v], axis=2).reshape(h // 2, w)
    converted = {}
    for fmt, data, name in ((F.NV12, [y, uv], "video0"), (F.I420, [y, u, v], "video1")):
        dev = start(fake, fmt, w, h, name=name)
        fake.set_frame(name, data=b"".join(a.tobytes() for a in data))
        frame = fake.next_frame(dev, name)
        converted[fmt] = (frame.convert_to_rgb(), frame.convert_to_bgr())
    assert [a.tolist() for a in frame.to_i420()] == [y.tolist(), u.tolist(), v.tolist()]
    for got, want in zip(converted[F.I420], converted[F.NV12]):
        assert np.array_equal(got, want)


def span(fmt, w, h, stride):
    """Bytes from the first row's start to the last row's end in a buffer of `stride` lines."""
    if fmt is F.I420:
        cs = stride // 2
        return stride * h + cs * (h // 2) + cs * (h // 2 - 1) + w // 2
    return stride * (h - 1) + w * (1 if fmt is F.GREY else 2)


@pytest.mark.parametrize("fmt, code, sample, bits", FORMATS, ids=IDS)
def test_a_buffer_short_of_the_last_row_gives_a_frame_without_pixels(fake, fmt, code, sample,
                                                                    bits):
    w, h, pad = 64, 48, 8
    dev = start(fake, fmt, w, h, padding=pad)
    stride = (w if fmt in (F.GREY, F.I420) else 2 * w) + pad
    end = span(fmt, w, h, stride)
    # The last row's padding need not be there; one byte of its image must.
    fake.set_frame("video0", bytesused=end)
    frame = fake.next_frame(dev)
    assert frame.complete is True
    assert b"".join(a.tobytes() for a in arrays(frame)) == pattern(0, image_size(fmt, w, h), code)
    fake.set_frame("video0", bytesused=end - 1)
    frame = fake.next_frame(dev)
    assert frame.complete is False
    missing = "I420 planes not set" if fmt is F.I420 else "Packed plane not set"
    with pytest.raises(RuntimeError, match=missing):
        arrays(frame)
    with pytest.raises(RuntimeError, match=missing):
        frame.convert_to_rgb()


@pytest.mark.parametrize("w, h", [(63, 48), (64, 47)])
def test_an_i420_size_without_half_size_chroma_is_refused(fake, w, h):
    fake.camera("video0")
    fake.set_formats("video0", ALL_FOURCCS)
    dev = korvex.open(fake.info())
    with pytest.raises(RuntimeError, match="^Failed to set format$"):
        dev.start(w, h, 30, F.I420)
    assert not dev.is_running


def test_each_export_refuses_the_other_formats(fake):
    dev = start(fake, F.YUY2, 64, 48)
    frame = fake.next_frame(dev)
    for export, message in ((frame.to_grey, "Frame is not GREY format"),
                            (frame.to_y16, "Frame is not Y16, Y10 or Y12 format"),
                            (frame.to_uyvy, "Frame is not UYVY format"),
                            (frame.to_i420, "Frame is not I420 format")):
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            export()
    assert frame.significant_bits == 8


def test_modes_list_each_format_and_supported_formats_stay_as_they_were(fake):
    fake.add_node("video0")
    fake.set_formats("video0", ["GREY", "Y16 ", "Y10 ", "Y12 ", "UYVY", "YU12", "YUYV"])
    fake.clear_tables("video0")
    for code in ["GREY", "Y16 ", "Y10 ", "Y12 ", "UYVY", "YU12", "YUYV"]:
        fake.add_size("video0", code, 640, 480)
        fake.add_interval("video0", code, 640, 480, 1, 30)
    dev = korvex.open(fake.info())
    modes = dev.modes()
    assert [(m.format, m.significant_bits) for m in modes] == [
        (F.GREY, 8), (F.Y16, 16), (F.Y10, 10), (F.Y12, 12), (F.UYVY, 8), (F.I420, 8),
        (F.YUY2, 8)]
    assert all((m.width, m.height, m.interval) == (640, 480, (1, 30)) for m in modes)
    assert [(f.width, f.height, f.fps, f.format) for f in dev.get_supported_formats()] == [
        (640, 480, 30, F.YUY2)]


def test_start_still_refuses_what_no_camera_sends(fake):
    fake.camera("video0")
    dev = korvex.open(fake.info())
    for fmt in (F.RGB, F.RGBA, F.BGR):
        with pytest.raises(RuntimeError, match=r"^Unsupported format\. Use NV12 or YUY2\.$"):
            dev.start(640, 480, 30, fmt)


def test_the_readme_example_runs(fake):
    from test_conversion_pool import readme_example

    fake.camera(rate=30)
    fake.set_formats("video0", ["YUYV", "Y10 "])
    fake.clear_tables("video0")
    fake.add_size("video0", "Y10 ", 640, 480)
    fake.add_interval("video0", "Y10 ", 640, 480, 1, 30)
    scope = {}
    exec(compile(readme_example("frame.to_y16()"), "README.md", "exec"), scope)
    assert scope["mode"].format is F.Y10 and scope["raw"].shape == (480, 640)
    assert scope["raw"].dtype == np.uint16 and scope["grey"].shape == (480, 640, 3)
    want = np.minimum(scope["raw"] >> 2, 255).astype(np.uint8)
    assert (scope["grey"] == want[:, :, None]).all()


@pytest.mark.parametrize("fmt, code, sample, bits", FORMATS, ids=IDS)
def test_asarray_is_the_formats_own_view(fake, fmt, code, sample, bits):
    dev = start(fake, fmt, 34, 18, padding=6)
    frame = fake.next_frame(dev)
    if fmt is F.I420:
        with pytest.raises(TypeError, match=r"^An I420 frame is three planes .*to_i420\(\)"):
            np.asarray(frame)
        return
    a, = arrays(frame)
    b = np.asarray(frame)
    assert (b.shape, b.dtype, b.strides) == (a.shape, a.dtype, a.strides)
    assert np.shares_memory(a, b)
