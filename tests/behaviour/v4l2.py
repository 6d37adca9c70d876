"""Raw V4L2 from Python: the kernel records as ctypes structures and one small method per ioctl.

Nothing here knows about korvex or the fake; the same calls reach the fake V4L2 kernel when the
interpreter runs with it preloaded (fcntl.ioctl, os.open, mmap and ctypes all end in libc's
functions, which the fake interposes), and the real driver in the VM.

Every index, length and offset the kernel hands back is checked before it is used for a mapping.
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import mmap
import os
import select
import struct
import time

# ---- ioctl numbers, as <linux/videodev2.h> computes them on x86-64 --------------------------


def _ioc(direction, nr, size):
    return (direction << 30) | (size << 16) | (ord("V") << 8) | nr


_R, _W, _RW = 2, 1, 3

BUF_TYPE_VIDEO_CAPTURE = 1
MEMORY_MMAP = 1
FIELD_NONE = 1
COLORSPACE_SRGB = 8

CAP_VIDEO_CAPTURE = 0x00000001
CAP_VIDEO_OUTPUT = 0x00000002
CAP_VIDEO_CAPTURE_MPLANE = 0x00001000
CAP_META_CAPTURE = 0x00800000
CAP_STREAMING = 0x04000000
CAP_DEVICE_CAPS = 0x80000000
CAP_TIMEPERFRAME = 0x1000

BUF_FLAG_MAPPED = 0x00000001
BUF_FLAG_QUEUED = 0x00000002
BUF_FLAG_DONE = 0x00000004
BUF_FLAG_ERROR = 0x00000040
BUF_FLAG_TIMESTAMP_MASK = 0x0000E000
BUF_FLAG_TIMESTAMP_MONOTONIC = 0x00002000

FRMSIZE_TYPE_DISCRETE = 1
FRMIVAL_TYPE_DISCRETE = 1

# A driver that never ends a table is cut off here instead of looping forever.
ENUM_LIMIT = 512


def fourcc(code: str) -> int:
    return int.from_bytes(code.encode("ascii"), "little")


def fourcc_str(value: int) -> str:
    return value.to_bytes(4, "little").decode("latin-1")


YUYV = fourcc("YUYV")
NV12 = fourcc("NV12")


class Capability(ctypes.Structure):
    _fields_ = [("driver", ctypes.c_char * 16), ("card", ctypes.c_char * 32),
                ("bus_info", ctypes.c_char * 32), ("version", ctypes.c_uint32),
                ("capabilities", ctypes.c_uint32), ("device_caps", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32 * 3)]


class PixFormat(ctypes.Structure):
    _fields_ = [("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("pixelformat", ctypes.c_uint32), ("field", ctypes.c_uint32),
                ("bytesperline", ctypes.c_uint32), ("sizeimage", ctypes.c_uint32),
                ("colorspace", ctypes.c_uint32), ("priv", ctypes.c_uint32),
                ("flags", ctypes.c_uint32), ("ycbcr_enc", ctypes.c_uint32),
                ("quantization", ctypes.c_uint32), ("xfer_func", ctypes.c_uint32)]


class _FormatUnion(ctypes.Union):
    # The kernel's union also holds struct v4l2_window, whose pointers align it to 8 bytes.
    _fields_ = [("pix", PixFormat), ("raw_data", ctypes.c_uint8 * 200),
                ("_align", ctypes.c_uint64)]


class Format(ctypes.Structure):
    _fields_ = [("type", ctypes.c_uint32), ("fmt", _FormatUnion)]


class RequestBuffers(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("type", ctypes.c_uint32),
                ("memory", ctypes.c_uint32), ("capabilities", ctypes.c_uint32),
                ("flags", ctypes.c_uint8), ("reserved", ctypes.c_uint8 * 3)]


class Timeval(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_int64), ("tv_usec", ctypes.c_int64)]


class Timecode(ctypes.Structure):
    _fields_ = [("type", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("frames", ctypes.c_uint8), ("seconds", ctypes.c_uint8),
                ("minutes", ctypes.c_uint8), ("hours", ctypes.c_uint8),
                ("userbits", ctypes.c_uint8 * 4)]


class _BufferM(ctypes.Union):
    _fields_ = [("offset", ctypes.c_uint32), ("userptr", ctypes.c_ulong),
                ("planes", ctypes.c_void_p), ("fd", ctypes.c_int32)]


class Buffer(ctypes.Structure):
    _fields_ = [("index", ctypes.c_uint32), ("type", ctypes.c_uint32),
                ("bytesused", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("field", ctypes.c_uint32), ("timestamp", Timeval), ("timecode", Timecode),
                ("sequence", ctypes.c_uint32), ("memory", ctypes.c_uint32), ("m", _BufferM),
                ("length", ctypes.c_uint32), ("reserved2", ctypes.c_uint32),
                ("request_fd", ctypes.c_int32)]

    @property
    def timestamp_us(self) -> int:
        return self.timestamp.tv_sec * 1_000_000 + self.timestamp.tv_usec


class Fract(ctypes.Structure):
    _fields_ = [("numerator", ctypes.c_uint32), ("denominator", ctypes.c_uint32)]


class CaptureParm(ctypes.Structure):
    _fields_ = [("capability", ctypes.c_uint32), ("capturemode", ctypes.c_uint32),
                ("timeperframe", Fract), ("extendedmode", ctypes.c_uint32),
                ("readbuffers", ctypes.c_uint32), ("reserved", ctypes.c_uint32 * 4)]


class _ParmUnion(ctypes.Union):
    _fields_ = [("capture", CaptureParm), ("raw_data", ctypes.c_uint8 * 200)]


class StreamParm(ctypes.Structure):
    _fields_ = [("type", ctypes.c_uint32), ("parm", _ParmUnion)]


class _FrmSizeUnion(ctypes.Union):
    _fields_ = [("discrete", ctypes.c_uint32 * 2), ("stepwise", ctypes.c_uint32 * 6)]


class FrmSizeEnum(ctypes.Structure):
    _fields_ = [("index", ctypes.c_uint32), ("pixel_format", ctypes.c_uint32),
                ("type", ctypes.c_uint32), ("u", _FrmSizeUnion), ("reserved", ctypes.c_uint32 * 2)]


class _FrmIvalUnion(ctypes.Union):
    _fields_ = [("discrete", Fract), ("stepwise", Fract * 3)]


class FrmIvalEnum(ctypes.Structure):
    _fields_ = [("index", ctypes.c_uint32), ("pixel_format", ctypes.c_uint32),
                ("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("type", ctypes.c_uint32), ("u", _FrmIvalUnion), ("reserved", ctypes.c_uint32 * 2)]


class FmtDesc(ctypes.Structure):
    _fields_ = [("index", ctypes.c_uint32), ("type", ctypes.c_uint32), ("flags", ctypes.c_uint32),
                ("description", ctypes.c_char * 32), ("pixelformat", ctypes.c_uint32),
                ("mbus_code", ctypes.c_uint32), ("reserved", ctypes.c_uint32 * 3)]


class QueryExtCtrl(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("type", ctypes.c_uint32), ("name", ctypes.c_char * 32),
                ("minimum", ctypes.c_int64), ("maximum", ctypes.c_int64),
                ("step", ctypes.c_uint64), ("default_value", ctypes.c_int64),
                ("flags", ctypes.c_uint32), ("elem_size", ctypes.c_uint32),
                ("elems", ctypes.c_uint32), ("nr_of_dims", ctypes.c_uint32),
                ("dims", ctypes.c_uint32 * 4), ("reserved", ctypes.c_uint32 * 32)]


# The kernel's record is packed: _pack_ gives that layout, which ctypes names "ms" (3.14 warns
# when it is left implicit, and refuses _pack_ with its "gcc-sysv" name).
class _ExtControlValue(ctypes.Union):
    _layout_ = "ms"
    _pack_ = 1
    _fields_ = [("value", ctypes.c_int32), ("value64", ctypes.c_int64), ("ptr", ctypes.c_void_p)]


class ExtControl(ctypes.Structure):
    _layout_ = "ms"
    _pack_ = 1
    _fields_ = [("id", ctypes.c_uint32), ("size", ctypes.c_uint32),
                ("reserved2", ctypes.c_uint32), ("u", _ExtControlValue)]


class ExtControls(ctypes.Structure):
    _fields_ = [("which", ctypes.c_uint32), ("count", ctypes.c_uint32),
                ("error_idx", ctypes.c_uint32), ("request_fd", ctypes.c_int32),
                ("reserved", ctypes.c_uint32), ("controls", ctypes.POINTER(ExtControl))]


CTRL_FLAG_NEXT_CTRL = 0x80000000
CTRL_FLAG_NEXT_COMPOUND = 0x40000000
CID_BRIGHTNESS = 0x00980900
CID_CONTRAST = 0x00980901

# Sizes the kernel's headers give; a wrong layout would send the driver garbage.
for _s, _n in ((Capability, 104), (Format, 208), (RequestBuffers, 20), (Buffer, 88),
               (StreamParm, 204), (FrmSizeEnum, 44), (FrmIvalEnum, 52), (FmtDesc, 64),
               (QueryExtCtrl, 232), (ExtControl, 20), (ExtControls, 32)):
    assert ctypes.sizeof(_s) == _n, (_s.__name__, ctypes.sizeof(_s))

VIDIOC_QUERYCAP = _ioc(_R, 0, ctypes.sizeof(Capability))
VIDIOC_ENUM_FMT = _ioc(_RW, 2, ctypes.sizeof(FmtDesc))
VIDIOC_G_FMT = _ioc(_RW, 4, ctypes.sizeof(Format))
VIDIOC_S_FMT = _ioc(_RW, 5, ctypes.sizeof(Format))
VIDIOC_REQBUFS = _ioc(_RW, 8, ctypes.sizeof(RequestBuffers))
VIDIOC_QUERYBUF = _ioc(_RW, 9, ctypes.sizeof(Buffer))
VIDIOC_QBUF = _ioc(_RW, 15, ctypes.sizeof(Buffer))
VIDIOC_DQBUF = _ioc(_RW, 17, ctypes.sizeof(Buffer))
VIDIOC_STREAMON = _ioc(_W, 18, 4)
VIDIOC_STREAMOFF = _ioc(_W, 19, 4)
VIDIOC_G_PARM = _ioc(_RW, 21, ctypes.sizeof(StreamParm))
VIDIOC_S_PARM = _ioc(_RW, 22, ctypes.sizeof(StreamParm))
VIDIOC_G_EXT_CTRLS = _ioc(_RW, 71, ctypes.sizeof(ExtControls))
VIDIOC_S_EXT_CTRLS = _ioc(_RW, 72, ctypes.sizeof(ExtControls))
VIDIOC_QUERY_EXT_CTRL = _ioc(_RW, 103, ctypes.sizeof(QueryExtCtrl))
VIDIOC_ENUM_FRAMESIZES = _ioc(_RW, 74, ctypes.sizeof(FrmSizeEnum))
VIDIOC_ENUM_FRAMEINTERVALS = _ioc(_RW, 75, ctypes.sizeof(FrmIvalEnum))
assert VIDIOC_QUERYCAP == 0x80685600 and VIDIOC_DQBUF == 0xC0585611
assert VIDIOC_ENUM_FRAMEINTERVALS == 0xC034564B and VIDIOC_S_PARM == 0xC0CC5616
assert VIDIOC_QUERY_EXT_CTRL == 0xC0E85667 and VIDIOC_S_EXT_CTRLS == 0xC0205648


def ioctl_errno(fd: int, request: int, arg) -> int:
    """0, or the errno the call failed with."""
    try:
        fcntl.ioctl(fd, request, arg, True)
    except OSError as e:
        return e.errno
    return 0


def page_align(n: int) -> int:
    return (n + mmap.PAGESIZE - 1) // mmap.PAGESIZE * mmap.PAGESIZE


class Node:
    """One open descriptor of a video node and the buffers mapped through it."""

    def __init__(self, path: str, nonblock: bool = True):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | (os.O_NONBLOCK if nonblock else 0) | os.O_CLOEXEC)
        self.maps: dict[int, mmap.mmap] = {}
        self.lengths: dict[int, int] = {}

    def close(self) -> None:
        """Unmaps every buffer and closes the descriptor; a node whose name must come back after
        a rebind may have no mapping and no descriptor left open."""
        for m in self.maps.values():
            m.close()
        self.maps.clear()
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def ioctl(self, request: int, arg):
        fcntl.ioctl(self.fd, request, arg, True)
        return arg

    def err(self, request: int, arg) -> int:
        return ioctl_errno(self.fd, request, arg)

    # ---- controls ----------------------------------------------------------------------------

    def query_ext_ctrl(self, cid: int) -> tuple[int, QueryExtCtrl]:
        """(errno, the description); cid may carry the NEXT flags."""
        q = QueryExtCtrl()
        q.id = cid
        return self.err(VIDIOC_QUERY_EXT_CTRL, q), q

    def control_ids(self) -> tuple[list[int], int]:
        """Every id NEXT_CTRL | NEXT_COMPOUND enumeration reaches, and the errno that ended it."""
        ids, cid = [], 0
        for _ in range(ENUM_LIMIT):
            e, q = self.query_ext_ctrl(cid | CTRL_FLAG_NEXT_CTRL | CTRL_FLAG_NEXT_COMPOUND)
            if e:
                return ids, e
            ids.append(q.id)
            cid = q.id
        return ids, 0

    def ext_ctrl(self, request: int, cid: int, value: int = 0) -> tuple[int, int]:
        """(errno, the value in the record afterwards) of a G/S_EXT_CTRLS of one 32-bit control."""
        c = (ExtControl * 1)()
        c[0].id = cid
        c[0].u.value = value
        cs = ExtControls()
        cs.count = 1
        cs.controls = c
        e = self.err(request, cs)
        return e, c[0].u.value

    # ---- identity and formats --------------------------------------------------------------

    def querycap(self) -> Capability:
        return self.ioctl(VIDIOC_QUERYCAP, Capability())

    def g_fmt(self) -> PixFormat:
        f = Format(type=BUF_TYPE_VIDEO_CAPTURE)
        return self.ioctl(VIDIOC_G_FMT, f).fmt.pix

    def s_fmt(self, width: int, height: int, pixelformat: int = YUYV) -> PixFormat:
        f = Format(type=BUF_TYPE_VIDEO_CAPTURE)
        f.fmt.pix.width, f.fmt.pix.height = width, height
        f.fmt.pix.pixelformat, f.fmt.pix.field = pixelformat, FIELD_NONE
        return self.ioctl(VIDIOC_S_FMT, f).fmt.pix

    def s_fmt_errno(self, width: int, height: int, pixelformat: int = YUYV) -> int:
        f = Format(type=BUF_TYPE_VIDEO_CAPTURE)
        f.fmt.pix.width, f.fmt.pix.height = width, height
        f.fmt.pix.pixelformat, f.fmt.pix.field = pixelformat, FIELD_NONE
        return self.err(VIDIOC_S_FMT, f)

    def g_parm(self) -> CaptureParm:
        return self.ioctl(VIDIOC_G_PARM, StreamParm(type=BUF_TYPE_VIDEO_CAPTURE)).parm.capture

    def s_parm(self, numerator: int, denominator: int) -> CaptureParm:
        p = StreamParm(type=BUF_TYPE_VIDEO_CAPTURE)
        p.parm.capture.timeperframe = Fract(numerator, denominator)
        return self.ioctl(VIDIOC_S_PARM, p).parm.capture

    def interval(self) -> tuple[int, int]:
        t = self.g_parm().timeperframe
        return t.numerator, t.denominator

    def formats(self) -> tuple[list[int], int]:
        """The pixel formats ENUM_FMT lists, and the errno that ended the list."""
        out = []
        for i in range(ENUM_LIMIT):
            d = FmtDesc(index=i, type=BUF_TYPE_VIDEO_CAPTURE)
            e = self.err(VIDIOC_ENUM_FMT, d)
            if e:
                return out, e
            out.append(d.pixelformat)
        raise AssertionError(f"ENUM_FMT did not end within {ENUM_LIMIT} entries")

    def frame_sizes(self, pixelformat: int) -> tuple[list[tuple], int]:
        """[(type, (w, h)) or (type, (6 stepwise values))], and the errno that ended the list."""
        out = []
        for i in range(ENUM_LIMIT):
            s = FrmSizeEnum(index=i, pixel_format=pixelformat)
            e = self.err(VIDIOC_ENUM_FRAMESIZES, s)
            if e:
                return out, e
            vals = tuple(s.u.discrete) if s.type == FRMSIZE_TYPE_DISCRETE else tuple(s.u.stepwise)
            out.append((s.type, vals))
        raise AssertionError(f"ENUM_FRAMESIZES did not end within {ENUM_LIMIT} entries")

    def frame_intervals(self, pixelformat: int, width: int, height: int) -> tuple[list[tuple], int]:
        """[(type, (num, den))], and the errno that ended the list."""
        out = []
        for i in range(ENUM_LIMIT):
            v = FrmIvalEnum(index=i, pixel_format=pixelformat, width=width, height=height)
            e = self.err(VIDIOC_ENUM_FRAMEINTERVALS, v)
            if e:
                return out, e
            d = v.u.discrete
            out.append((v.type, (d.numerator, d.denominator)))
        raise AssertionError(f"ENUM_FRAMEINTERVALS did not end within {ENUM_LIMIT} entries")

    # ---- buffers ---------------------------------------------------------------------------

    def reqbufs(self, count: int) -> int:
        if count == 0:
            for m in self.maps.values():
                m.close()
            self.maps.clear()
            self.lengths.clear()
        r = RequestBuffers(count=count, type=BUF_TYPE_VIDEO_CAPTURE, memory=MEMORY_MMAP)
        return self.ioctl(VIDIOC_REQBUFS, r).count

    def querybuf(self, index: int) -> Buffer:
        b = Buffer(index=index, type=BUF_TYPE_VIDEO_CAPTURE, memory=MEMORY_MMAP)
        return self.ioctl(VIDIOC_QUERYBUF, b)

    def map_all(self, count: int) -> list[Buffer]:
        """QUERYBUF and mmap buffers 0..count-1; returns their records as QUERYBUF gave them."""
        records = []
        for i in range(count):
            b = self.querybuf(i)
            assert b.index == i, f"QUERYBUF {i} answered index {b.index}"
            assert 0 < b.length < 1 << 30, f"buffer {i}: implausible length {b.length}"
            assert b.m.offset % mmap.PAGESIZE == 0, f"buffer {i}: offset {b.m.offset:#x}"
            self.maps[i] = mmap.mmap(self.fd, b.length, flags=mmap.MAP_SHARED,
                                     prot=mmap.PROT_READ | mmap.PROT_WRITE,
                                     offset=b.m.offset, trackfd=False)
            self.lengths[i] = b.length
            records.append(b)
        return records

    def qbuf(self, index: int) -> None:
        self.ioctl(VIDIOC_QBUF, Buffer(index=index, type=BUF_TYPE_VIDEO_CAPTURE,
                                       memory=MEMORY_MMAP))

    def qbuf_errno(self, index: int) -> int:
        return self.err(VIDIOC_QBUF, Buffer(index=index, type=BUF_TYPE_VIDEO_CAPTURE,
                                            memory=MEMORY_MMAP))

    def dqbuf(self) -> tuple[int, Buffer]:
        """(0, the record) or (errno, None)."""
        b = Buffer(type=BUF_TYPE_VIDEO_CAPTURE, memory=MEMORY_MMAP)
        e = self.err(VIDIOC_DQBUF, b)
        return (e, None) if e else (0, b)

    def image(self, b: Buffer) -> bytes:
        """The bytes a dequeued record describes, after checking it names one of our mappings."""
        assert b.index in self.maps, f"DQBUF named buffer {b.index}, not one of ours"
        assert b.bytesused <= self.lengths[b.index], (b.bytesused, self.lengths[b.index])
        return self.maps[b.index][:b.bytesused]

    def streamon(self) -> None:
        self.ioctl(VIDIOC_STREAMON, ctypes.c_int(BUF_TYPE_VIDEO_CAPTURE))

    def streamoff_errno(self) -> int:
        return self.err(VIDIOC_STREAMOFF, ctypes.c_int(BUF_TYPE_VIDEO_CAPTURE))

    # ---- readiness -------------------------------------------------------------------------

    def poll(self, events: int = select.POLLIN, timeout_ms: int = 0) -> int:
        """The revents of one poll() on the descriptor (0 when it timed out)."""
        p = select.poll()
        p.register(self.fd, events)
        got = p.poll(timeout_ms)
        return got[0][1] if got else 0

    def select(self, timeout: float = 0.0) -> tuple[bool, bool]:
        """(readable, exceptional) as select() reports them."""
        r, _, x = select.select([self.fd], [], [self.fd], timeout)
        return bool(r), bool(x)


def start_stream(node: Node, width: int = 640, height: int = 480, pixelformat: int = YUYV,
                 rate: tuple[int, int] = (1, 25), count: int = 4) -> list[Buffer]:
    """Format, rate, `count` mapped buffers all queued, STREAMON. Returns QUERYBUF's records."""
    node.s_fmt(width, height, pixelformat)
    node.s_parm(*rate)
    granted = node.reqbufs(count)
    records = node.map_all(granted)
    for i in range(granted):
        node.qbuf(i)
    node.streamon()
    return records


# Only turns a wait that never ends into a failure: a frame or an event comes within milliseconds,
# and a guest that a loaded host stalls still well within this.
PATIENCE_S = 10.0


def wait_dqbuf(node: Node, timeout_s: float = PATIENCE_S) -> Buffer:
    """The next filled buffer, waiting at most timeout_s."""
    revents = node.poll(select.POLLIN, int(timeout_s * 1000))
    assert revents == select.POLLIN, f"no buffer completed within {timeout_s} s: {revents:#x}"
    e, b = node.dqbuf()
    assert e == 0, f"DQBUF after POLLIN: {errno.errorcode.get(e, e)}"
    return b


# ---- inotify through libc --------------------------------------------------------------------

IN_ATTRIB = 0x004
IN_CREATE = 0x100
IN_DELETE = 0x200
IN_NONBLOCK = os.O_NONBLOCK
_libc = ctypes.CDLL(None, use_errno=True)
_libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32]


class Inotify:
    """An inotify instance with one watch; events() gives (mask, name) pairs."""

    def __init__(self, path: str, mask: int = IN_CREATE | IN_DELETE):
        self.fd = _libc.inotify_init1(IN_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, os.fsencode(path), mask) < 0:
            e = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(e, f"inotify_add_watch {path}")

    def close(self) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def events(self) -> list[tuple[int, str]]:
        out = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return out
            pos = 0
            while pos + 16 <= len(data):
                _wd, mask, _cookie, length = struct.unpack_from("iIII", data, pos)
                name = data[pos + 16:pos + 16 + length].split(b"\0", 1)[0]
                out.append((mask, os.fsdecode(name)))
                pos += 16 + length

    def wait_for(self, mask: int, name: str, timeout_s: float) -> list[tuple[int, str]]:
        """Every event read until one with `mask` names `name` (or the time is up)."""
        seen: list[tuple[int, str]] = []
        deadline = time.monotonic() + timeout_s
        while True:
            seen += self.events()
            if any(m & mask and n == name for m, n in seen):
                return seen
            left = deadline - time.monotonic()
            if left <= 0:
                return seen
            select.select([self.fd], [], [], left)
