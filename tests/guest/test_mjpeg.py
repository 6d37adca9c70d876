"""Device.modes() held against v4l2-ctl's listing, the RGB and BGR conversions of raw frames (of
vivid's colour bars, on one thread and split over several), and MJPEG: refused by a driver that
has none (vivid), and from the gadget camera through uvcvideo, its JPEGs handed out as RGB and BGR
frames decoded by korvex.

The responder sends a fixed cycle of JPEGs (vm/uvc/README.md, "The picture"): whole ones of four
qualities, so of varying size, some without Huffman tables (the standard ones are meant), and now
and then one cut short, each with the frame counter in a comment segment. The schedule says which
frame is which, so each frame's bytes are checked whole against what the camera sent, its
picture against Pillow's decode of the same bytes, and a cut one against korvex's rule for frames
the decoder cannot finish (reading its picture raises, every time).
"""

import io
import re
import time

import numpy as np
import pytest
from PIL import Image

import check_frames
import drivers
import korvex
from v4l2ctl import modes_of, v4l2_ctl

# Known at collection, so that the cases can be the driver's own.
DRIVER = drivers.this_run()
F = korvex.Format
FOURCCS = {"YUYV": F.YUY2, "NV12": F.NV12, "MJPG": F.MJPEG, "GREY": F.GREY, "Y16 ": F.Y16,
           "Y10 ": F.Y10, "Y12 ": F.Y12, "UYVY": F.UYVY, "YU12": F.I420}
# BT.601's rounding and vivid's own gives a few steps either way.
TOLERANCE = 6
FPS = 30
# Each kind of frame the schedule holds must come by within this; the cycle is 16 frames
# (0.53 s at 30 fps), so this only turns a stream that never delivers one into a failure.
PATIENCE_S = 8.0
# Pillow and korvex both decode with libjpeg-turbo; only their DCT and upsampling choices may
# differ.
PER_CHANNEL = 2
# The picture survives quality 50 within this (measured with Pillow: bar centres off by at most
# 2, the ramp by 1).
PICTURE_TOLERANCE = 6
KINDS = ("whole", "nodht", "truncated")


def no_cases(why: str) -> list:
    return [pytest.param(*(None,) * 2, marks=pytest.mark.skip(reason=why))]


MJPEG_SIZES = sorted({(w, h) for w, h, _, _ in DRIVER.mjpeg_modes},
                     key=lambda s: s[0] * s[1]) if DRIVER else []
NO_MJPEG = f"{DRIVER.name if DRIVER else 'the driver'} offers no MJPEG capture here"
CONVERSIONS = DRIVER.conversion_modes if DRIVER else []
NO_CONVERSIONS = "this camera's raw picture is checked byte for byte, not as RGB bars"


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


def test_modes_are_v4l2_ctls_listing_with_exact_intervals(driver, camera):
    dev = korvex.open(camera)
    modes = dev.modes()
    want = listed_modes(camera.unique_id)
    assert len(want) > 12, want
    assert [(m.width, m.height, m.format, round(m.fps, 3)) for m in modes] == want
    assert all(type(m) is korvex.Mode for m in modes)
    if driver.fractional_mode is not None:
        # vivid's 12.5 fps at 1280x720 keeps its fraction, 2/25.
        _, interval, fps, _ = driver.fractional_mode
        assert any(m.interval == interval and m.fps == fps for m in modes)
    # Its NV12 and YUY2 modes are the set get_supported_formats lists, in whole frames per
    # second; that list has no other format.
    assert sorted((m.width, m.height, int(m.fps), m.format.value) for m in modes
                  if m.format in (F.NV12, F.YUY2)) == sorted(
        (f.width, f.height, f.fps, f.format.value) for f in dev.get_supported_formats())


def test_modes_list_the_mjpeg_sizes_and_rates_v4l2_ctl_lists(driver, camera):
    want = modes_of(camera.unique_id, ("MJPG",))
    # What the camera offers; a parser that found less would make the comparison hollow.
    assert want == driver.mjpeg_modes, want
    dev = korvex.open(camera)
    got = [(m.width, m.height, round(m.fps), "MJPG") for m in dev.modes()
           if m.format == korvex.Format.MJPEG]
    assert got == want
    assert all(m.interval[1] // m.interval[0] in {fps for _, _, fps, _ in want}
               for m in dev.modes() if m.format == korvex.Format.MJPEG)


def test_mjpeg_from_a_driver_without_it_is_refused(driver, camera):
    if driver.mjpeg_modes:
        pytest.skip(f"the {driver.name} camera here offers MJPEG")
    dev = korvex.open(camera)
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
    deadline = time.monotonic() + 10  # a hang guard only
    while time.monotonic() < deadline:
        f = dev.get_frame()
        if f is not None:
            return f
        time.sleep(0.005)
    pytest.fail("no frame from the camera")


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
@pytest.mark.parametrize("width, height, fps", CONVERSIONS or [
    pytest.param(None, None, None, marks=pytest.mark.skip(reason=NO_CONVERSIONS))])
def test_conversions_give_the_cameras_colour_bars(driver, camera, fmt, width, height, fps):
    dev = korvex.open(camera)
    dev.start(width, height, fps, fmt)
    try:
        frame = frame_of(dev)
    finally:
        dev.stop()
    rgb, bgr = frame.convert_to_rgb(), frame.convert_to_bgr()
    assert rgb.shape == bgr.shape == (height, width, 3)
    assert np.array_equal(bgr, rgb[:, :, ::-1])
    row = height // 2
    for k, want in enumerate(driver.raw_bars_rgb):
        x = (2 * k + 1) * width // 16
        got = rgb[row, x].astype(int)
        assert np.abs(got - want).max() <= TOLERANCE, (k, tuple(got), want)


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_conversions_split_over_threads_are_one_threads_byte_for_byte(driver, camera, fmt):
    dev = korvex.open(camera)
    dev.start(*driver.large_mode, fmt)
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


def collect(dev, schedule):
    """Frames handed out until every kind of frame has come: (frame, its JPEG, its counter)."""
    got, seen = [], set()
    deadline = time.monotonic() + PATIENCE_S
    while seen != set(KINDS):
        assert time.monotonic() < deadline, f"within {PATIENCE_S} s only {sorted(seen)} came"
        f = dev.get_frame()
        if f is None:
            time.sleep(0.002)
            continue
        raw = bytes(f.to_jpeg())
        n = check_frames.jpeg_counter(raw)
        assert n is not None, f"a frame without the camera's counter: {raw[:32]!r}"
        got.append((f, raw, n))
        seen.add(schedule.kind(n))
    return got


def picture_is_the_cameras(rgb, width, height):
    """Bar centres and points on the ramp, against the picture the JPEGs were encoded from."""
    points = [((2 * bar + 1) * width // 16, y) for bar in range(8)
              for y in (height // 4, height // 2)]
    points += [(x, height - height // 8) for x in range(8, width - 8, width // 10)]
    for x, y in points:
        want = np.array(check_frames.jpeg_picture(x, y, width, height))
        got = rgb[y, x].astype(int)
        assert np.abs(got - want).max() <= PICTURE_TOLERANCE, \
            f"at ({x}, {y}): {tuple(got)}, not about {tuple(want)}"


@pytest.mark.parametrize("width, height", MJPEG_SIZES or no_cases(NO_MJPEG),
                         ids=[f"{w}x{h}" for w, h in MJPEG_SIZES] or None)
def test_mjpeg_frames_are_the_cameras_jpegs_decoded_and_cut_ones_refused(camera, width,
                                                                         height):
    schedule = check_frames.Schedule(width, height)
    dev = korvex.open(camera)
    dev.start(width, height, FPS, korvex.Format.MJPEG, output_format=korvex.Format.RGB)
    try:
        got = collect(dev, schedule)
    finally:
        dev.stop()

    counters = [n for _, _, n in got]
    assert all(b > a for a, b in zip(counters, counters[1:])), \
        f"counters not strictly increasing (a frame handed out twice, or out of order): {counters}"
    for f, raw, n in got:
        assert (f.width, f.height, f.format) == (width, height, korvex.Format.RGB)
        want = schedule.frame(n)
        assert raw == want, (f"frame {n} ({schedule.kind(n)}): {len(raw)} bytes, the camera sent "
                             f"{len(want)}")

    # One frame of each kind decoded (decoding costs a lot under emulation), after the stop:
    # frames stay readable.
    first = {}
    for f, raw, n in got:
        first.setdefault(schedule.kind(n), (f, raw, n))
    for kind in ("whole", "nodht"):
        f, raw, n = first[kind]
        rgb = f.to_rgb()
        assert rgb.shape == (height, width, 3) and rgb.dtype == np.uint8
        ref = np.asarray(Image.open(io.BytesIO(raw)).convert("RGB"))
        diff = np.abs(rgb.astype(int) - ref.astype(int))
        assert diff.max() <= PER_CHANNEL, (f"frame {n} ({kind}): off Pillow's decode by up to "
                                           f"{diff.max()} at {np.unravel_index(diff.argmax(), diff.shape)}")
        picture_is_the_cameras(rgb, width, height)
    f, raw, n = first["truncated"]
    with pytest.raises(Exception):  # Pillow agrees that the frame is cut
        Image.open(io.BytesIO(raw)).load()
    for read in (f.to_rgb, f.convert_to_rgb, f.to_rgb):
        with pytest.raises(RuntimeError, match="^Failed to decode JPEG: "):
            read()
    assert bytes(f.to_jpeg()) == raw


def test_bgr_output_and_scaled_previews_of_the_cameras_jpegs(camera):
    if not MJPEG_SIZES:
        pytest.skip(NO_MJPEG)
    width, height = 640, 480
    schedule = check_frames.Schedule(width, height)
    dev = korvex.open(camera)
    dev.start(width, height, FPS, korvex.Format.MJPEG, output_format=korvex.Format.BGR)
    try:
        got = collect(dev, schedule)
    finally:
        dev.stop()
    f, raw, n = next(g for g in got if schedule.kind(g[2]) == "whole")
    assert (f.width, f.height, f.format) == (width, height, korvex.Format.BGR)
    bgr = f.to_bgr()
    ref = np.asarray(Image.open(io.BytesIO(raw)).convert("RGB"))
    diff = np.abs(bgr[:, :, ::-1].astype(int) - ref.astype(int))
    assert diff.max() <= PER_CHANNEL, f"frame {n}: off Pillow's decode by up to {diff.max()}"
    picture_is_the_cameras(bgr[:, :, ::-1], width, height)
    preview = f.convert_to_bgr(scale=0.25)
    assert preview.shape == (height // 4, width // 4, 3)
    # Each preview pixel is about its 4x4 block of the whole picture.
    blocks = bgr.astype(float).reshape(height // 4, 4, width // 4, 4, 3).mean(axis=(1, 3))
    assert np.median(np.abs(preview - blocks)) <= 2
    cut, _, _ = next(g for g in got if schedule.kind(g[2]) == "truncated")
    for read in (cut.to_bgr, lambda: cut.convert_to_bgr(scale=0.5)):
        with pytest.raises(RuntimeError, match="^Failed to decode JPEG: "):
            read()
