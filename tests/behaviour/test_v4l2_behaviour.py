"""What a V4L2 capture node does, asked through raw ioctl/mmap/poll/select: one set of tests for
our fake kernel (on the host, preloaded) and for the real vivid driver (in the VM).

The fake is what korvex's other tests believe the kernel does; these tests hold it to what the
kernel really does. A test that passes in the VM and fails on the host means the fake is wrong.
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


# vivid's "Webcam" input: six discrete sizes; each offers the first 2 * (6 - i) of twelve
# intervals, listed slowest first (12.5 fps stays 2/25, unreduced).
SIZES = [(320, 180), (640, 360), (640, 480), (1280, 720), (1920, 1080), (3840, 2160)]
INTERVALS = [(1, 1), (1, 2), (1, 4), (1, 5), (1, 10), (2, 25), (1, 15), (1, 25), (1, 30),
             (1, 40), (1, 50), (1, 60)]


def intervals_of(size):
    return INTERVALS[:2 * (len(SIZES) - SIZES.index(size))]


# ---- node layout and capabilities -------------------------------------------------------------

def test_capture_and_metadata_nodes_tell_themselves_apart_by_device_caps(backend):
    with backend.open(backend.capture) as cap_node, backend.open(backend.meta) as meta_node:
        cap, meta = cap_node.querycap(), meta_node.querycap()
    for what, c, own in (("capture", cap, backends.VIVID_CAPTURE_CAPS),
                         ("metadata", meta, backends.VIVID_META_CAPS)):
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

@pytest.mark.parametrize("asked, got", [
    # (width, height, fourcc) -> (width, height, fourcc, bytesperline, sizeimage)
    ((641, 479, YUYV), (640, 480, YUYV, 1280, 614400)),        # the nearest discrete size
    ((640, 480, NV12), (640, 480, NV12, 640, 460800)),         # luma stride, both planes' size
    ((1920, 1080, YUYV), (1920, 1080, YUYV, 3840, 4147200)),
    ((1920, 1080, NV12), (1920, 1080, NV12, 1920, 3110400)),
    ((100000, 100000, YUYV), (3840, 2160, YUYV, 7680, 16588800)),
    ((1, 1, NV12), (320, 180, NV12, 320, 86400)),
    ((640, 480, v4l2.fourcc("ZZZZ")), (640, 480, YUYV, 1280, 614400)),  # replaced, not refused
], ids=lambda v: "x".join(map(str, v[:2])) + "-" + v4l2.fourcc_str(v[2]))
def test_s_fmt_answers_with_what_it_will_deliver(backend, asked, got):
    with backend.open(backend.capture) as n:
        pix = n.s_fmt(*asked)
        answer = (pix.width, pix.height, pix.pixelformat, pix.bytesperline, pix.sizeimage)
        assert answer == got, f"S_FMT {asked} -> {answer}"
        assert (pix.field, pix.colorspace) == (v4l2.FIELD_NONE, v4l2.COLORSPACE_SRGB)
        now = n.g_fmt()
        assert (now.width, now.height, now.pixelformat, now.sizeimage) == \
            (got[0], got[1], got[2], got[4]), "G_FMT does not report what S_FMT set"


@pytest.mark.parametrize("asked, got", [
    ((1, 25), (1, 25)),
    ((1, 30), (1, 25)),      # faster than offered: the fastest
    ((1, 1000), (1, 25)),
    ((1, 0), (1, 25)),       # no rate at all: the fastest, and no error
    ((0, 0), (1, 25)),
    ((1, 7), (1, 10)),       # the longest interval that is not longer than asked
    ((2, 25), (2, 25)),
    ((10, 1), (1, 1)),       # slower than offered: the slowest
])
def test_s_parm_picks_an_offered_interval(backend, asked, got):
    with backend.open(backend.capture) as n:
        n.s_fmt(640, 480)
        n.s_parm(1, 5)
        parm = n.s_parm(*asked)
        t = parm.timeperframe
        assert (t.numerator, t.denominator) == got, f"S_PARM {asked}"
        assert parm.capability & v4l2.CAP_TIMEPERFRAME
        assert n.interval() == got, "G_PARM does not report what S_PARM set"


def test_a_slower_size_clamps_the_rate_and_it_stays_clamped(backend):
    with backend.open(backend.capture) as n:
        n.s_fmt(640, 480)
        n.s_parm(1, 25)
        assert n.interval() == (1, 25)
        n.s_fmt(1920, 1080)
        assert n.interval() == (1, 5), "1080p offers at most 5 fps"
        n.s_fmt(3840, 2160)
        assert n.interval() == (1, 2), "2160p offers at most 2 fps"
        n.s_fmt(640, 480)
        assert n.interval() == (1, 2), "a faster size does not restore the rate asked before"


# ---- buffers ---------------------------------------------------------------------------------

@pytest.mark.parametrize("asked, granted", [(1, 2), (2, 2), (3, 3), (4, 4), (6, 6), (32, 32),
                                            (33, 32)])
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
            assert b.flags == v4l2.BUF_FLAG_TIMESTAMP_MONOTONIC, f"buffer {i}: {b.flags:#x}"
        n.map_all(4)
        assert n.querybuf(1).flags == v4l2.BUF_FLAG_MAPPED | v4l2.BUF_FLAG_TIMESTAMP_MONOTONIC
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
        assert other.frame_sizes(YUYV)[0][2] == (v4l2.FRMSIZE_TYPE_DISCRETE, (640, 480))
        assert other.g_fmt().width == 640
        assert other.s_fmt_errno(1280, 720) == errno.EBUSY
        assert other.err(v4l2.VIDIOC_REQBUFS, v4l2.RequestBuffers(
            count=2, type=v4l2.BUF_TYPE_VIDEO_CAPTURE, memory=v4l2.MEMORY_MMAP)) == errno.EBUSY
    v4l2.wait_dqbuf(owner)


# ---- enumeration -------------------------------------------------------------------------------

@pytest.mark.parametrize("pixelformat", [YUYV, NV12], ids=v4l2.fourcc_str)
def test_frame_sizes_and_intervals_are_discrete_tables_ending_in_einval(backend, pixelformat):
    with backend.open(backend.capture) as n:
        sizes, end = n.frame_sizes(pixelformat)
        assert sizes == [(v4l2.FRMSIZE_TYPE_DISCRETE, s) for s in SIZES]
        assert end == errno.EINVAL, name_of(end)
        for size in SIZES:
            ivals, end = n.frame_intervals(pixelformat, *size)
            assert ivals == [(v4l2.FRMIVAL_TYPE_DISCRETE, f) for f in intervals_of(size)], size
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
    n.s_parm(1, 25)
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
    records = v4l2.start_stream(n, 640, 480, YUYV, (1, 25), 4)
    lengths = {b.index: b.length for b in records}
    seqs, stamps = [], []
    for _ in range(6):
        b = v4l2.wait_dqbuf(n)
        now_us = time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000
        assert b.flags == v4l2.BUF_FLAG_MAPPED | v4l2.BUF_FLAG_TIMESTAMP_MONOTONIC, hex(b.flags)
        assert b.bytesused == lengths[b.index] == 614400
        assert b.field == v4l2.FIELD_NONE
        assert len(n.image(b)) == b.bytesused
        # vivid stamps the end of the frame it has just begun to deliver: up to one frame
        # interval (40 ms here) ahead of the clock at DQBUF.
        assert -40_000 <= now_us - b.timestamp_us < 1_000_000, "not a CLOCK_MONOTONIC stamp"
        seqs.append(b.sequence)
        stamps.append(b.timestamp_us)
        n.qbuf(b.index)
    assert seqs[0] == 0 and all(b > a for a, b in zip(seqs, seqs[1:])), seqs
    assert all(b > a for a, b in zip(stamps, stamps[1:])), stamps


# ---- unplug ------------------------------------------------------------------------------------

DEAD = select.POLLPRI | select.POLLERR | select.POLLHUP


@pytest.mark.unplugs
def test_unplug_while_streaming_kills_the_descriptor_and_the_node(backend):
    dev = backend.watch("/dev")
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
    seen = dev.wait_for(v4l2.IN_DELETE, cap, 2.0)
    seen += dev.wait_for(v4l2.IN_DELETE, meta, 2.0)
    deleted = {name for mask, name in seen if mask & v4l2.IN_DELETE}
    assert {cap, meta} <= deleted, f"inotify on /dev saw {seen}"
    assert not os.path.exists(backend.capture)
    with pytest.raises(FileNotFoundError):
        v4l2.Node(backend.capture)

    # With nothing of the old node left open, it comes back under its own name.
    n.close()
    backend.replug()
    seen = dev.wait_for(v4l2.IN_CREATE, cap, 2.0)
    assert any(m & v4l2.IN_CREATE and name == cap for m, name in seen), seen
    with backend.open(backend.capture) as again:
        assert again.querycap().device_caps == backends.VIVID_CAPTURE_CAPS
        v4l2.start_stream(again)
        assert v4l2.wait_dqbuf(again).bytesused == 614400
