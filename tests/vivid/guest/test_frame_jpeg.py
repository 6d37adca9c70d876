"""Frame.convert_to_jpeg against vivid: each format's frame compressed from its own planes (to a
4:2:0 JPEG, a grey one for luma alone) decodes to vivid's colour bars, as convert_to_rgb shows
them, below the text overlay; threads compress frames of one stream at once.
Decoded for reference by Pillow."""

import io
import threading

import numpy as np
import pytest
from PIL import Image, JpegImagePlugin

import korvex
from test_formats import frame_of

F = korvex.Format

# Pillow's sampling code: 2 is 4:2:0, -1 a grey JPEG.
SAMPLING = {F.YUY2: 2, F.UYVY: 2, F.NV12: 2, F.I420: 2, F.GREY: -1, F.Y16: -1, F.Y10: -1}
# Off convert_to_rgb's picture at quality 95 at the bars' centres (flat colour), and on average
# over the lower half, where JPEG rings at the bars' edges (measured on vivid: centres within 2,
# the mean under 1; the grey formats exactly).
CENTRE_TOLERANCE = 6
MEAN_TOLERANCE = 2.0


def decoded(jpeg):
    img = Image.open(io.BytesIO(jpeg))
    return img, np.asarray(img.convert("RGB")).astype(int)


@pytest.mark.parametrize("fmt", list(SAMPLING), ids=lambda f: f.name)
def test_each_format_compresses_from_its_planes_to_vivids_bars(vivid_camera, fmt):
    width, height = 640, 480
    frame = frame_of(vivid_camera, fmt, width, height)
    img, got = decoded(frame.convert_to_jpeg(95))
    assert img.size == (width, height)
    assert JpegImagePlugin.get_sampling(img) == SAMPLING[fmt]
    want = frame.convert_to_rgb().astype(int)
    lower = np.abs(got[height // 2:] - want[height // 2:])
    assert lower.mean() <= MEAN_TOLERANCE, lower.mean()
    row = height - height // 8
    for k in range(8):
        x = (2 * k + 1) * width // 16
        assert np.abs(got[row, x] - want[row, x]).max() <= CENTRE_TOLERANCE, \
            (fmt.name, k, tuple(got[row, x]), tuple(want[row, x]))


def test_threads_compress_one_streams_frames_at_once(vivid_camera):
    dev = korvex.open(vivid_camera)
    dev.start(640, 480, 25, F.YUY2)
    frames = []
    try:
        while len(frames) < 4:
            frame = dev.wait_frame(5.0)
            assert frame is not None, "vivid sent no frame"
            frames.append(frame)
    finally:
        dev.stop()
    want = [f.convert_to_jpeg(80) for f in frames]
    got, errors = {}, []

    def work(i):
        try:
            got[i] = [frames[(i + n) % 4].convert_to_jpeg(80) for n in range(8)]
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and not any(t.is_alive() for t in threads)
    for i, jpegs in got.items():
        assert jpegs == [want[(i + n) % 4] for n in range(8)]
