"""What a V4L2 capture node does, asked through raw ioctl/mmap/poll/select: one set of tests for
our fake kernel (on the host, preloaded) and for the real vivid and uvcvideo drivers (in the VM).

The fake is what korvex's other tests believe the kernel does; these tests hold it to what the
kernel really does. A test that passes in the VM and fails on the host means the fake is wrong.
Where drivers may differ, the expected answers are the backend's own (backends.ANSWERS, measured);
the fake gives vivid's.
"""

from __future__ import annotations

import errno
import os
import select
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import backends  # noqa: E402
import v4l2  # noqa: E402
from v4l2 import NV12, YUYV  # noqa: E402


@pytest.fixture
def backend():
    b = backends.make_backend()
    try:
        yield b
    finally:
        b.finish()


def name_of(err: int) -> str:
    return errno.errorcode.get(err, str(err)) if err else "0"


ANSWERS = backends.ANSWERS
RATE = ANSWERS.stream_rate
DONE_FLAGS = v4l2.BUF_FLAG_MAPPED | ANSWERS.timestamp_flags
# Far more than any stall of an emulated guest, far less than CLOCK_REALTIME's lead over
# CLOCK_MONOTONIC (decades).
MONOTONIC_SLACK_US = 600_000_000


# ---- node layout and capabilities -------------------------------------------------------------

def test_capture_and_metadata_nodes_tell_themselves_apart_by_device_caps(backend):
    with backend.open(backend.capture) as cap_node, backend.open(backend.meta) as meta_node:
        cap, meta = cap_node.querycap(), meta_node.querycap()
    for what, c, own in (("capture", cap, ANSWERS.capture_caps),
                         ("metadata", meta, ANSWERS.meta_caps)):
        assert c.device_caps == own, f"{what} node: device_caps {c.device_caps:#x}, not {own:#x}"
        # The device-wide set holds every node's bits and says that device_caps is valid.
        assert c.capabilities & v4l2.CAP_DEVICE_CAPS, f"{what}: {c.capabilities:#x}"
        assert c.capabilities & c.device_caps == c.device_caps, (what, hex(c.capabilities))
        assert c.device_caps & v4l2.CAP_STREAMING
        assert c.card, f"{what} node has no card name"
    assert cap.device_caps & v4l2.CAP_VIDEO_CAPTURE
    assert not cap.device_caps & v4l2.CAP_VIDEO_CAPTURE_MPLANE
    # A metadata node shares the device-wide set (which has the capture bit) but not the bit.
    assert not meta.device_caps & v4l2.CAP_VIDEO_CAPTURE
    assert meta.device_caps & v4l2.CAP_META_CAPTURE
    assert meta.capabilities & v4l2.CAP_VIDEO_CAPTURE


# ---- format negotiation --------------------------------------------------------------------

@pytest.mark.parametrize("asked, got", ANSWERS.s_fmt,
                         ids=lambda v: "x".join(map(str, v[:2])) + "-" + v4l2.fourcc_str(v[2]))
def test_s_fmt_answers_with_what_it_will_deliver(backend, asked, got):
    with backend.open(backend.capture) as n:
        pix = n.s_fmt(*asked)
        answer = (pix.width, pix.height, pix.pixelformat, pix.bytesperline, pix.sizeimage)
        assert answer == got, f"S_FMT {asked} -> {answer}"
        assert (pix.field, pix.colorspace) == (v4l2.FIELD_NONE, v4l2.COLORSPACE_SRGB)
        now = n.g_fmt()
        assert (now.width, now.height, now.pixelformat, now.sizeimage) == \
            (got[0], got[1], got[2], got[4]), "G_FMT does not report what S_FMT set"


@pytest.mark.parametrize("asked, got", ANSWERS.s_parm, ids=str)
def test_s_parm_picks_an_offered_interval(backend, asked, got):
    with backend.open(backend.capture) as n:
        n.s_fmt(640, 480)
        # From a rate other than the answer, so an S_PARM that changes nothing cannot pass.
        by_length = sorted(ANSWERS.intervals[(640, 480)], key=lambda f: f[0] / f[1])
        n.s_parm(*(by_length[0] if got != by_length[0] else by_length[-1]))
        assert n.interval() != got
        parm = n.s_parm(*asked)
        t = parm.timeperframe
        assert (t.numerator, t.denominator) == got, f"S_PARM {asked}"
        assert parm.capability & v4l2.CAP_TIMEPERFRAME
        assert n.interval() == got, "G_PARM does not report what S_PARM set"


def test_the_rate_in_force_across_size_changes(backend):
    # vivid clamps the rate to what a slower size offers and keeps it clamped; uvcvideo resets it
    # to the new size's default at every S_FMT. Either way a rate is set after the format.
    with backend.open(backend.capture) as n:
        for step, ((what, arg), want) in enumerate(ANSWERS.rate_across_sizes):
            if what == "fmt":
                n.s_fmt(*arg)
            else:
                n.s_parm(*arg)
            if want is not None:
                assert n.interval() == want, f"step {step}, after {what} {arg}"


# ---- buffers ---------------------------------------------------------------------------------

@pytest.mark.parametrize("asked, granted", ANSWERS.reqbufs)
def test_reqbufs_grants(backend, asked, granted):
    with backend.open(backend.capture) as n:
        n.s_fmt(640, 480)
        assert n.reqbufs(asked) == granted
        assert n.reqbufs(0) == 0


def test_buffers_are_laid_out_page_aligned_and_lock_the_format(backend):
    with backend.open(backend.capture) as n:
        pix = n.s_fmt(640, 480, YUYV)
        assert n.reqbufs(4) == 4
        stride = v4l2.page_align(pix.sizeimage)
        before = [n.querybuf(i) for i in range(4)]
        for i, b in enumerate(before):
            assert (b.index, b.length, b.m.offset) == (i, pix.sizeimage, i * stride)
            assert b.flags == ANSWERS.timestamp_flags, f"buffer {i}: {b.flags:#x}"
        n.map_all(4)
        assert n.querybuf(1).flags == DONE_FLAGS
        n.qbuf(1)
        assert n.querybuf(1).flags & v4l2.BUF_FLAG_QUEUED
        assert n.qbuf_errno(1) == errno.EINVAL, "a buffer queued twice"
        assert n.qbuf_errno(4) == errno.EINVAL, "a buffer that does not exist"
        assert n.s_fmt_errno(1280, 720) == errno.EBUSY, "S_FMT with buffers allocated"
        assert n.reqbufs(0) == 0
        assert n.s_fmt(1280, 720).width == 1280, "S_FMT once the buffers are freed"


def test_a_second_descriptor_may_ask_but_not_take_a_streaming_queue(backend):
    # What lets a library list devices and enumerate modes while one of them streams.
    owner = backend.open(backend.capture)
    v4l2.start_stream(owner)
    v4l2.wait_dqbuf(owner)
    with backend.open(backend.capture) as other:
        assert other.querycap().device_caps & v4l2.CAP_VIDEO_CAPTURE
        assert other.frame_sizes(YUYV)[0] == [(v4l2.FRMSIZE_TYPE_DISCRETE, s)
                                              for s in ANSWERS.sizes]
        assert other.g_fmt().width == 640
        assert other.s_fmt_errno(1280, 720) == errno.EBUSY
        assert other.err(v4l2.VIDIOC_REQBUFS, v4l2.RequestBuffers(
            count=2, type=v4l2.BUF_TYPE_VIDEO_CAPTURE, memory=v4l2.MEMORY_MMAP)) == errno.EBUSY
        # vivid lets anyone change the rate under a stream; uvcvideo only the queue's owner.
        before = owner.interval()
        parm = v4l2.StreamParm(type=v4l2.BUF_TYPE_VIDEO_CAPTURE)
        parm.parm.capture.timeperframe = v4l2.Fract(1, 10)
        assert other.err(v4l2.VIDIOC_S_PARM, parm) == ANSWERS.s_parm_while_another_streams
        assert owner.interval() == ((1, 10) if ANSWERS.s_parm_while_another_streams == 0
                                    else before)
    v4l2.wait_dqbuf(owner)


# ---- enumeration -------------------------------------------------------------------------------

@pytest.mark.parametrize("pixelformat", [YUYV, NV12], ids=v4l2.fourcc_str)
def test_frame_sizes_and_intervals_are_discrete_tables_ending_in_einval(backend, pixelformat):
    with backend.open(backend.capture) as n:
        sizes, end = n.frame_sizes(pixelformat)
        assert sizes == [(v4l2.FRMSIZE_TYPE_DISCRETE, s) for s in ANSWERS.sizes]
        assert end == errno.EINVAL, name_of(end)
        for size in ANSWERS.sizes:
            ivals, end = n.frame_intervals(pixelformat, *size)
            assert ivals == [(v4l2.FRMIVAL_TYPE_DISCRETE, f) for f in ANSWERS.intervals[size]], \
                size
            assert end == errno.EINVAL, (size, name_of(end))
        # A size that is not on offer has no intervals at all.
        assert n.frame_intervals(pixelformat, 641, 480) == ([], errno.EINVAL)


def test_format_list_and_unknown_formats(backend):
    with backend.open(backend.capture) as n:
        formats, end = n.formats()
        assert end == errno.EINVAL, name_of(end)
        assert formats[0] == YUYV and NV12 in formats, [v4l2.fourcc_str(f) for f in formats]
        assert len(set(formats)) == len(formats), "a format listed twice"
        assert n.frame_sizes(v4l2.fourcc("ZZZZ")) == ([], errno.EINVAL)


# ---- streaming and readiness -------------------------------------------------------------------

def test_poll_is_readable_exactly_while_a_buffer_is_done(backend):
    n = backend.open(backend.capture)
    n.s_fmt(640, 480)
    n.s_parm(*RATE)
    count = n.reqbufs(4)
    n.map_all(count)
    assert n.poll() == select.POLLERR, "a queue that is not streaming"
    for i in range(count):
        n.qbuf(i)
    n.streamon()
    held = []
    # With every buffer in our hands the driver has nothing to fill: nothing can become ready.
    for _ in range(count):
        held.append(v4l2.wait_dqbuf(n).index)
    assert sorted(held) == list(range(count))
    assert n.poll(timeout_ms=200) == 0, "ready with no buffer done"
    assert n.dqbuf()[0] == errno.EAGAIN
    assert n.select() == (False, False)
    # One buffer back: it is filled, and only it.
    n.qbuf(held[0])
    assert v4l2.wait_dqbuf(n).index == held[0]
    assert n.poll() == 0
    assert n.dqbuf()[0] == errno.EAGAIN
    assert n.streamoff_errno() == 0
    assert n.poll() == select.POLLERR, "after STREAMOFF"
    assert n.dqbuf()[0] == errno.EINVAL, "DQBUF on a queue that is not streaming"


def test_dequeued_buffers_carry_flags_sizes_sequence_and_monotonic_times(backend):
    n = backend.open(backend.capture)
    records = v4l2.start_stream(n, 640, 480, YUYV, RATE, 4)
    assert n.interval() == RATE
    lengths = {b.index: b.length for b in records}
    seqs, stamps = [], []
    for _ in range(6):
        b = v4l2.wait_dqbuf(n)
        now_us = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
        assert b.flags == DONE_FLAGS, hex(b.flags)
        assert b.bytesused == lengths[b.index] == 614400
        assert b.field == v4l2.FIELD_NONE
        assert len(n.image(b)) == b.bytesused
        # vivid stamps the end of the frame it has just begun to deliver, up to one interval ahead
        # of the clock at DQBUF; uvcvideo the start of its reception, always behind it. The upper
        # bound only tells the monotonic clock from another: a stalled guest makes frames older.
        assert -ANSWERS.stamp_lead_us <= now_us - b.timestamp_us < MONOTONIC_SLACK_US, \
            f"{now_us - b.timestamp_us} us old: not a CLOCK_MONOTONIC stamp"
        seqs.append(b.sequence)
        stamps.append(b.timestamp_us)
        n.qbuf(b.index)
    assert seqs[0] == 0 and all(b > a for a, b in zip(seqs, seqs[1:])), seqs
    assert all(b > a for a, b in zip(stamps, stamps[1:])), stamps


# ---- injected faults ---------------------------------------------------------------------------

def needs_fault(backend, fault):
    if fault not in backend.faults:
        pytest.skip(f"{backend.kind} cannot be told to make this fault")


def test_a_fatal_streaming_error_answers_eio_until_streamoff(backend):
    needs_fault(backend, "fatal")
    n = backend.open(backend.capture)
    records = v4l2.start_stream(n)
    held = v4l2.wait_dqbuf(n)
    backend.inject("fatal")
    # Pollers wake at once (vb2: POLLERR) and the queue refuses both ways.
    assert n.poll(select.POLLIN, 1000) != 0
    assert n.dqbuf()[0] == errno.EIO
    assert n.dqbuf()[0] == errno.EIO
    assert n.qbuf_errno(held.index) == errno.EIO
    # STREAMOFF clears the error on the same descriptor: the stream starts again.
    assert n.streamoff_errno() == 0
    for i in range(len(records)):
        n.qbuf(i)
    n.streamon()
    assert v4l2.wait_dqbuf(n).bytesused == 614400


def test_the_disconnect_control_keeps_the_node_and_reconnects_on_the_last_close(backend):
    needs_fault(backend, "disconnect")
    dev = backend.watch("/dev", NODE_EVENTS)
    n = backend.open(backend.capture)
    v4l2.start_stream(n)
    v4l2.wait_dqbuf(n)
    dev.events()
    backend.inject("disconnect")
    assert n.poll(select.POLLIN | select.POLLPRI, 1000) == DEAD
    assert n.dqbuf()[0] == errno.ENODEV
    cap = os.path.basename(backend.capture)
    assert cap in os.listdir("/dev"), "the node stays"
    with pytest.raises(OSError) as refused:
        v4l2.Node(backend.capture)
    assert refused.value.errno == errno.ENODEV
    # Once nothing of the dead stream is open, the node works again, without an event.
    n.close()
    with backend.open(backend.capture) as again:
        v4l2.start_stream(again)
        assert v4l2.wait_dqbuf(again).bytesused == 614400
    assert events_of(dev.events(), cap) == [], "no inotify event for the node"


# ---- unplug ------------------------------------------------------------------------------------

DEAD = select.POLLPRI | select.POLLERR | select.POLLHUP
NODE_EVENTS = v4l2.IN_CREATE | v4l2.IN_DELETE | v4l2.IN_ATTRIB


def events_of(seen, name):
    return [mask & NODE_EVENTS for mask, n in seen if n == name and mask & NODE_EVENTS]


@pytest.mark.unplugs
def test_unplug_while_streaming_kills_the_descriptor_and_the_node(backend):
    dev = backend.watch("/dev", NODE_EVENTS)
    n = backend.open(backend.capture)
    v4l2.start_stream(n)
    held = v4l2.wait_dqbuf(n)
    image_before = n.image(held)
    dev.events()

    backend.unplug()

    # Dead for good: every poll returns at once with the same answer, never a frame.
    for _ in range(3):
        assert n.poll(select.POLLIN | select.POLLPRI, 1000) == DEAD
    assert n.poll(select.POLLIN, 1000) == select.POLLERR | select.POLLHUP
    assert n.select(1.0) == (True, True), "select: readable and exceptional"
    for _ in range(2):
        assert n.dqbuf()[0] == errno.ENODEV
    assert n.qbuf_errno(held.index) == errno.ENODEV
    assert n.streamoff_errno() == errno.ENODEV
    assert n.image(held) == image_before, "the mapping of a held buffer stays readable"

    cap, meta = os.path.basename(backend.capture), os.path.basename(backend.meta)
    seen = dev.wait_for(v4l2.IN_DELETE, cap, v4l2.PATIENCE_S)
    seen += dev.wait_for(v4l2.IN_DELETE, meta, v4l2.PATIENCE_S)
    # The node's link count dropping (IN_ATTRIB) comes just before IN_DELETE: a watcher that took
    # any event on a node's name for a new camera would see one appear as it goes.
    for name in (cap, meta):
        assert events_of(seen, name) == [v4l2.IN_ATTRIB, v4l2.IN_DELETE], \
            f"inotify on /dev saw {seen} for {name}"
    assert not os.path.exists(backend.capture)
    with pytest.raises(FileNotFoundError):
        v4l2.Node(backend.capture)

    # With nothing of the old node left open, it comes back under its own name.
    n.close()
    backend.replug()
    seen = dev.wait_for(v4l2.IN_ATTRIB, cap, v4l2.PATIENCE_S)
    # Created, then given its owner and mode (IN_ATTRIB): an open between the two may be refused.
    assert events_of(seen, cap) == [v4l2.IN_CREATE, v4l2.IN_ATTRIB], seen
    with backend.open(backend.capture) as again:
        assert again.querycap().device_caps == ANSWERS.capture_caps
        v4l2.start_stream(again)
        assert v4l2.wait_dqbuf(again).bytesused == 614400


# ---- controls --------------------------------------------------------------------------------


def test_control_enumeration_grows_and_ends_in_einval(backend):
    with backend.open(backend.capture) as n:
        ids, end = n.control_ids()
        assert end == errno.EINVAL, name_of(end)
        assert ids == sorted(set(ids)) and v4l2.CID_BRIGHTNESS in ids
        e, q = n.query_ext_ctrl(v4l2.CID_BRIGHTNESS)
        assert e == 0 and q.name == b"Brightness"
        assert (q.minimum, q.maximum, q.step, q.default_value) == ANSWERS.brightness


@pytest.mark.parametrize("asked, got", ANSWERS.ctrl_sets)
def test_s_ext_ctrls_keeps_what_the_driver_rules(backend, asked, got):
    cid, value = asked
    with backend.open(backend.capture) as n:
        before = n.ext_ctrl(v4l2.VIDIOC_G_EXT_CTRLS, cid)
        try:
            e, kept = n.ext_ctrl(v4l2.VIDIOC_S_EXT_CTRLS, cid, value)
            read = n.ext_ctrl(v4l2.VIDIOC_G_EXT_CTRLS, cid)
            assert (name_of(e), kept, read[1] if read[0] == 0 else None) == \
                (name_of(got[0]), got[1], got[2])
        finally:
            if before[0] == 0:
                n.ext_ctrl(v4l2.VIDIOC_S_EXT_CTRLS, cid, before[1])
