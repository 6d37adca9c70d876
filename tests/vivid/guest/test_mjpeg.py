"""Against vivid: Device.modes() held against v4l2-ctl's listing, MJPEG asked of a driver that has
none, and the RGB and BGR conversions of vivid's colour bars, on one thread and split over
several. (vivid offers no MJPEG capture: the
MJPEG stream itself is tested against uvcvideo through the gadget camera.)"""

import re

import numpy as np
import pytest

import korvex
from v4l2ctl import v4l2_ctl

F = korvex.Format
FOURCCS = {"YUYV": F.YUY2, "NV12": F.NV12, "MJPG": F.MJPEG, "GREY": F.GREY, "Y16 ": F.Y16,
           "Y10 ": F.Y10, "Y12 ": F.Y12, "UYVY": F.UYVY, "YU12": F.I420}

# vivid's 75% colour bars, left to right, as RGB: white, yellow, cyan, green, magenta, red, blue,
# black.
BARS_RGB = [(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191),
            (191, 0, 0), (0, 0, 191), (0, 0, 0)]
# BT.601's rounding and vivid's own gives a few steps either way.
TOLERANCE = 6


def listed_modes(path):
    """(width, height, format, fps rounded to 3 places) of every discrete interval of the formats
    korvex streams, in the driver's order, as `v4l2-ctl --list-formats-ext` prints them."""
    out = v4l2_ctl("-d", path, "--list-formats-ext")
    modes, fmt, size = [], None, None
    for ln in out.splitlines():
        if m := re.match(r"\s*\[\d+\]: '([^']*)'", ln):
            fmt, size = FOURCCS.get(m.group(1)), None
        elif m := re.match(r"\s*Size: (\w+) (\d+)x(\d+)", ln):
            size = (int(m.group(2)), int(m.group(3))) if m.group(1) == "Discrete" else None
        elif m := re.match(r"\s*Interval: Discrete [\d.]+s \(([\d.]+) fps\)", ln):
            if fmt is not None and size:
                modes.append((*size, fmt, round(float(m.group(1)), 3)))
    return modes


def test_modes_are_v4l2_ctls_listing_with_exact_intervals(vivid_camera):
    dev = korvex.open(vivid_camera)
    modes = dev.modes()
    want = listed_modes(vivid_camera.unique_id)
    assert len(want) > 12, want
    assert [(m.width, m.height, m.format, round(m.fps, 3)) for m in modes] == want
    assert all(type(m) is korvex.Mode for m in modes)
    # vivid's 12.5 fps at 1280x720 keeps its fraction, 2/25.
    assert any(m.interval == (2, 25) and m.fps == 12.5 for m in modes)
    # Its NV12 and YUY2 modes are the set get_supported_formats lists, in whole frames per
    # second; that list has no other format.
    assert sorted((m.width, m.height, int(m.fps), m.format.value) for m in modes
                  if m.format in (F.NV12, F.YUY2)) == sorted(
        (f.width, f.height, f.fps, f.format.value) for f in dev.get_supported_formats())


def test_mjpeg_from_a_driver_without_it_is_refused(vivid_camera):
    dev = korvex.open(vivid_camera)
    for output in (F.RGB, F.BGR):
        with pytest.raises(RuntimeError,
                           match="^Failed to set format: the camera offers no MJPEG$"):
            dev.start(640, 480, 25, F.MJPEG, output)
        assert not dev.is_running
    with pytest.raises(RuntimeError) as caught:
        dev.start(640, 480, 25, F.MJPEG)
    assert str(caught.value) == "MJPEG is not supported on Linux. Use NV12 or YUY2."
    assert "output_format=korvex.Format.RGB" in caught.value.__notes__[0]


def frame_of(dev):
    import time
    deadline = time.monotonic() + 10  # a hang guard only
    while time.monotonic() < deadline:
        f = dev.get_frame()
        if f is not None:
            return f
        time.sleep(0.005)
    pytest.fail("no frame from vivid")


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
@pytest.mark.parametrize("width, height", [(640, 480), (1920, 1080)])
def test_conversions_give_vivids_colour_bars(vivid_camera, fmt, width, height):
    dev = korvex.open(vivid_camera)
    dev.start(width, height, 5, fmt)
    try:
        frame = frame_of(dev)
    finally:
        dev.stop()
    rgb, bgr = frame.convert_to_rgb(), frame.convert_to_bgr()
    assert rgb.shape == bgr.shape == (height, width, 3)
    assert np.array_equal(bgr, rgb[:, :, ::-1])
    row = height // 2
    for k, want in enumerate(BARS_RGB):
        x = (2 * k + 1) * width // 16
        got = rgb[row, x].astype(int)
        assert np.abs(got - want).max() <= TOLERANCE, (k, tuple(got), want)


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_conversions_split_over_threads_are_one_threads_byte_for_byte(vivid_camera, fmt):
    dev = korvex.open(vivid_camera)
    dev.start(1920, 1080, 5, fmt)
    try:
        frame = frame_of(dev)
    finally:
        dev.stop()
    saved = korvex.conversion_threads()
    try:
        korvex.set_conversion_threads(1)
        want = frame.convert_to_rgb(), frame.convert_to_bgr()
        for n in (2, 4):
            korvex.set_conversion_threads(n)
            assert np.array_equal(frame.convert_to_rgb(), want[0]), n
            assert np.array_equal(frame.convert_to_bgr(), want[1]), n
    finally:
        korvex.set_conversion_threads(saved)
    with pytest.raises(ValueError, match="^Only a frame from an MJPEG stream converts at a "
                                         "reduced scale$"):
        frame.convert_to_rgb(scale=0.5)
