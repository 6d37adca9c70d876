"""An infrared camera through uvcvideo: vm/uvc/gadget-up with KORVEX_UVC_FORMATS="grey y16" makes
a gadget camera that offers only an uncompressed 8-bit (UVC's Y800 GUID, GREY to V4L2) and a
16-bit luma format (Y16), as face-login and thermal cameras do. korvex lists both with their
significant bits and streams each, every frame the responder's picture byte for byte (the bars'
luma; Y16 that luma times 256, little-endian), as the YUYV and NV12 streaming tests check theirs.

tests/uvcvideo/test_uvcvideo.py runs this file alone, in a VM of its own with that camera; in the
other runs it skips.
"""

import os

import numpy as np
import pytest

import korvex
import picture
from v4l2ctl import modes_of

F = korvex.Format
FRAMES = 5
# The first frame comes about a second after start under TCG; this only bounds a hang.
FRAME_PATIENCE_S = 20.0

pytestmark = pytest.mark.skipif(
    os.environ.get("KORVEX_UVC_FORMATS") != "grey y16",
    reason="the usual gadget camera: the tier's infrared run sets KORVEX_UVC_FORMATS='grey y16'")


def test_modes_are_the_two_luma_formats_with_their_bits(uvc_camera):
    dev = korvex.open(uvc_camera)
    got = [(m.width, m.height, round(m.fps), m.format, m.significant_bits) for m in dev.modes()]
    names = {"GREY": (F.GREY, 8), "Y16 ": (F.Y16, 16)}
    want = [(w, h, fps, *names[f]) for w, h, fps, f in
            modes_of(uvc_camera.unique_id, ("GREY", "Y16 "))]
    assert len(want) == 12, want  # 2 formats x 2 sizes x 3 rates
    assert got == want
    # The NV12 and YUY2 list has nothing of such a camera.
    assert dev.get_supported_formats() == []


@pytest.mark.parametrize("fmt", [F.GREY, F.Y16], ids=["GREY", "Y16"])
@pytest.mark.parametrize("width, height", [(640, 480), (1280, 720)], ids=["640x480", "1280x720"])
def test_each_frame_is_the_cameras_picture_byte_for_byte(uvc_camera, fmt, width, height):
    dev = korvex.open(uvc_camera)
    counters = []
    dev.start(width, height, 10, fmt)
    try:
        assert dev.mode.significant_bits == (8 if fmt is F.GREY else 16)
        while len(counters) < FRAMES:
            f = dev.wait_frame(FRAME_PATIENCE_S)
            assert f is not None, f"{len(counters)} {fmt.name} frames"
            assert (f.width, f.height, f.format, f.complete) == (width, height, fmt, True)
            a = f.to_grey() if fmt is F.GREY else f.to_y16()
            size = 1 if fmt is F.GREY else 2
            assert (a.shape, a.dtype, a.strides) == (
                (height, width), np.uint8 if fmt is F.GREY else np.uint16, (width * size, size))
            counters.append(picture.counter(f))
            # Luma only: the RGB picture is grey, the 8 significant bits of each sample.
            rgb = f.convert_to_rgb()
            luma = a if fmt is F.GREY else (a >> 8).astype(np.uint8)
            assert (rgb[1:] == luma[1:, :, None]).all()
    finally:
        dev.stop()
    assert counters == sorted(set(counters)), counters
