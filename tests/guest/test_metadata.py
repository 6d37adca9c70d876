"""Metadata from the driver's metadata capture node, found beside the capture node and paired with
its frames.

vivid-000 has the metadata capture node (node_types bit 17); its records carry the PTS and SCR
flags while the node's generate_pts and generate_scr controls are on (their default); vivid-001
has no metadata node. uvcvideo's node is found through the camera's USB interface; the gadget
(f_uvc) sends the PTS and SCR of each payload, the PTS being the moment the responder started the
frame (which it logs), so korvex's exposure_time can be held against the truth, side by side with
uvcvideo's own stamp.
"""

import statistics
import time

import pytest

import korvex

PATIENCE_S = 30.0
FRAMES = 40
PTS, SCR = 0x04, 0x08


def take(dev, count):
    frames = []
    deadline = time.monotonic() + PATIENCE_S
    while len(frames) < count and time.monotonic() < deadline:
        frame = dev.wait_frame(timeout=2.0)
        if frame is not None:
            frames.append(frame)
    assert len(frames) == count, f"{len(frames)} frames within {PATIENCE_S} s"
    return frames


def test_every_frame_carries_the_record_of_its_own_frame(driver, camera_nodes, camera):
    dev = korvex.open(camera)
    assert dev.read_metadata is False
    dev.read_metadata = True
    dev.start(640, 480, driver.fps, korvex.Format.YUY2)
    try:
        with pytest.raises(RuntimeError, match="read_metadata while the device is running"):
            dev.read_metadata = False
        frames = take(dev, FRAMES)
        # Found and streaming: no reason to give, and the stream is healthy.
        assert dev.metadata_status is None, (camera_nodes, dev.metadata_status)
        assert dev.error is None
        # Only a frame whose record never came may lack one.
        paired = [f for f in frames if f.metadata is not None]
        assert len(paired) >= FRAMES - driver.records_missing_at_most, \
            [f.metadata for f in frames]
        assert dev.metadata_unmatched <= driver.records_missing_at_most
        assert dev.metadata_malformed == 0
        for f in paired:
            m = f.metadata
            if driver.host_sof_of_sequence is not None:
                assert m.host_sof == driver.host_sof_of_sequence(f.sequence), (f.sequence, m)
            assert m.flags & (PTS | SCR) == PTS | SCR, m
            assert m.pts is not None and m.scr is not None
            if driver.record_time_within_us is not None:
                assert abs(m.host_time_ns // 1000 - f.timestamp) < driver.record_time_within_us, \
                    (f.timestamp, m)
        # vivid's PTS and SCR are single bytes of a made-up clock: whatever exposure_time the fit
        # gives must still be a time near the frame's, never a wild extrapolation.
        for f in paired:
            if f.exposure_time is not None:
                assert abs(f.exposure_time - f.timestamp) < 1_000_000, f
    finally:
        dev.stop()
    assert dev.metadata_status is None


def test_a_camera_without_a_metadata_node_streams_on_and_says_why(driver, camera):
    if driver.camera_without_metadata is None:
        pytest.skip(f"every camera {driver.name} drives here has a metadata node")
    others = [d for d in korvex.list_devices() if d.bus_info == driver.camera_without_metadata]
    assert others, f"{driver.camera_without_metadata} runs beside the first camera"
    dev = korvex.open(others[0])
    dev.read_metadata = True
    dev.start(640, 480, driver.fps, korvex.Format.YUY2)
    try:
        frames = take(dev, 5)
        assert all(f.metadata is None and f.exposure_time is None for f in frames)
        assert dev.metadata_status == "the camera has no metadata node"
        assert dev.error is None
    finally:
        dev.stop()


def test_without_read_metadata_frames_carry_none(driver, camera):
    dev = korvex.open(camera)
    dev.start(640, 480, driver.fps, korvex.Format.YUY2)
    try:
        frames = take(dev, 3)
        assert all(f.metadata is None and f.exposure_time is None for f in frames)
        assert dev.metadata_status is None
    finally:
        dev.stop()


def truths(log):
    """{frame counter: the responder's true start of that frame, in microseconds}."""
    found = {}
    for line in log.read_text().splitlines():
        counter, stamp = line.split()
        sec, usec = stamp.split(".")
        found[int(counter)] = int(sec) * 1_000_000 + int(usec)
    return found


def test_exposure_time_is_nearer_the_truth_than_the_drivers_stamp(driver, camera):
    """The gadget's PTS is the moment the responder started each frame (vm/uvc/README.md: frames),
    its SCR the gadget's clock against vudc's frame number; vhci_hcd reports no frame number of
    its own, so korvex fits the camera's clock to the reception times."""
    if driver.frame_truths is None:
        pytest.skip(f"{driver.name} keeps no record of when each frame truly began")
    dev = korvex.open(camera)
    dev.read_metadata = True
    dev.start(640, 480, driver.fps, korvex.Format.YUY2)
    try:
        taken = []
        deadline = time.monotonic() + PATIENCE_S
        while len(taken) < 90 and time.monotonic() < deadline:
            frame = dev.wait_frame(timeout=2.0)
            if frame is not None and frame.exposure_time is not None:
                counter = int.from_bytes(frame.to_yuy2().tobytes()[:4], "little")
                taken.append((counter, frame.exposure_time, frame.timestamp))
    finally:
        dev.stop()
    assert len(taken) >= 60, f"{len(taken)} frames with an exposure time"
    truth = truths(driver.frame_truths)
    ours = sorted(abs(e - truth[c]) for c, e, _ in taken)
    drivers = sorted(abs(t - truth[c]) for c, _, t in taken)

    def summary(errors):
        return statistics.median(errors), errors[int(0.95 * (len(errors) - 1))]

    (our_median, our_p95), (driver_median, driver_p95) = summary(ours), summary(drivers)
    print(f"exposure_time error: median {our_median} us, 95th percentile {our_p95} us; "
          f"{driver.name}'s stamp: median {driver_median} us, 95th percentile {driver_p95} us")
    assert our_median < driver_median
    assert our_p95 < driver_p95
