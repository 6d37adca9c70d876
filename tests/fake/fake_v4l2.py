"""ctypes wrapper of the fake V4L2 kernel (libfake_v4l2.so), for pytest.

The library must be preloaded (LD_PRELOAD=.../libfake_v4l2.so) into the interpreter that runs
the tests, or nothing is faked. FakeV4L2() finds it among the loaded objects (ctypes.CDLL(None)),
else opens the path in $KORVEX_FAKE_LIB (the same file as the one preloaded), and checks that it
really interposes.

Every method may be called from any thread; failures raise OSError with the errno the C API
returned. Node names are bare ("video0"). See README.md beside this file for the behaviour.
"""

from __future__ import annotations

import ctypes
import errno as _errno
import os
from typing import Iterable, Optional, Sequence, Tuple, Union

__all__ = [
    "FakeV4L2", "Frame", "Control", "fourcc", "pattern", "CALLS", "STATES", "CTRL_TYPES",
    "FMT_NEAREST", "FMT_ACCEPT", "PARM_NEAREST", "PARM_ACCEPT",
    "DISCRETE", "CONTINUOUS", "STEPWISE", "DT_CHR", "DT_REG", "DT_DIR",
    "BUF_FLAG_ERROR", "PATTERN_HEADER", "PATTERN_PERIOD",
    "FIELD_NONE", "FIELD_INTERLACED", "FIELD_ALTERNATE",
]

# The order of enum fake_v4l2_call and enum fake_v4l2_state in fake_v4l2.h.
CALLS = (
    "open", "querycap", "enum_fmt", "g_fmt", "s_fmt", "try_fmt", "g_parm", "s_parm",
    "reqbufs", "querybuf", "qbuf", "dqbuf", "streamon", "streamoff", "enum_framesizes",
    "enum_frameintervals", "mmap", "munmap", "close", "query_ext_ctrl", "querymenu",
    "g_ext_ctrls", "s_ext_ctrls", "other_ioctl",
)
STATES = (
    "open_fds", "mappings", "buffers", "queued", "done", "streaming", "plugged",
    "frames_filled", "frames_dropped", "failures_injected", "last_parm_num", "last_parm_den",
    "parm_num", "parm_den", "width", "height", "pixelformat", "sizeimage", "buffer_length",
    "last_reqbufs_count", "sequence", "watches", "orphan_fds", "orphan_mappings",
)
_GLOBAL_STATES = ("watches", "orphan_fds", "orphan_mappings")

FMT_NEAREST, FMT_ACCEPT = 0, 1
PARM_NEAREST, PARM_ACCEPT = 0, 1
DISCRETE, CONTINUOUS, STEPWISE = 1, 2, 3  # V4L2_FRMSIZE_TYPE_* and V4L2_FRMIVAL_TYPE_*
DT_DIR, DT_CHR, DT_REG = 4, 2, 8
BUF_FLAG_ERROR = 0x40
FIELD_NONE, FIELD_INTERLACED, FIELD_ALTERNATE = 1, 4, 7  # V4L2_FIELD_*
_UNPLUG_DRAIN, _UNPLUG_ERROR_QUEUED, _UNPLUG_KEEP_NODE = 1, 2, 4

PATTERN_HEADER = 16
PATTERN_PERIOD = 251


def fourcc(code: str) -> int:
    """The V4L2 pixel format number of a four-character code, e.g. fourcc("YUYV")."""
    raw = code.encode("ascii")
    if len(raw) != 4:
        raise ValueError(f"a fourcc has four characters, not {code!r}")
    return int.from_bytes(raw, "little")


def without_huffman_tables(jpeg: bytes) -> bytes:
    """The JPEG with its DHT segments cut out, as many UVC cameras send their frames (the
    decoder is to assume the standard tables)."""
    out, i = bytearray(jpeg[:2]), 2
    while i + 4 <= len(jpeg) and jpeg[i] == 0xFF and jpeg[i + 1] != 0xDA:
        length = int.from_bytes(jpeg[i + 2:i + 4], "big")
        if jpeg[i + 1] != 0xC4:
            out += jpeg[i:i + 2 + length]
        i += 2 + length
    out += jpeg[i:]
    return bytes(out)


def pattern(sequence: int, length: int, pixelformat: Union[int, str] = "YUYV") -> bytes:
    """The bytes the fake writes into a buffer for frame `sequence` (README: "The pattern").

    Byte i is (i % 251 + sequence) mod 256; the first 16 bytes are then replaced by the header
    b"FV4L", sequence, ~sequence and the fourcc, each as 32-bit little-endian.
    """
    if isinstance(pixelformat, str):
        pixelformat = fourcc(pixelformat)
    seq = sequence & 0xFFFFFFFF
    period = bytes((j + seq) & 0xFF for j in range(PATTERN_PERIOD))
    body = bytearray((period * (length // PATTERN_PERIOD + 1))[:length])
    header = (b"FV4L" + seq.to_bytes(4, "little") + (~seq & 0xFFFFFFFF).to_bytes(4, "little")
              + (pixelformat & 0xFFFFFFFF).to_bytes(4, "little"))
    n = min(length, PATTERN_HEADER)
    body[:n] = header[:n]
    return bytes(body)


class Frame(ctypes.Structure):
    """struct fake_v4l2_frame."""

    _fields_ = [
        ("bytesused", ctypes.c_int64),
        ("short_by", ctypes.c_uint32),
        ("flags", ctypes.c_uint32),
        ("has_timestamp", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("tv_sec", ctypes.c_int64),
        ("tv_usec", ctypes.c_int64),
        ("report_index", ctypes.c_int64),
        ("data", ctypes.c_void_p),
        ("data_len", ctypes.c_size_t),
    ]


_NodeName = Union[str, bytes]
_Fraction = Tuple[int, int]


class Control(ctypes.Structure):
    """fake_v4l2_control."""

    _fields_ = [
        ("id", ctypes.c_uint32), ("type", ctypes.c_uint32), ("name", ctypes.c_char_p),
        ("minimum", ctypes.c_int64), ("maximum", ctypes.c_int64), ("step", ctypes.c_uint64),
        ("default_value", ctypes.c_int64), ("flags", ctypes.c_uint32), ("elems", ctypes.c_uint32),
        ("master_id", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
        ("master_manual", ctypes.c_int64), ("inactive_error", ctypes.c_int32),
        ("busy_error", ctypes.c_int32), ("out_of_range_error", ctypes.c_int32),
        ("reserved2", ctypes.c_int32),
    ]


# V4L2_CTRL_TYPE_* and the ids of the camera preset (fake_v4l2_add_camera_controls).
CTRL_TYPES = {"integer": 1, "boolean": 2, "menu": 3, "button": 4, "integer64": 5,
              "ctrl_class": 6, "string": 7, "bitmask": 8, "integer_menu": 9, "u8": 0x100,
              "u16": 0x101, "u32": 0x102}
CTRL_FLAG_READ_ONLY, CTRL_FLAG_VOLATILE, CTRL_FLAG_DISABLED = 0x4, 0x80, 0x1


def _name(node: Optional[_NodeName]) -> Optional[bytes]:
    if node is None:
        return None
    return node.encode() if isinstance(node, str) else bytes(node)


def _code(value: Union[int, str]) -> int:
    return fourcc(value) if isinstance(value, str) else int(value)


def _index(names: Sequence[str], what: Union[int, str], kind: str) -> int:
    if isinstance(what, int):
        return what
    try:
        return names.index(what.lower())
    except ValueError:
        raise ValueError(f"unknown {kind} {what!r}; one of {', '.join(names)}") from None


def _find_library(path: Optional[str]) -> ctypes.CDLL:
    if path is None:
        loaded = ctypes.CDLL(None)
        if hasattr(loaded, "fake_v4l2_reset"):
            return loaded
        path = os.environ.get("KORVEX_FAKE_LIB")
    if not path:
        raise RuntimeError(
            "libfake_v4l2.so is not loaded: run under LD_PRELOAD=<build>/libfake_v4l2.so "
            "(and/or set KORVEX_FAKE_LIB to its path)")
    return ctypes.CDLL(path)


class FakeV4L2:
    """The fake kernel's controls. All instances share the one fake of the process."""

    def __init__(self, path: Optional[str] = None, require_preloaded: bool = True):
        self._lib = lib = _find_library(path)
        i, u32, i64, s, p = ctypes.c_int, ctypes.c_uint32, ctypes.c_int64, ctypes.c_char_p, ctypes.c_void_p
        sig = {
            "fake_v4l2_reset": (None, []),
            "fake_v4l2_preloaded": (i, []),
            "fake_v4l2_dev_dir": (s, []),
            "fake_v4l2_sysfs_dir": (s, []),
            "fake_v4l2_add_node": (i, [s]),
            "fake_v4l2_add_entry": (i, [s, ctypes.c_ubyte]),
            "fake_v4l2_set_card": (i, [s, p, ctypes.c_size_t]),
            "fake_v4l2_set_caps": (i, [s, u32, u32]),
            "fake_v4l2_set_bus_info": (i, [s, s, s]),
            "fake_v4l2_set_usb": (i, [s, ctypes.c_uint16, ctypes.c_uint16, s, s, u32]),
            "fake_v4l2_fail": (i, [s, i, u32, i]),
            "fake_v4l2_hold": (i, [s, i, u32]),
            "fake_v4l2_wait_held": (i, [s, i]),
            "fake_v4l2_held": (i, [s]),
            "fake_v4l2_let_go": (i, [s]),
            "fake_v4l2_control_init": (None, [ctypes.POINTER(Control)]),
            "fake_v4l2_add_control": (i, [s, ctypes.POINTER(Control)]),
            "fake_v4l2_add_menu_entry": (i, [s, u32, u32, s, i64]),
            "fake_v4l2_add_camera_controls": (i, [s]),
            "fake_v4l2_control_value": (i, [s, u32, ctypes.POINTER(i64)]),
            "fake_v4l2_control_string": (i, [s, u32, p, ctypes.c_size_t]),
            "fake_v4l2_set_control_value": (i, [s, u32, i64]),
            "fake_v4l2_clear_failures": (i, [s]),
            "fake_v4l2_enum_fail": (i, [s, i, u32, u32, u32, u32, i]),
            "fake_v4l2_set_fmt_mode": (i, [s, i]),
            "fake_v4l2_set_parm_mode": (i, [s, i, i]),
            "fake_v4l2_set_formats": (i, [s, ctypes.POINTER(u32), ctypes.c_size_t]),
            "fake_v4l2_clear_tables": (i, [s]),
            "fake_v4l2_add_size": (i, [s, u32, u32] + [u32] * 6),
            "fake_v4l2_add_interval": (i, [s, u32, u32, u32, u32] + [u32] * 6),
            "fake_v4l2_set_reqbufs_grant": (i, [s, u32]),
            "fake_v4l2_set_buffer_extra": (i, [s, i64]),
            "fake_v4l2_set_row_padding": (i, [s, u32]),
            "fake_v4l2_set_field": (i, [s, u32]),
            "fake_v4l2_set_data_offset": (i, [s, u32]),
            "fake_v4l2_set_plane_answer": (i, [s, u32, i64, i64]),
            "fake_v4l2_set_plane_counts": (i, [s, u32, u32]),
            "fake_v4l2_fail_thread_start": (i, [u32, i]),
            "fake_v4l2_add_meta_node": (i, [s, s]),
            "fake_v4l2_set_meta_payloads": (i, [s, ctypes.POINTER(p),
                                                ctypes.POINTER(ctypes.c_size_t), ctypes.c_size_t]),
            "fake_v4l2_set_meta_rule": (i, [s, u32, ctypes.c_int32]),
            "fake_v4l2_frame_init": (None, [ctypes.POINTER(Frame)]),
            "fake_v4l2_set_frame": (i, [s, ctypes.POINTER(Frame)]),
            "fake_v4l2_set_payloads": (i, [s, ctypes.POINTER(p), ctypes.POINTER(ctypes.c_size_t),
                                           ctypes.c_size_t]),
            "fake_v4l2_set_rate": (i, [s, ctypes.c_double]),
            "fake_v4l2_fill": (i, [s, ctypes.POINTER(Frame)]),
            "fake_v4l2_set_sequence": (i, [s, u32]),
            "fake_v4l2_stream_error": (i, [s]),
            "fake_v4l2_unplug": (i, [s, i]),
            "fake_v4l2_replug": (i, [s]),
            "fake_v4l2_state": (i64, [s, i]),
            "fake_v4l2_calls": (i64, [s, i]),
            "fake_v4l2_log": (ctypes.c_size_t, [p, ctypes.c_size_t]),
            "fake_v4l2_pattern_fill": (None, [p, ctypes.c_size_t, u32, u32]),
            "fake_v4l2_pattern_check": (i64, [p, ctypes.c_size_t, ctypes.POINTER(u32)]),
        }
        for fname, (res, args) in sig.items():
            fn = getattr(lib, fname)
            fn.restype = res
            fn.argtypes = args
        if require_preloaded and not lib.fake_v4l2_preloaded():
            raise RuntimeError(
                "libfake_v4l2.so is loaded but does not interpose libc's calls: it must be "
                "in LD_PRELOAD of this interpreter")

    # ---- helpers ------------------------------------------------------------------------

    @staticmethod
    def _check(result: int, what: str) -> int:
        if result < 0:
            raise OSError(-result, f"{what}: {os.strerror(-result)}")
        return result

    def _frame(self, bytesused=None, short_by=0, flags=0, timestamp=None, report_index=None,
               data=None) -> Tuple[Frame, Optional[ctypes.Array]]:
        f = Frame()
        self._lib.fake_v4l2_frame_init(ctypes.byref(f))
        if bytesused is not None:
            f.bytesused = bytesused
        f.short_by = short_by
        f.flags = flags
        if timestamp is not None:
            f.has_timestamp = 1
            f.tv_sec, f.tv_usec = timestamp
        if report_index is not None:
            f.report_index = report_index
        keep = None
        if data is not None:
            raw = bytes(data)
            keep = ctypes.create_string_buffer(raw, len(raw))
            f.data = ctypes.cast(keep, ctypes.c_void_p)
            f.data_len = len(raw)
        return f, keep

    # ---- lifetime and folders ----------------------------------------------------------

    def reset(self) -> None:
        """Forget every node, entry, rule, counter and the log; new temporary folders."""
        self._lib.fake_v4l2_reset()

    @property
    def preloaded(self) -> bool:
        return bool(self._lib.fake_v4l2_preloaded())

    @property
    def dev_dir(self) -> str:
        """The real folder standing for /dev (inotify watches on /dev go there)."""
        return os.fsdecode(self._lib.fake_v4l2_dev_dir())

    @property
    def sysfs_dir(self) -> str:
        """The real folder standing for /sys/class/video4linux (written only by set_usb)."""
        return os.fsdecode(self._lib.fake_v4l2_sysfs_dir())

    # ---- what /dev holds ---------------------------------------------------------------

    def add_node(self, name: str, *, card: Union[bytes, str, None] = None,
                 device_caps: Optional[int] = None, capabilities: Optional[int] = None) -> str:
        """Append a video node with vivid-like defaults; returns its name."""
        self._check(self._lib.fake_v4l2_add_node(_name(name)), f"add_node {name}")
        if card is not None:
            self.set_card(name, card)
        if device_caps is not None:
            self.set_caps(name, device_caps, capabilities)
        return name

    def add_entry(self, name: str, d_type: int = DT_CHR) -> None:
        """Append a listed name that is not a fake node (opening it reaches the real /dev)."""
        self._check(self._lib.fake_v4l2_add_entry(_name(name), d_type), f"add_entry {name}")

    def set_card(self, node: _NodeName, card: Union[bytes, str]) -> None:
        raw = card.encode() if isinstance(card, str) else bytes(card)
        self._check(self._lib.fake_v4l2_set_card(_name(node), raw, len(raw)), "set_card")

    def set_caps(self, node: _NodeName, device_caps: int, capabilities: Optional[int] = None) -> None:
        """capabilities defaults to device_caps | V4L2_CAP_DEVICE_CAPS."""
        if capabilities is None:
            capabilities = device_caps | 0x80000000
        self._check(self._lib.fake_v4l2_set_caps(_name(node), capabilities, device_caps), "set_caps")

    # ---- failures ----------------------------------------------------------------------

    def set_bus_info(self, node: _NodeName, driver: Optional[str] = None,
                     bus_info: Optional[str] = None) -> None:
        """What QUERYCAP reports as driver and bus_info (None: unchanged)."""
        def enc(v):
            return None if v is None else v.encode()
        self._check(self._lib.fake_v4l2_set_bus_info(_name(node), enc(driver), enc(bus_info)),
                    "set_bus_info")

    def set_usb(self, node: _NodeName, vendor_id: int, product_id: int, serial: Optional[str],
                port: str = "1", interface: int = 0) -> None:
        """A USB camera's identity in QUERYCAP, sysfs and /dev/v4l (README: Identity)."""
        self._check(self._lib.fake_v4l2_set_usb(
            _name(node), vendor_id, product_id, None if serial is None else serial.encode(),
            port.encode(), interface), "set_usb")

    # ---- controls ----------------------------------------------------------------------

    def add_control(self, node: _NodeName, id: int, type: Union[str, int], name: str, *,
                    minimum: int = 0, maximum: int = 0, step: int = 1, default: int = 0,
                    flags: int = 0, elems: int = 1, master: int = 0, manual: int = 0,
                    inactive_error: int = 0, busy_error: int = 0,
                    out_of_range_error: int = 0) -> None:
        c = Control()
        self._lib.fake_v4l2_control_init(ctypes.byref(c))
        c.id, c.name = id, name.encode()
        c.type = CTRL_TYPES[type] if isinstance(type, str) else type
        c.minimum, c.maximum, c.step, c.default_value = minimum, maximum, step, default
        c.flags, c.elems, c.master_id, c.master_manual = flags, elems, master, manual
        c.inactive_error, c.busy_error = inactive_error, busy_error
        c.out_of_range_error = out_of_range_error
        self._check(self._lib.fake_v4l2_add_control(_name(node), ctypes.byref(c)), "add_control")

    def add_menu_entry(self, node: _NodeName, id: int, index: int,
                       entry: Union[str, int]) -> None:
        """A menu's entry (str) or an integer menu's (int)."""
        name, value = (entry.encode(), 0) if isinstance(entry, str) else (None, entry)
        self._check(self._lib.fake_v4l2_add_menu_entry(_name(node), id, index, name, value),
                    "add_menu_entry")

    def add_camera_controls(self, node: _NodeName) -> None:
        """The preset of README ("Controls")."""
        self._check(self._lib.fake_v4l2_add_camera_controls(_name(node)), "add_camera_controls")

    def control_value(self, node: _NodeName, id: int) -> Union[int, str]:
        """What the camera holds now (a button: how often it was pressed; a string: str)."""
        v = ctypes.c_int64()
        r = self._lib.fake_v4l2_control_value(_name(node), id, ctypes.byref(v))
        if r == -_errno.EINVAL:
            buf = ctypes.create_string_buffer(4097)
            self._check(self._lib.fake_v4l2_control_string(_name(node), id, buf, len(buf)),
                        "control_string")
            return buf.value.decode()
        self._check(r, "control_value")
        return v.value

    def set_control_value(self, node: _NodeName, id: int, value: int) -> None:
        """The camera changes the control itself (unchecked)."""
        self._check(self._lib.fake_v4l2_set_control_value(_name(node), id, value),
                    "set_control_value")

    def fail(self, node: _NodeName, call: Union[str, int], nth: int = 1, error: int = _errno.EIO) -> None:
        """The nth call of that kind from now fails with `error`; nth=0: every call."""
        c = _index(CALLS, call, "call")
        self._check(self._lib.fake_v4l2_fail(_name(node), c, nth, error), f"fail {call}")

    def hold(self, node: _NodeName, call: Union[str, int], timeout: float) -> None:
        """The next ioctl of that kind on the node waits in the fake, for `timeout` seconds or
        until let_go()."""
        c = _index(CALLS, call, "call")
        self._check(self._lib.fake_v4l2_hold(_name(node), c, int(timeout * 1000)), f"hold {call}")

    def held(self, node: _NodeName) -> bool:
        """Whether a caller is held now."""
        return bool(self._check(self._lib.fake_v4l2_held(_name(node)), "held"))

    def wait_held(self, node: _NodeName, timeout: float) -> bool:
        """Whether a caller came to be held within `timeout` seconds."""
        return bool(self._check(self._lib.fake_v4l2_wait_held(_name(node), int(timeout * 1000)),
                                "wait_held"))

    def let_go(self, node: _NodeName) -> bool:
        """Releases the held caller; whether there was one."""
        return bool(self._check(self._lib.fake_v4l2_let_go(_name(node)), "let_go"))

    def clear_failures(self, node: _NodeName) -> None:
        self._check(self._lib.fake_v4l2_clear_failures(_name(node)), "clear_failures")

    def enum_fail(self, node: _NodeName, call: str, index: int, error: int = _errno.EIO,
                  pixelformat: Union[int, str] = 0, width: int = 0, height: int = 0) -> None:
        """ENUM_FRAMESIZES/ENUM_FRAMEINTERVALS at `index` fails (0 format/size: any)."""
        c = _index(CALLS, call, "call")
        self._check(self._lib.fake_v4l2_enum_fail(_name(node), c, _code(pixelformat), width,
                                                  height, index, error), "enum_fail")

    # ---- formats -----------------------------------------------------------------------

    def set_fmt_mode(self, node: _NodeName, mode: int) -> None:
        self._check(self._lib.fake_v4l2_set_fmt_mode(_name(node), mode), "set_fmt_mode")

    def set_parm_mode(self, node: _NodeName, mode: int, zero_rate_error: int = 0) -> None:
        self._check(self._lib.fake_v4l2_set_parm_mode(_name(node), mode, zero_rate_error),
                    "set_parm_mode")

    def set_formats(self, node: _NodeName, formats: Iterable[Union[int, str]]) -> None:
        codes = [_code(f) for f in formats]
        arr = (ctypes.c_uint32 * max(1, len(codes)))(*codes)
        self._check(self._lib.fake_v4l2_set_formats(_name(node), arr, len(codes)), "set_formats")

    def clear_tables(self, node: _NodeName) -> None:
        self._check(self._lib.fake_v4l2_clear_tables(_name(node)), "clear_tables")

    def add_size(self, node: _NodeName, pixelformat: Union[int, str], width: int, height: int) -> None:
        self._check(self._lib.fake_v4l2_add_size(_name(node), _code(pixelformat), DISCRETE,
                                                 width, height, 0, 0, 0, 0), "add_size")

    def add_size_range(self, node: _NodeName, pixelformat: Union[int, str], kind: int,
                       min_width: int, max_width: int, step_width: int,
                       min_height: int, max_height: int, step_height: int) -> None:
        self._check(self._lib.fake_v4l2_add_size(_name(node), _code(pixelformat), kind, min_width,
                                                 max_width, step_width, min_height, max_height,
                                                 step_height), "add_size_range")

    def add_interval(self, node: _NodeName, pixelformat: Union[int, str], width: int, height: int,
                     num: int, den: int) -> None:
        self._check(self._lib.fake_v4l2_add_interval(_name(node), _code(pixelformat), width,
                                                     height, DISCRETE, num, den, 0, 0, 0, 0),
                    "add_interval")

    def add_interval_range(self, node: _NodeName, pixelformat: Union[int, str], width: int,
                           height: int, kind: int, minimum: _Fraction, maximum: _Fraction,
                           step: _Fraction = (1, 1)) -> None:
        self._check(self._lib.fake_v4l2_add_interval(_name(node), _code(pixelformat), width,
                                                     height, kind, *minimum, *maximum, *step),
                    "add_interval_range")

    # ---- buffers and streaming ---------------------------------------------------------

    def set_reqbufs_grant(self, node: _NodeName, grant: int) -> None:
        """0: vb2's rule (2..32); else REQBUFS grants exactly `grant`."""
        self._check(self._lib.fake_v4l2_set_reqbufs_grant(_name(node), grant), "set_reqbufs_grant")

    def set_buffer_extra(self, node: _NodeName, delta: int) -> None:
        self._check(self._lib.fake_v4l2_set_buffer_extra(_name(node), delta), "set_buffer_extra")

    def set_row_padding(self, node: _NodeName, pad: int) -> None:
        """From the next S_FMT every row of every plane carries `pad` bytes after its image
        bytes (bytesperline and sizeimage grow with it); the pattern stays in the rows."""
        self._check(self._lib.fake_v4l2_set_row_padding(_name(node), pad), "set_row_padding")

    def set_data_offset(self, node: _NodeName, offset: int) -> None:
        """Multi-planar nodes: from the next REQBUFS every plane's image starts `offset` bytes into
        its buffer, reported as the plane's data_offset."""
        self._check(self._lib.fake_v4l2_set_data_offset(_name(node), offset), "set_data_offset")

    def set_plane_answer(self, node: _NodeName, plane: int, bytesused: int = -1,
                         data_offset: int = -1) -> None:
        """DQBUF reports that plane with this bytesused and data_offset (-1: as filled)."""
        self._check(self._lib.fake_v4l2_set_plane_answer(_name(node), plane, bytesused,
                                                         data_offset), "set_plane_answer")

    def set_plane_counts(self, node: _NodeName, fmt_planes: int = 0, dqbuf_planes: int = 0) -> None:
        """The plane count S_FMT answers and DQBUF reports (0: the format's own)."""
        self._check(self._lib.fake_v4l2_set_plane_counts(_name(node), fmt_planes, dqbuf_planes),
                    "set_plane_counts")

    def set_field(self, node: _NodeName, field: int) -> None:
        """From the next S_FMT the format's field order (FIELD_NONE, FIELD_ALTERNATE, ...)."""
        self._check(self._lib.fake_v4l2_set_field(_name(node), field), "set_field")

    def fail_thread_start(self, nth: int = 1, error: int = _errno.EAGAIN) -> None:
        """The nth pthread_create of the process from now fails with `error`; error 0 clears."""
        self._check(self._lib.fake_v4l2_fail_thread_start(nth, error), "fail_thread_start")

    def set_frame(self, node: _NodeName, **frame) -> None:
        """How frames look from now on; no arguments restores the defaults.

        Keywords: bytesused (int, None = full image), short_by, flags (e.g. BUF_FLAG_ERROR),
        timestamp ((sec, usec), None = CLOCK_MONOTONIC now), report_index (None = true index),
        data (bytes instead of the pattern).
        """
        if not frame:
            self._check(self._lib.fake_v4l2_set_frame(_name(node), None), "set_frame")
            return
        f, keep = self._frame(**frame)
        self._check(self._lib.fake_v4l2_set_frame(_name(node), ctypes.byref(f)), "set_frame")
        del keep

    def set_rate(self, node: _NodeName, fps: float) -> None:
        """Driver thread rate: 0 off, < 0 the negotiated timeperframe."""
        self._check(self._lib.fake_v4l2_set_rate(_name(node), float(fps)), "set_rate")

    def set_payloads(self, node: _NodeName, payloads: Iterable[bytes]) -> None:
        """Frames filled with the node's setting take these bytes in turn from now on, each with
        bytesused its own length (a compressed stream's varying frames); [] ends that."""
        raw = [bytes(b) for b in payloads]
        bufs = [ctypes.create_string_buffer(b, len(b)) for b in raw]
        n = max(1, len(raw))
        ptrs = (ctypes.c_void_p * n)(*[ctypes.cast(b, ctypes.c_void_p) for b in bufs])
        lens = (ctypes.c_size_t * n)(*[len(b) for b in raw])
        self._check(self._lib.fake_v4l2_set_payloads(_name(node), ptrs, lens, len(raw)),
                    "set_payloads")

    def add_meta_node(self, name: _NodeName, video: _NodeName) -> None:
        """A metadata capture node beside `video` (which has a USB identity), as uvcvideo's
        (fake_v4l2.h: Metadata capture nodes)."""
        self._check(self._lib.fake_v4l2_add_meta_node(_name(name), _name(video)),
                    "add_meta_node")

    def set_meta_payloads(self, node: _NodeName, payloads: Iterable[bytes]) -> None:
        """The next metadata buffers take these bytes, one each, instead of the clock's record."""
        raw = [bytes(b) for b in payloads]
        bufs = [ctypes.create_string_buffer(b, len(b)) for b in raw]
        n = max(1, len(raw))
        ptrs = (ctypes.c_void_p * n)(*[ctypes.cast(b, ctypes.c_void_p) for b in bufs])
        lens = (ctypes.c_size_t * n)(*[len(b) for b in raw])
        self._check(self._lib.fake_v4l2_set_meta_payloads(_name(node), ptrs, lens, len(raw)),
                    "set_meta_payloads")

    def set_meta_rule(self, node: _NodeName, skip: int = 0, skew: int = 0) -> None:
        """The next `skip` frames get no metadata buffer; metadata sequence numbers are the
        frame's plus `skew`."""
        self._check(self._lib.fake_v4l2_set_meta_rule(_name(node), skip, skew), "set_meta_rule")

    def fill(self, node: _NodeName, **frame) -> bool:
        """Fill the oldest queued buffer now. False when none is queued (EAGAIN); raises for
        a node not streaming (EINVAL), unplugged (ENODEV) or unknown (ENOENT). Keywords as
        set_frame; none means the node's setting."""
        if frame:
            f, keep = self._frame(**frame)
            r = self._lib.fake_v4l2_fill(_name(node), ctypes.byref(f))
            del keep
        else:
            r = self._lib.fake_v4l2_fill(_name(node), None)
        if r == -_errno.EAGAIN:
            return False
        self._check(r, "fill")
        return True

    def set_sequence(self, node: _NodeName, sequence: int) -> None:
        """The next frame of the streaming node gets this sequence number (mod 2**32); those
        after it count on from there."""
        self._check(self._lib.fake_v4l2_set_sequence(_name(node), sequence & 0xFFFFFFFF),
                    "set_sequence")

    def stream_error(self, node: _NodeName) -> None:
        """vb2's queue error, as vivid's inject_fatal_streaming_error: DQBUF and QBUF answer EIO
        until STREAMOFF."""
        self._check(self._lib.fake_v4l2_stream_error(_name(node)), "stream_error")

    # ---- hot-plug ----------------------------------------------------------------------

    def unplug(self, node: _NodeName, drain: bool = False, error_queued: bool = False,
               keep_node: bool = False) -> None:
        """vivid's unbind by default; drain / error_queued: uvcvideo's other orders;
        keep_node: vivid's Disconnect control (node stays listed, opens fail ENODEV until its
        last descriptor closes, when it comes back by itself)."""
        flags = ((_UNPLUG_DRAIN if drain else 0) | (_UNPLUG_ERROR_QUEUED if error_queued else 0)
                 | (_UNPLUG_KEEP_NODE if keep_node else 0))
        self._check(self._lib.fake_v4l2_unplug(_name(node), flags), "unplug")

    def replug(self, node: _NodeName) -> None:
        self._check(self._lib.fake_v4l2_replug(_name(node)), "replug")

    # ---- observation -------------------------------------------------------------------

    def state(self, node: Optional[_NodeName], what: Union[str, int]) -> int:
        w = _index(STATES, what, "state")
        return self._check(self._lib.fake_v4l2_state(_name(node), w), f"state {what}")

    def stats(self, node: Optional[_NodeName] = None) -> dict:
        """Every state value of the node (None: summed over nodes), plus the global ones."""
        return {name: self.state(None if name in _GLOBAL_STATES else node, name)
                for name in STATES}

    def calls(self, node: Optional[_NodeName], call: Union[str, int]) -> int:
        c = _index(CALLS, call, "call")
        return self._check(self._lib.fake_v4l2_calls(_name(node), c), f"calls {call}")

    def log(self) -> str:
        size = self._lib.fake_v4l2_log(None, 0)
        buf = ctypes.create_string_buffer(size + 1)
        self._lib.fake_v4l2_log(buf, size + 1)
        return buf.value.decode("utf-8", "replace")

    # ---- the pattern -------------------------------------------------------------------

    def check_pattern(self, data) -> Tuple[Optional[int], Optional[int]]:
        """(sequence from the header or None, offset of the first wrong byte or None)."""
        raw = bytes(data)
        buf = ctypes.create_string_buffer(raw, len(raw))
        seq = ctypes.c_uint32(0)
        r = self._lib.fake_v4l2_pattern_check(buf, len(raw), ctypes.byref(seq))
        header_ok = len(raw) >= PATTERN_HEADER and r not in (0, 4)
        return (seq.value if header_ok else None), (None if r == -1 else r)
