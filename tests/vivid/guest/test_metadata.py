"""Metadata from vivid's metadata capture node, paired with the frames of its capture node.

vivid-000 has the metadata capture node (node_types bit 17); its records carry the PTS and SCR
flags while the node's generate_pts and generate_scr controls are on (their default), and the
host frame number of each record is the buffer's sequence number times 30: a record paired with
the wrong frame shows at once. vivid-001 has no metadata node.
"""

import time

import pytest

import korvex

import backends

PATIENCE_S = 30.0
FRAMES = 40
PTS, SCR = 0x04, 0x08


def take(dev, count):
    frames = []
    deadline = time.monotonic() + PATIENCE_S
    while len(frames) < count and time.monotonic() < deadline:
        frame = dev.wait_frame(timeout=1.0)
        if frame is not None:
            frames.append(frame)
    assert len(frames) == count, f"{len(frames)} frames within {PATIENCE_S} s"
    return frames


def test_every_frame_carries_the_record_of_its_own_sequence_number(vivid_camera):
    dev = korvex.open(vivid_camera)
    assert dev.read_metadata is False
    dev.read_metadata = True
    dev.start(640, 480, 30, korvex.Format.YUY2)
    try:
        with pytest.raises(RuntimeError, match="read_metadata while the device is running"):
            dev.read_metadata = False
        frames = take(dev, FRAMES)
        assert dev.metadata_status is None
        assert dev.error is None
        # Only a frame whose record never came may lack one; vivid completes both every tick.
        paired = [f for f in frames if f.metadata is not None]
        assert len(paired) >= FRAMES - 2, [f.metadata for f in frames]
        assert dev.metadata_unmatched <= 2
        assert dev.metadata_malformed == 0
        for f in paired:
            m = f.metadata
            assert m.host_sof == (f.sequence * 30) & 0xFFFF, (f.sequence, m)
            assert m.flags & (PTS | SCR) == PTS | SCR, m
            assert m.pts is not None and m.scr is not None
            # The record is written in the same tick that completes the frame.
            assert abs(m.host_time_ns // 1000 - f.timestamp) < 100_000, (f.timestamp, m)
        # vivid's PTS and SCR are single bytes of a made-up clock: whatever exposure_time the fit
        # gives must still be a time near the frame's, never a wild extrapolation.
        for f in paired:
            if f.exposure_time is not None:
                assert abs(f.exposure_time - f.timestamp) < 1_000_000, f
    finally:
        dev.stop()
    assert dev.metadata_status is None


def test_a_camera_without_a_metadata_node_streams_on_and_says_why(vivid_camera):
    nodes = backends.vivid_nodes()
    others = [d for d in korvex.list_devices()
              if d.unique_id not in nodes and "vivid" in d.name]
    assert others, "vivid-001 runs beside vivid-000"
    dev = korvex.open(others[0])
    dev.read_metadata = True
    dev.start(640, 480, 30, korvex.Format.YUY2)
    try:
        frames = take(dev, 5)
        assert all(f.metadata is None and f.exposure_time is None for f in frames)
        assert dev.metadata_status == "the camera has no metadata node"
        assert dev.error is None
    finally:
        dev.stop()


def test_without_read_metadata_frames_carry_none(vivid_camera):
    dev = korvex.open(vivid_camera)
    dev.start(640, 480, 30, korvex.Format.YUY2)
    try:
        frames = take(dev, 3)
        assert all(f.metadata is None and f.exposure_time is None for f in frames)
        assert dev.metadata_status is None
    finally:
        dev.stop()
