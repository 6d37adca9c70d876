"""MJPEG from uvcvideo: the gadget camera's MJPEG modes as uvcvideo lists them, and its JPEGs
handed out as RGB frames decoded by korvex.

The responder sends a fixed cycle of JPEGs (vm/uvc/README.md, "The picture"): whole ones of four
qualities, so of varying size, some without Huffman tables (the standard ones are meant), and now
and then one cut short, each with the frame counter in a comment segment. The schedule says which
frame is which, so each frame's bytes are checked whole against what the camera sent, its
picture against Pillow's decode of the same bytes, and a cut one against korvex's rule for frames
the decoder cannot finish (reading its picture raises, every time).
"""

import io
import time

import numpy as np
import pytest
from PIL import Image

import check_frames
import korvex
from v4l2ctl import modes_of

SIZES = [(640, 480), (1280, 720), (1920, 1080)]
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


def test_modes_list_the_mjpeg_sizes_and_rates_v4l2_ctl_lists(uvc_camera):
    want = modes_of(uvc_camera.unique_id, ("MJPG",))
    # What vm/uvc's gadget offers; a parser that found less would make the comparison hollow.
    assert want == [(w, h, fps, "MJPG") for w, h in SIZES for fps in (30, 15, 10)], want
    dev = korvex.open(uvc_camera)
    got = [(m.width, m.height, round(m.fps), "MJPG") for m in dev.modes()
           if m.format == korvex.Format.MJPEG]
    assert got == want
    assert all(m.interval[1] // m.interval[0] in (30, 15, 10) for m in dev.modes()
               if m.format == korvex.Format.MJPEG)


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


@pytest.mark.parametrize("width, height", SIZES, ids=[f"{w}x{h}" for w, h in SIZES])
def test_mjpeg_frames_are_the_cameras_jpegs_decoded_and_cut_ones_refused(uvc_camera, width,
                                                                         height):
    schedule = check_frames.Schedule(width, height)
    dev = korvex.open(uvc_camera)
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


def test_bgr_output_and_scaled_previews_of_the_cameras_jpegs(uvc_camera):
    width, height = 640, 480
    schedule = check_frames.Schedule(width, height)
    dev = korvex.open(uvc_camera)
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
