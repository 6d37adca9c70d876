"""Frame.convert_to_jpeg on the fake: each raw format compressed straight from its planes (a 4:2:0
JPEG, luma alone a grey one) to a JPEG that decodes to convert_to_rgb's picture; an MJPEG stream's frame compressed anew; bad qualities, frames without pixels, and
threads compressing one frame at once. Decoded for reference by Pillow."""

import io
import threading

import numpy as np
import pytest
from PIL import Image, JpegImagePlugin

import korvex

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")

FOURCCS = ["YUYV", "NV12", "GREY", "Y16 ", "Y10 ", "Y12 ", "UYVY", "YU12", "MJPG"]
# Pillow's sampling code: 2 for a 4:2:0 JPEG (1 would be 4:2:2, 0 4:4:4), -1 for a grey one.
S420, GREY = 2, -1
# Off convert_to_rgb's picture at quality 95 on the smooth pictures below (measured: mean under
# 1.7, worst 9, at the subsampled chroma of the smallest frames). Unstretched limited range would
# be 20 off at white.
MEAN, WORST = 3.0, 16


def planes(w, h):
    """BT.601 limited-range Y, U and V of a smooth picture: a luma ramp across from black to
    white, chroma ramps down and across (spanning their range in frames of 64 pixels and more:
    a steeper one would measure the decoders' chroma upsampling instead)."""
    yy, xx = np.mgrid[0:h, 0:w]
    y = 16 + xx * 219 // max(w - 1, 1)
    u = 16 + yy * 224 // max(h - 1, 63)
    v = 240 - xx * 224 // max(w - 1, 63)
    return y.astype(np.uint8), u.astype(np.uint8), v.astype(np.uint8)


def rows(plane, stride):
    """A plane's rows, each padded to `stride` bytes as the driver lays them out."""
    plane = plane.reshape(plane.shape[0], -1).view(np.uint8)
    pad = np.full((plane.shape[0], stride - plane.shape[1]), 0xA5, np.uint8)
    return np.concatenate([plane, pad], axis=1).tobytes()


def image(fmt, w, h, padding=0):
    """The picture's bytes as a camera of the format sends them, each row followed by
    `padding` bytes (the chroma rows of I420 by half as many)."""
    y, u, v = planes(w, h)
    if fmt in (F.YUY2, F.UYVY):
        pairs = [y[:, 0::2], u[:, 0::2], y[:, 1::2], v[:, 0::2]]
        if fmt is F.UYVY:
            pairs = [pairs[1], pairs[0], pairs[3], pairs[2]]
        return rows(np.stack(pairs, axis=2), 2 * w + padding)
    cu, cv = u[::2, ::2], v[::2, ::2]
    if fmt is F.NV12:
        return rows(y, w + padding) + rows(np.stack([cu, cv], axis=2), w + padding)
    if fmt is F.I420:
        return rows(y, w + padding) + rows(cu, (w + padding) // 2) + rows(cv, (w + padding) // 2)
    if fmt is F.GREY:
        return rows(y, w + padding)
    bits = {F.Y16: 16, F.Y12: 12, F.Y10: 10}[fmt]
    return rows(y.astype("<u2") << (bits - 8), 2 * w + padding)


def raw_frame(fake, fmt, w, h, padding=0, data=None):
    """A frame of the picture above in the format; with padding, from a driver whose rows are
    that much longer than the image's."""
    fake.camera()
    fake.set_formats("video0", FOURCCS)
    if padding:
        fake.set_row_padding("video0", padding)
    dev = korvex.open(fake.info())
    dev.start(w, h, 30, fmt)
    fake._devices.append(dev)
    fake.set_frame("video0", data=image(fmt, w, h, padding) if data is None else data)
    return fake.next_frame(dev)


def decoded(jpeg):
    img = Image.open(io.BytesIO(jpeg))
    assert img.format == "JPEG"
    return img, np.asarray(img.convert("RGB")).astype(int)


def assert_close(got, want):
    assert got.shape == want.shape
    diff = np.abs(got - want.astype(int))
    assert diff.mean() <= MEAN and diff.max() <= WORST, (diff.mean(), diff.max())


@pytest.mark.parametrize("fmt, sampling", [
    (F.YUY2, S420), (F.UYVY, S420), (F.NV12, S420), (F.I420, S420),
    (F.GREY, GREY), (F.Y16, GREY), (F.Y10, GREY), (F.Y12, GREY),
], ids=lambda v: v.name if isinstance(v, F) else str(v))
@pytest.mark.parametrize("w, h, padding", [(640, 480, 0), (66, 10, 6)], ids=["vga", "padded"])
def test_a_raw_frame_compresses_from_its_planes_to_its_picture(fake, fmt, sampling, w, h,
                                                              padding):
    frame = raw_frame(fake, fmt, w, h, padding)
    jpeg = frame.convert_to_jpeg(quality=95)
    assert isinstance(jpeg, bytes)
    img, rgb = decoded(jpeg)
    assert img.size == (w, h)
    assert img.mode == ("L" if sampling == GREY else "RGB")
    assert JpegImagePlugin.get_sampling(img) == sampling
    # For the colour formats this also shows the limited range stretched to JFIF's full one:
    # unstretched, the ramp's ends would be off by 16 and more.
    assert_close(rgb, frame.convert_to_rgb())


@pytest.mark.parametrize("fmt, w, h", [(F.YUY2, 35, 7), (F.YUY2, 34, 7), (F.NV12, 35, 7),
                                       (F.UYVY, 5, 3)])
def test_a_frame_of_an_odd_side_compresses_too(fake, fmt, w, h):
    # One colour (every byte the same, so that it is one whatever the layout): a picture that
    # survives the compression exactly where it is smooth.
    frame = raw_frame(fake, fmt, w, h, data=bytes([120]) * (4 * w * h))
    img, rgb = decoded(frame.convert_to_jpeg(95))
    assert img.size == (w, h)
    assert_close(rgb, frame.convert_to_rgb())


def test_quality_trades_size_for_fidelity(fake):
    frame = raw_frame(fake, F.YUY2, 320, 240)
    want = frame.convert_to_rgb().astype(int)
    low, default, high = (frame.convert_to_jpeg(q) for q in (10, 85, 100))
    assert len(low) < len(default) < len(high)
    errors = [np.abs(decoded(j)[1] - want).mean() for j in (low, default, high)]
    assert errors[0] > errors[1] > errors[2]
    assert frame.convert_to_jpeg() == default


def test_an_mjpeg_frame_compresses_its_decoded_picture_anew(fake):
    fake.camera()
    fake.set_formats("video0", FOURCCS)
    dev = korvex.open(fake.info())
    fake._devices.append(dev)
    y, u, v = planes(64, 48)
    grey = (np.clip((y.astype(int) - 16) * 255 // 219, 0, 255)).astype(np.uint8)
    src = np.stack([grey, grey[:, ::-1], np.full_like(grey, 90)], axis=2)
    buf = io.BytesIO()
    Image.fromarray(src).save(buf, "JPEG", quality=90)
    camera_jpeg = buf.getvalue()
    for output in (F.RGB, F.BGR):
        dev.start(64, 48, 30, F.MJPEG, output_format=output)
        assert fake.fill("video0", data=camera_jpeg, bytesused=len(camera_jpeg))
        frame = fake.next_frame(dev, fill=False)
        jpeg = frame.convert_to_jpeg(95)
        assert jpeg != camera_jpeg and bytes(frame.to_jpeg()) == camera_jpeg
        assert_close(decoded(jpeg)[1], frame.convert_to_rgb())
        dev.stop()


@pytest.mark.parametrize("quality, error", [
    (0, ValueError), (101, ValueError), (-85, ValueError), (1 << 40, TypeError),
    (85.0, TypeError), (85.7, TypeError), ("85", TypeError), (None, TypeError),
])
def test_a_bad_quality_is_refused(fake, quality, error):
    frame = raw_frame(fake, F.YUY2, 64, 48)
    with pytest.raises(error, match="^quality must be from 1 to 100, not -?[0-9]+$"
                       if error is ValueError else None):
        frame.convert_to_jpeg(quality)
    assert frame.convert_to_jpeg(1) and frame.convert_to_jpeg(100)  # the ends are taken


def test_a_frame_without_pixels_is_refused(fake):
    fake.camera()
    fake.set_formats("video0", FOURCCS)
    dev = korvex.open(fake.info())
    dev.start(64, 48, 30, F.YUY2)
    fake._devices.append(dev)
    fake.set_frame("video0", bytesused=64 * 48 * 2 - 1)
    frame = fake.next_frame(dev)
    assert frame.complete is False
    with pytest.raises(RuntimeError, match="no pixels to compress.*complete is False"):
        frame.convert_to_jpeg()


def test_threads_compress_one_frame_at_once_to_the_same_bytes(fake):
    frame = raw_frame(fake, F.NV12, 640, 480)
    want = frame.convert_to_jpeg(80)
    results, errors = [], []
    start = threading.Barrier(8)

    def work():
        try:
            start.wait(timeout=10)
            for _ in range(10):
                results.append(frame.convert_to_jpeg(80))
        except Exception as e:  # reported below, not lost on the thread
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not errors and not any(t.is_alive() for t in threads)
    assert len(results) == 80 and all(r == want for r in results)
