"""korvex reading uvcvideo's metadata node: found beside the capture node through the same USB
interface, streamed, and paired with every frame.

The gadget (f_uvc) sends the PTS and SCR of each payload, the PTS being the moment the responder
started the frame (which it logs), so korvex's exposure_time can be held against the truth, side
by side with uvcvideo's own stamp.
"""

import statistics
import time

import backends
import korvex

FRAMES = 10
PATIENCE_S = 30.0


def test_the_metadata_node_beside_the_capture_node_is_read(uvc_nodes, uvc_camera):
    dev = korvex.open(uvc_camera)
    dev.read_metadata = True
    dev.start(640, 480, 30, korvex.Format.YUY2)
    try:
        frames = []
        deadline = time.monotonic() + PATIENCE_S
        while len(frames) < FRAMES and time.monotonic() < deadline:
            frame = dev.wait_frame(timeout=2.0)
            if frame is not None:
                frames.append(frame)
        assert len(frames) == FRAMES
        # Found and streaming: no reason to give, and the stream is healthy.
        assert dev.metadata_status is None, (uvc_nodes, dev.metadata_status)
        assert dev.error is None
        assert all(f.metadata is not None for f in frames)
        assert all(f.metadata.flags & 0x0C == 0x0C for f in frames), "PTS and SCR"
        assert (dev.metadata_malformed, dev.metadata_unmatched) == (0, 0)
    finally:
        dev.stop()


def truths(camera_dir):
    """{frame counter: the responder's true start of that frame, in microseconds}."""
    found = {}
    for line in (camera_dir / "frames").read_text().splitlines():
        counter, stamp = line.split()
        sec, usec = stamp.split(".")
        found[int(counter)] = int(sec) * 1_000_000 + int(usec)
    return found


def test_exposure_time_is_nearer_the_truth_than_the_drivers_stamp(uvc_nodes, uvc_camera):
    """The gadget's PTS is the moment the responder started each frame (vm/uvc/README.md: frames),
    its SCR the gadget's clock against vudc's frame number; vhci_hcd reports no frame number of
    its own, so korvex fits the camera's clock to the reception times."""
    dev = korvex.open(uvc_camera)
    dev.read_metadata = True
    dev.start(640, 480, 30, korvex.Format.YUY2)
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
    truth = truths(backends.UVC_STATE)
    ours = sorted(abs(e - truth[c]) for c, e, _ in taken)
    drivers = sorted(abs(t - truth[c]) for c, _, t in taken)

    def summary(errors):
        return statistics.median(errors), errors[int(0.95 * (len(errors) - 1))]

    (our_median, our_p95), (driver_median, driver_p95) = summary(ours), summary(drivers)
    print(f"exposure_time error: median {our_median} us, 95th percentile {our_p95} us; "
          f"uvcvideo's stamp: median {driver_median} us, 95th percentile {driver_p95} us")
    assert our_median < driver_median
    assert our_p95 < driver_p95
