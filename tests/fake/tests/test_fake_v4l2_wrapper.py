"""The ctypes wrapper drives the same fake the C tests do: configuration, a stream read from
Python through fcntl.ioctl and mmap, unplug, counters, and the pattern helpers.

Needs the interpreter to run under LD_PRELOAD=libfake_v4l2.so (ctest does so). Without it the
module is skipped, unless FAKE_V4L2_REQUIRE=1 makes that an error.
"""

import errno
import fcntl
import mmap
import os
import select
import struct
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fake_v4l2  # noqa: E402

try:
    FAKE = fake_v4l2.FakeV4L2()
except RuntimeError as exc:
    if os.environ.get("FAKE_V4L2_REQUIRE") == "1":
        raise
    pytest.skip(f"fake not preloaded: {exc}", allow_module_level=True)

VIDIOC_QUERYCAP = 0x80685600
VIDIOC_S_FMT = 0xC0D05605
VIDIOC_REQBUFS = 0xC0145608
VIDIOC_QUERYBUF = 0xC0585609
VIDIOC_QBUF = 0xC058560F
VIDIOC_DQBUF = 0xC0585611
VIDIOC_STREAMON = 0x40045612
VIDIOC_STREAMOFF = 0x40045613
CAPTURE, MEMORY_MMAP = 1, 1


@pytest.fixture(autouse=True)
def fake():
    FAKE.reset()
    FAKE.add_node("video0")
    yield FAKE
    assert FAKE.state(None, "open_fds") == 0
    assert FAKE.state(None, "mappings") == 0
    FAKE.reset()


def v4l2_buffer(index=0):
    b = bytearray(88)
    struct.pack_into("<III", b, 0, index, CAPTURE, 0)
    struct.pack_into("<I", b, 60, MEMORY_MMAP)
    return b


def parse_buffer(b):
    index, _type, bytesused, flags = struct.unpack_from("<IIII", b, 0)
    sec, usec = struct.unpack_from("<qq", b, 24)
    (sequence,) = struct.unpack_from("<I", b, 56)
    offset, length = struct.unpack_from("<I", b, 64)[0], struct.unpack_from("<I", b, 72)[0]
    return dict(index=index, bytesused=bytesused, flags=flags, ts=(sec, usec),
                sequence=sequence, offset=offset, length=length)


class PyStream:
    """The library's start sequence, written with fcntl.ioctl and the mmap module."""

    def __init__(self, count=4, path="/dev/video0"):
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        self.maps = []
        fmt = bytearray(208)
        struct.pack_into("<IIIII", fmt, 0, CAPTURE, 0, 640, 480, fake_v4l2.fourcc("YUYV"))
        fcntl.ioctl(self.fd, VIDIOC_S_FMT, fmt, True)
        req = bytearray(20)
        struct.pack_into("<III", req, 0, count, CAPTURE, MEMORY_MMAP)
        fcntl.ioctl(self.fd, VIDIOC_REQBUFS, req, True)
        for i in range(struct.unpack_from("<I", req, 0)[0]):
            b = v4l2_buffer(i)
            fcntl.ioctl(self.fd, VIDIOC_QUERYBUF, b, True)
            info = parse_buffer(b)
            self.maps.append(mmap.mmap(self.fd, info["length"], mmap.MAP_SHARED,
                                       mmap.PROT_READ | mmap.PROT_WRITE, offset=info["offset"]))
            fcntl.ioctl(self.fd, VIDIOC_QBUF, v4l2_buffer(i), True)
        fcntl.ioctl(self.fd, VIDIOC_STREAMON, struct.pack("<i", CAPTURE))

    def dequeue(self):
        b = v4l2_buffer()
        fcntl.ioctl(self.fd, VIDIOC_DQBUF, b, True)
        return parse_buffer(b)

    def close(self):
        try:
            fcntl.ioctl(self.fd, VIDIOC_STREAMOFF, struct.pack("<i", CAPTURE))
        except OSError:
            pass
        for m in self.maps:
            m.close()
        os.close(self.fd)


def test_listing_and_identity_seen_through_pythons_own_calls(fake):
    fake.add_entry("null")
    fake.add_entry("videodev-notes", fake_v4l2.DT_REG)
    card = bytes([0xFF, 0xFE]) + b"x" * 30  # 32 bytes, no NUL, not UTF-8
    fake.add_node("video2", card=card, device_caps=0x05A30000)
    assert os.listdir("/dev") == ["video0", "null", "videodev-notes", "video2"]
    fd = os.open("/dev/video2", os.O_RDWR)
    try:
        cap = bytearray(104)
        fcntl.ioctl(fd, VIDIOC_QUERYCAP, cap, True)
        assert bytes(cap[16:48]) == card
        assert struct.unpack_from("<II", cap, 84) == (0x05A30000 | 0x80000000, 0x05A30000)
    finally:
        os.close(fd)
    assert fake.calls("video2", "querycap") == 1
    assert "video2 QUERYCAP -> 0" in fake.log()


def test_stream_read_from_python_carries_the_pattern(fake):
    s = PyStream(count=4)
    try:
        p = select.poll()
        p.register(s.fd, select.POLLIN)
        assert p.poll(0) == []
        assert fake.fill("video0")
        assert fake.fill("video0", short_by=8, timestamp=(7, 42))
        assert p.poll(0) == [(s.fd, select.POLLIN)]
        first, second = s.dequeue(), s.dequeue()
        with pytest.raises(BlockingIOError):
            s.dequeue()
        assert (first["sequence"], second["sequence"]) == (0, 1)
        assert first["bytesused"] == 640 * 480 * 2
        assert second["bytesused"] == 640 * 480 * 2 - 8
        assert second["ts"] == (7, 42)
        data = s.maps[second["index"]][:second["length"]]
        assert data == fake_v4l2.pattern(1, second["length"], "YUYV")
        assert fake.check_pattern(data) == (1, None)
        stats = fake.stats("video0")
        assert (stats["buffers"], stats["queued"], stats["done"], stats["streaming"]) == (4, 2, 0, 1)
        assert stats["mappings"] == 4 and stats["open_fds"] == 1
    finally:
        s.close()


def test_unplug_is_seen_as_the_kernel_shows_it(fake):
    s = PyStream(count=2)
    try:
        fake.unplug("video0")
        p = select.poll()
        p.register(s.fd, select.POLLIN)
        assert p.poll(0) == [(s.fd, select.POLLERR | select.POLLHUP)]
        r, _, x = select.select([s.fd], [], [s.fd], 0)
        assert r == [s.fd] and x == [s.fd]
        with pytest.raises(OSError) as e:
            s.dequeue()
        assert e.value.errno == errno.ENODEV
        with pytest.raises(FileNotFoundError):
            os.open("/dev/video0", os.O_RDWR)
        assert "video0" not in os.listdir("/dev")
        assert "video0" not in os.listdir(fake.dev_dir)
        assert fake.state("video0", "plugged") == 0
    finally:
        s.close()
    fake.replug("video0")
    assert "video0" in os.listdir(fake.dev_dir)


def test_failures_and_errors_map_to_oserror(fake):
    fake.fail("video0", "open", nth=0, error=errno.EACCES)
    with pytest.raises(PermissionError):
        os.open("/dev/video0", os.O_RDWR)
    assert fake.calls("video0", "open") == 1
    assert fake.state("video0", "failures_injected") == 1
    with pytest.raises(FileNotFoundError):
        fake.fail("video9", "qbuf")
    with pytest.raises(ValueError):
        fake.fail("video0", "no_such_call")
    with pytest.raises(OSError) as e:
        fake.fill("video0")  # not streaming
    assert e.value.errno == errno.EINVAL


def test_python_pattern_matches_the_c_one(fake):
    for seq, length in ((0, 16), (5, 1000), (0xFFFFFFFF, 257), (3, 7)):
        buf = bytearray(length)
        c_buf = (fake_v4l2.ctypes.c_char * length).from_buffer(buf)
        FAKE._lib.fake_v4l2_pattern_fill(fake_v4l2.ctypes.addressof(c_buf), length, seq,
                                         fake_v4l2.fourcc("NV12"))
        del c_buf
        assert bytes(buf) == fake_v4l2.pattern(seq, length, "NV12"), (seq, length)
    good = fake_v4l2.pattern(9, 600)
    assert fake.check_pattern(good) == (9, None)
    bad = bytearray(good)
    bad[300] ^= 0xFF
    assert fake.check_pattern(bad) == (9, 300)
    assert fake.check_pattern(b"garbage-garbage-garbage") == (None, 0)


def test_threads_drive_and_read_the_fake_at_once(fake):
    """A capture thread dequeues while others fill and query: bounded in count and time."""
    frames = 200
    s = PyStream(count=4)
    seen, errors = [], []

    def capture():
        p = select.poll()
        p.register(s.fd, select.POLLIN)
        while len(seen) < frames:
            if not p.poll(2000):
                errors.append("no frame within 2 s")
                return
            b = s.dequeue()
            seen.append(b["sequence"])
            fcntl.ioctl(s.fd, VIDIOC_QBUF, v4l2_buffer(b["index"]), True)

    def fill():
        filled = 0
        deadline = time.monotonic() + 20
        while filled < frames and time.monotonic() < deadline:
            if fake.fill("video0"):
                filled += 1
            else:
                time.sleep(0.0002)  # every buffer is out: let the capture thread run

    def observe():
        for _ in range(2000):
            st = fake.stats("video0")
            if st["queued"] > 4 or st["done"] > 4 or st["buffers"] != 4:
                errors.append(st)

    threads = [threading.Thread(target=t) for t in (capture, fill, observe, observe)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    s.close()
    assert not errors
    assert seen == list(range(frames))
