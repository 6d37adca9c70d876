"""A plain-Python V4L2 reader: fcntl.ioctl on packed structs and mmap, nothing else.

The peer that any Python program can write without a native module: it dequeues a filled mmap
buffer, copies it into a bytes object and queues the buffer again, all in the calling thread. Runs
on CPython 3.11 and later, GIL or free-threaded, against a real driver or the fake kernel (whose
interposers see the interpreter's own open/ioctl/mmap calls).

Every number the kernel hands back (buffer count, index, length, bytesused) is checked before it
is used to slice a mapping.
"""

import errno
import fcntl
import mmap
import os
import select
import struct
import sys

_BUF_CAPTURE = 1
_MEMORY_MMAP = 1
_FIELD_NONE = 1
MAX_BUFFERS = 32
MAX_BUFFER_BYTES = 256 * 1024 * 1024


def _ioc(direction, number, size):
    return (direction << 30) | (size << 16) | (ord("V") << 8) | number


_W, _R = 1, 2
# Sizes of the x86-64 structs: v4l2_format 208, v4l2_requestbuffers 20, v4l2_buffer 88,
# v4l2_streamparm 204.
VIDIOC_S_FMT = _ioc(_R | _W, 5, 208)
VIDIOC_REQBUFS = _ioc(_R | _W, 8, 20)
VIDIOC_QUERYBUF = _ioc(_R | _W, 9, 88)
VIDIOC_QBUF = _ioc(_R | _W, 15, 88)
VIDIOC_DQBUF = _ioc(_R | _W, 17, 88)
VIDIOC_STREAMON = _ioc(_W, 18, 4)
VIDIOC_STREAMOFF = _ioc(_W, 19, 4)
VIDIOC_S_PARM = _ioc(_R | _W, 22, 204)

# v4l2_buffer: index, type, bytesused, flags, field, (pad), timestamp {sec, usec}, timecode,
# sequence, memory, m.offset (a union of 8 bytes), length.
_BUFFER = struct.Struct("<5I4xqq16xII")
_BUFFER_M_OFFSET = 64
_BUFFER_LENGTH = 72


def fourcc(code):
    return struct.unpack("<I", code.encode("ascii"))[0]


def image_bytes(code, width, height):
    area = width * height
    return area + area // 2 if code == "NV12" else area * 2


class Capture:
    """One stream over `buffers` mmap buffers. Not for use after close()."""

    def __init__(self, path, width, height, code="YUYV", fps=25, buffers=4):
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        self.maps = []
        self.lengths = []
        self.streaming = False
        try:
            self._setup(width, height, code, fps, buffers)
        except BaseException:
            self.close()
            raise

    def _setup(self, width, height, code, fps, buffers):
        fmt = bytearray(208)
        struct.pack_into("<I", fmt, 0, _BUF_CAPTURE)
        struct.pack_into("<IIII", fmt, 8, width, height, fourcc(code), _FIELD_NONE)
        fcntl.ioctl(self.fd, VIDIOC_S_FMT, fmt, True)
        self.width, self.height, pixfmt = struct.unpack_from("<III", fmt, 8)
        if pixfmt != fourcc(code):
            raise OSError(errno.EINVAL, f"driver chose another format than {code}")
        self.image_bytes = image_bytes(code, self.width, self.height)

        parm = bytearray(204)
        struct.pack_into("<I", parm, 0, _BUF_CAPTURE)
        struct.pack_into("<II", parm, 12, 1, fps)  # capture.timeperframe
        try:
            fcntl.ioctl(self.fd, VIDIOC_S_PARM, parm, True)
        except OSError:
            pass  # the driver keeps a rate of its own

        req = bytearray(struct.pack("<III8x", buffers, _BUF_CAPTURE, _MEMORY_MMAP))
        fcntl.ioctl(self.fd, VIDIOC_REQBUFS, req, True)
        count = struct.unpack_from("<I", req, 0)[0]
        if not 1 <= count <= MAX_BUFFERS:
            raise OSError(errno.EINVAL, f"REQBUFS granted {count} buffers")

        extra = {"trackfd": False} if sys.version_info >= (3, 13) else {}
        for i in range(count):
            buf = self.new_buffer()
            struct.pack_into("<I", buf, 0, i)
            fcntl.ioctl(self.fd, VIDIOC_QUERYBUF, buf, True)
            offset = struct.unpack_from("<I", buf, _BUFFER_M_OFFSET)[0]
            length = struct.unpack_from("<I", buf, _BUFFER_LENGTH)[0]
            if not 0 < length <= MAX_BUFFER_BYTES:
                raise OSError(errno.EINVAL, f"QUERYBUF {i}: length {length}")
            self.maps.append(mmap.mmap(self.fd, length, mmap.MAP_SHARED,
                                       mmap.PROT_READ | mmap.PROT_WRITE, offset=offset, **extra))
            self.lengths.append(length)
        for i in range(count):
            buf = self.new_buffer()
            struct.pack_into("<I", buf, 0, i)
            fcntl.ioctl(self.fd, VIDIOC_QBUF, buf, True)
        fcntl.ioctl(self.fd, VIDIOC_STREAMON, struct.pack("<I", _BUF_CAPTURE))
        self.streaming = True
        self.poller = select.poll()
        self.poller.register(self.fd, select.POLLIN)

    @staticmethod
    def new_buffer():
        """A v4l2_buffer record; each thread that dequeues needs its own."""
        buf = bytearray(88)
        struct.pack_into("<II", buf, 0, 0, _BUF_CAPTURE)
        struct.pack_into("<I", buf, 60, _MEMORY_MMAP)
        return buf

    def wait(self, timeout_ms):
        """True when a buffer is ready (or the stream failed: the next dequeue says which)."""
        return bool(self.poller.poll(timeout_ms))

    def read(self, buf):
        """Dequeue, copy and re-queue one buffer without waiting: (bytes, timestamp_us, sequence),
        or None when no buffer is done."""
        try:
            fcntl.ioctl(self.fd, VIDIOC_DQBUF, buf, True)
        except BlockingIOError:
            return None
        index, _, used, _, _, sec, usec, sequence, _ = _BUFFER.unpack_from(buf)
        if index >= len(self.maps) or used > self.lengths[index]:
            raise OSError(errno.EIO, f"DQBUF: index {index} bytesused {used} out of range")
        try:
            data = self.maps[index][:self.image_bytes] if used >= self.image_bytes else b""
        finally:
            fcntl.ioctl(self.fd, VIDIOC_QBUF, buf, True)
        return data, sec * 1_000_000 + usec, sequence

    def close(self):
        if self.fd < 0:
            return
        if self.streaming:
            try:
                fcntl.ioctl(self.fd, VIDIOC_STREAMOFF, struct.pack("<I", _BUF_CAPTURE))
            except OSError:
                pass
            self.streaming = False
        for m in self.maps:
            m.close()
        self.maps = []
        os.close(self.fd)
        self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
