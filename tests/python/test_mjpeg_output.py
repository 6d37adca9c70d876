"""MJPEG decoded straight to what the caller wants: BGR frames (output_format=Format.BGR), and
pictures decoded at a reduced scale for previews (convert_to_rgb/convert_to_bgr(scale=...))."""

import io

import numpy as np
import pytest
from PIL import Image

import korvex
from test_mjpeg import W, H, jpeg_of, mjpeg_camera, picture, send, truncated

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")

OFFERED = "1, 0.875, 0.75, 0.625, 0.5, 0.375, 0.25, 0.125"


def stream(fake, output, name="video0", w=W, h=H):
    dev = korvex.open(mjpeg_camera(fake, name))
    dev.start(w, h, 30, F.MJPEG, output_format=output)
    fake._devices.append(dev)
    return dev


def test_bgr_output_gives_bgr_frames_that_are_the_rgb_ones_swapped(fake):
    jpeg = jpeg_of(picture(4))
    rgb = send(fake, stream(fake, F.RGB, "video0"), jpeg, "video0")
    bgr = send(fake, stream(fake, F.BGR, "video1"), jpeg, "video1")
    assert (bgr.format, bgr.width, bgr.height) == (F.BGR, W, H)
    assert repr(bgr).startswith(f"Frame({W}x{H} BGR, ")
    view = bgr.to_bgr()
    assert view.shape == (H, W, 3) and view.dtype == np.uint8 and not view.flags.owndata
    assert np.array_equal(view, rgb.to_rgb()[:, :, ::-1])
    assert view is not bgr.to_bgr() and np.shares_memory(view, bgr.to_bgr())  # one decode
    assert np.array_equal(bgr.convert_to_bgr(), view)
    assert np.array_equal(bgr.convert_to_rgb(), rgb.to_rgb())
    assert bytes(bgr.to_jpeg()) == jpeg


@pytest.mark.parametrize("output, read, message", [
    (F.BGR, "to_rgb", "Frame is not RGB format"),
    (F.RGB, "to_bgr", "Frame is not BGR format"),
])
def test_each_order_reads_only_as_itself(fake, output, read, message):
    frame = send(fake, stream(fake, output), jpeg_of(picture(1)))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        getattr(frame, read)()


def test_uncompressed_frames_have_no_bgr_view(fake):
    frame = fake.next_frame(fake.stream(width=64, height=48, fmt=F.YUY2))
    with pytest.raises(RuntimeError, match="^Frame is not BGR format$"):
        frame.to_bgr()


def test_a_bad_bgr_frame_never_passes_for_a_picture(fake):
    frame = send(fake, stream(fake, F.BGR), truncated(jpeg_of(picture(2))))
    for read in (frame.to_bgr, frame.convert_to_bgr, frame.convert_to_rgb, frame.to_bgr,
                 lambda: frame.convert_to_bgr(scale=0.25)):
        with pytest.raises(RuntimeError, match="^Failed to decode JPEG: Premature end of JPEG"):
            read()


def test_bgr_is_refused_as_a_capture_format(fake):
    dev = korvex.open(fake.camera())
    with pytest.raises(RuntimeError, match=r"^Unsupported format. Use NV12 or YUY2.$"):
        dev.start(640, 480, 30, F.BGR)
    assert not dev.is_running


# Odd sizes: each scaled side is rounded up, as the decoder sizes it.
@pytest.mark.parametrize("w, h", [(320, 240), (321, 243)])
@pytest.mark.parametrize("scale, side", [(0.5, 2), (0.25, 4), (0.125, 8)])
def test_a_scaled_decode_is_the_picture_at_that_size(fake, w, h, scale, side):
    jpeg = jpeg_of(picture(5, w, h))
    frame = send(fake, stream(fake, F.RGB, w=w, h=h), jpeg)
    rgb = frame.convert_to_rgb(scale=scale)
    want_shape = (-(-h // side), -(-w // side), 3)
    assert rgb.shape == want_shape and rgb.flags.c_contiguous and rgb.flags.writeable
    assert np.array_equal(frame.convert_to_bgr(scale=scale), rgb[:, :, ::-1])
    # Against the whole picture averaged over each block: close everywhere but at the bars'
    # edges and the square's.
    full = np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB")).astype(float)
    bh, bw = h // side, w // side
    blocks = full[:bh * side, :bw * side].reshape(bh, side, bw, side, 3).mean(axis=(1, 3))
    diff = np.abs(rgb[:bh, :bw].astype(float) - blocks)
    assert np.median(diff) <= 2 and np.mean(diff) <= 6, (np.median(diff), np.mean(diff))
    # Decoded anew at that size, not from the frame's own picture, which is still undecoded.
    assert not np.shares_memory(rgb, frame.to_rgb())


def test_scale_one_is_the_whole_picture_for_every_frame(fake):
    frame = send(fake, stream(fake, F.RGB), jpeg_of(picture(6)))
    assert np.array_equal(frame.convert_to_rgb(scale=1), frame.to_rgb())
    yuy2 = fake.next_frame(fake.stream("video1", width=64, height=48, fmt=F.YUY2), "video1")
    assert np.array_equal(yuy2.convert_to_bgr(scale=1.0), yuy2.convert_to_bgr())


@pytest.mark.parametrize("scale", [0.3, 2.0, 0.0, -0.5, float("nan"), 1 / 3])
def test_a_scale_the_decoder_does_not_offer_is_refused_naming_those_it_does(fake, scale):
    frame = send(fake, stream(fake, F.RGB), jpeg_of(picture(7)))
    for convert in (frame.convert_to_rgb, frame.convert_to_bgr):
        with pytest.raises(ValueError, match=r"^scale .* is not one the JPEG decoder offers: "
                                             + OFFERED.replace(".", r"\.") + "$"):
            convert(scale=scale)


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_uncompressed_frames_are_not_scaled(fake, fmt):
    frame = fake.next_frame(fake.stream(width=64, height=48, fmt=fmt))
    with pytest.raises(ValueError, match="^Only a frame from an MJPEG stream converts at a "
                                         "reduced scale$"):
        frame.convert_to_rgb(scale=0.5)


def test_the_readme_example_runs(fake):
    from test_conversion_pool import readme_example

    fake.camera(rate=30)
    fake.set_formats("video0", ["MJPG", "YUYV", "NV12"])
    fake.set_payloads("video0", [jpeg_of(picture(9, 1920, 1080))])
    scope = {}
    exec(compile(readme_example("output_format=korvex.Format.BGR"), "README.md", "exec"), scope)
    assert scope["bgr"].shape == (1080, 1920, 3) and scope["preview"].shape == (270, 480, 3)
