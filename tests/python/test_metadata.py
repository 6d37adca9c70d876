"""The camera's clock on the fake: its metadata node (uvcvideo's second node of a camera, beside
the same USB interface) paired with the frames by sequence number, exposure times recovered from
the fake camera's 48 MHz clock, the buffers that cannot be used, and cameras without metadata.

The fake's record of each frame (fake_v4l2.h: Metadata capture nodes) holds the buffer's own stamp
in nanoseconds, and a PTS at the start of the frame period: a record paired with the wrong frame,
or an exposure time off the truth, shows at once.
"""

import errno
import struct

import pytest

import korvex

from conftest import PATIENCE, wait_until

PTS, SCR = 0x04, 0x08


@pytest.fixture
def meta_camera(fake):
    """video0, a USB camera whose metadata node is video1. Returns video0's DeviceInfo."""
    fake.camera("video0")
    fake.set_usb("video0", 0x046D, 0x0825, "SN1", port="1", interface=1)
    fake.add_meta_node("video1", "video0")
    return fake.info("video0")


def started(fake, info, rate=0, read=True):
    dev = korvex.open(info)
    dev.read_metadata = read
    dev.start(640, 480, 30, korvex.Format.YUY2)
    fake._devices.append(dev)
    return dev


def filled_frames(fake, dev, count):
    """`count` frames, each filled on demand and taken before the next."""
    return [fake.next_frame(dev) for _ in range(count)]


def record(ns=1, host_sof=1, length=12, flags=0x8C, pts=b"\0" * 4, scr=b"\0" * 6):
    return struct.pack("<QHBB", ns, host_sof, length, flags) + pts + scr


def test_the_metadata_node_is_no_camera_of_its_own(meta_camera):
    assert [d.unique_id for d in korvex.list_devices()] == ["/dev/video0"]


def test_each_frame_carries_the_record_of_its_own_sequence_number(fake, meta_camera, no_leaks):
    dev = started(fake, meta_camera)
    assert dev.metadata_status is None
    for frame in filled_frames(fake, dev, 6):
        m = frame.metadata
        assert isinstance(m, korvex.FrameMetadata)
        # The record's host time is the frame's own stamp: this frame's record, no other's.
        assert m.host_time_ns == frame.timestamp * 1000
        assert m.header_length == 12
        assert m.flags & (PTS | SCR) == PTS | SCR
        assert m.flags & 1 == frame.sequence & 1
        stamp_ns = frame.timestamp * 1000
        assert m.pts == ((stamp_ns - 33_333_333) * 48 // 1000) & 0xFFFFFFFF
        assert m.scr == (((stamp_ns - 1_000_000) * 48 // 1000) & 0xFFFFFFFF,
                         ((stamp_ns - 1_000_000) // 1_000_000) & 0x7FF)
        assert m.host_sof == (stamp_ns // 1_000_000) & 0x7FF
        assert repr(m).startswith("FrameMetadata(host_time_ns=")
    assert (dev.metadata_malformed, dev.metadata_unmatched) == (0, 0)
    assert dev.error is None


def test_exposure_time_is_the_start_of_the_frame_period_in_the_stamps_clock(fake, meta_camera):
    # 50 frames a second from the driver thread: the fit sees the clock over a second of bus.
    dev = started(fake, meta_camera)
    fake.set_rate("video0", 50)
    period_us = 20_000
    answered = []
    deadline_frames = 80
    for _ in range(deadline_frames):
        frame = dev.wait_frame(timeout=PATIENCE)
        assert frame is not None
        if frame.exposure_time is not None:
            answered.append(frame)
    assert len(answered) >= deadline_frames - 20, "the fit answers once it has samples enough"
    for frame in answered:
        # The truth is exact on the fake; the fit's error comes from whole-millisecond frame
        # numbers only.
        assert abs(frame.exposure_time - (frame.timestamp - period_us)) < 500, frame
    fake.set_rate("video0", 0)


def test_unusable_buffers_are_counted_and_their_frames_carry_none(fake, meta_camera):
    dev = started(fake, meta_camera)
    bad = [
        b"\0" * 11,                                   # shorter than a record
        record(length=40),                            # a header length beyond the buffer
        record(length=2, flags=PTS | SCR, pts=b"", scr=b"") + b"\0" * 10,  # flags, no bytes
        record(length=1, pts=b"", scr=b""),           # a length below its own two bytes
    ]
    fake.set_meta_payloads("video1", bad)
    frames = filled_frames(fake, dev, len(bad) + 2)
    assert [f.metadata is None for f in frames] == [True] * len(bad) + [False, False]
    assert all(f.exposure_time is None for f in frames[:len(bad)])
    assert dev.metadata_malformed == len(bad)
    assert dev.metadata_unmatched == 0
    assert dev.error is None


def test_an_empty_buffer_is_a_camera_without_a_clock_not_a_fault(fake, meta_camera):
    dev = started(fake, meta_camera)
    fake.set_meta_payloads("video1", [b"", b""])
    frames = filled_frames(fake, dev, 3)
    assert [f.metadata is None for f in frames] == [True, True, False]
    assert (dev.metadata_malformed, dev.metadata_unmatched) == (0, 0)


@pytest.mark.parametrize("skip, skew, unmatched", [
    (2, 0, 2),         # the next two frames get no metadata buffer: they wait, then go without
    (0, 1000, 5),      # numbers that never meet the video's: no frame waits for them
    (0, -1000, 5),     # nor for numbers behind
])
def test_frames_that_no_metadata_meets_go_out_without_it(fake, meta_camera, skip, skew,
                                                         unmatched):
    dev = started(fake, meta_camera)
    fake.set_meta_rule("video1", skip=skip, skew=skew)
    frames = filled_frames(fake, dev, 5)
    paired = [f.metadata is not None for f in frames]
    assert paired == [False] * unmatched + [True] * (5 - unmatched)
    for f in frames:
        if f.metadata is not None:
            assert f.metadata.host_time_ns == f.timestamp * 1000
    assert wait_until(lambda: dev.metadata_unmatched == unmatched)
    assert dev.metadata_malformed == 0
    assert dev.error is None


def test_a_video_buffer_dropped_by_the_driver_leaves_the_pairing_in_step(fake, meta_camera):
    dev = started(fake, meta_camera)
    first = fake.next_frame(dev)
    # A buffer the driver flags ERROR makes no frame; its metadata is passed over.
    assert wait_until(lambda: fake.fill("video0", flags=0x40))
    later = filled_frames(fake, dev, 3)
    assert later[0].sequence == first.sequence + 2
    for f in [first] + later:
        assert f.metadata.host_time_ns == f.timestamp * 1000
    assert dev.metadata_unmatched == 0


def test_read_metadata_is_set_while_stopped(fake, meta_camera):
    dev = korvex.open(meta_camera)
    assert dev.read_metadata is False
    assert dev.metadata_status is None
    dev.read_metadata = True
    dev.start(640, 480, 30, korvex.Format.YUY2)
    try:
        with pytest.raises(RuntimeError,
                           match="^Cannot change read_metadata while the device is running$"):
            dev.read_metadata = False
        assert dev.read_metadata is True
    finally:
        dev.stop()
    dev.read_metadata = False
    opened = fake.calls("video1", "open")
    dev.start(640, 480, 30, korvex.Format.YUY2)
    try:
        frame = fake.next_frame(dev)
        assert frame.metadata is None and frame.exposure_time is None
        assert fake.calls("video1", "open") == opened, "not opened without read_metadata"
    finally:
        dev.stop()


@pytest.mark.parametrize("setup, status", [
    ("no node", "the camera has no metadata node"),
    ("refused", "the metadata node may not be opened: /dev/video1: Permission denied"),
    ("no streaming", "Failed to request metadata buffers of /dev/video1: Input/output error"),
])
def test_without_usable_metadata_the_stream_goes_on_and_says_why(fake, setup, status,
                                                                 no_leaks):
    fake.camera("video0")
    fake.set_usb("video0", 0x046D, 0x0825, "SN1", port="1", interface=1)
    if setup != "no node":
        fake.add_meta_node("video1", "video0")
    info = fake.info("video0")
    if setup == "refused":
        fake.fail("video1", "open", 0, errno.EACCES)
    if setup == "no streaming":
        fake.fail("video1", "reqbufs", 0, errno.EIO)
    dev = started(fake, info)
    frames = filled_frames(fake, dev, 2)
    assert all(f.metadata is None and f.exposure_time is None for f in frames)
    assert dev.metadata_status == status
    assert dev.error is None
    dev.stop()
    assert dev.metadata_status == status, "kept after stop"


def test_the_readme_example_runs_on_a_camera_with_a_metadata_node(fake, meta_camera, capsys):
    import readme
    [example] = [e for e in readme.examples() if "dev.read_metadata = True" in e.source]
    assert example.tier == "fake"
    fake.set_rate("video0", 50)
    exec(compile(example.source, example.name, "exec"), {})
    printed = capsys.readouterr().out.splitlines()
    assert readme.shape_mismatch(example.output, printed) is None, printed
    assert printed[0] == "None"
    lead_us = int(printed[2].split()[0])
    assert abs(lead_us - 20_000) < 500, "a frame period of 50 fps"


def test_a_group_of_cameras_reading_metadata_matches_by_exposure_time(fake):
    devices = []
    for n, (video, meta) in enumerate((("video0", "video1"), ("video2", "video3"))):
        fake.camera(video)
        fake.set_usb(video, 0x046D, 0x0825, f"SN{n}", port=str(n + 1), interface=1)
        fake.add_meta_node(meta, video)
        devices.append(started(fake, fake.info(video)))
    for video in ("video0", "video2"):
        fake.set_rate(video, 50)
    group = korvex.CameraGroup(devices)
    sets = []
    for _ in range(60):
        s = group.wait(timeout=PATIENCE)
        assert s is not None
        sets.append(s)
        if s.matched_by == "exposure_time":
            break
    # Once both fits have their samples, every frame of a set carries its exposure time.
    assert sets[-1].matched_by == "exposure_time", [s.matched_by for s in sets]
    assert all(f.exposure_time is not None for f in sets[-1].frames)
    for video in ("video0", "video2"):
        fake.set_rate(video, 0)
