#!/usr/bin/env python3
"""Sends the gadget camera odd and ordinary UVC class requests from the host side, and checks every
one is answered the way a well-behaved camera answers: with data, or with a STALL and the matching
request error code, and never by silence (a silent device costs uvcvideo a 5 s time-out per request).

    python3 vm/uvc/lab/check_requests.py          # in the VM, as root, after vm/uvc/gadget-up

It unbinds uvcvideo from the camera (usbfs cannot claim an interface a driver holds), sends the
table below through /dev/bus/usb, binds uvcvideo again and waits for its capture node, and checks
the responder is still running. Prints one line per case; exits 1 if any case fails.
"""
import ctypes
import errno
import fcntl
import os
import struct
import sys
import time

VC, VS = 0, 1            # interface numbers of gadget-up's one-function configuration
CT, PU = 1, 2            # f_uvc's default camera terminal and processing unit IDs
SET_CUR, GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_LEN, GET_INFO, GET_DEF = (
    0x01, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87)
OUT, IN = 0x21, 0xA1     # class request to an interface, host-to-device / device-to-host
PROBE, COMMIT = 1, 2
CTRL_SIZE = 34           # probe/commit length for bcdUVC 1.10
TIMEOUT_MS = 2000


class CtrlTransfer(ctypes.Structure):
    _fields_ = [("bRequestType", ctypes.c_uint8), ("bRequest", ctypes.c_uint8),
                ("wValue", ctypes.c_uint16), ("wIndex", ctypes.c_uint16),
                ("wLength", ctypes.c_uint16), ("timeout", ctypes.c_uint32),
                ("data", ctypes.c_void_p)]


def _iowr(kind, nr, size):
    return (3 << 30) | (size << 16) | (ord(kind) << 8) | nr


USBDEVFS_CONTROL = _iowr("U", 0, ctypes.sizeof(CtrlTransfer))


class Device:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR)

    def close(self):
        os.close(self.fd)

    def control(self, rtype, req, value, index, length, data=b""):
        """Returns the bytes the device sent (IN) or b"" (OUT); raises OSError (EPIPE = STALL)."""
        buf = ctypes.create_string_buffer(bytes(data).ljust(max(length, 1), b"\0"))
        xfer = CtrlTransfer(rtype, req, value, index, length, TIMEOUT_MS,
                            ctypes.cast(buf, ctypes.c_void_p))
        n = fcntl.ioctl(self.fd, USBDEVFS_CONTROL, xfer)
        return buf.raw[:n] if rtype & 0x80 else b""

    def error_code(self):
        return self.control(IN, GET_CUR, 0x0200, VC, 1)[0]


def probe_block(fmt, frame, interval, size=CTRL_SIZE):
    return struct.pack("<HBBI", 1, fmt, frame, interval).ljust(size, b"\0")


def parse_probe(b):
    _hint, fmt, frame, interval = struct.unpack_from("<HBBI", b)
    max_frame, max_payload = struct.unpack_from("<II", b, 18)
    return fmt, frame, interval, max_frame, max_payload


def le16(v):
    return struct.pack("<h", v)


def le32(v):
    return struct.pack("<I", v)


# Each case: (name, steps). A step is (rtype, req, selector, intf, entity, wLength, data, expect),
# or ("raw", rtype, req, wValue, wIndex, wLength, expect) for a malformed wValue/wIndex:
#   expect = bytes          the answer must be exactly these bytes
#   expect = int            the answer must be this many bytes
#   expect = ("stall", c)   a STALL, and the error code control then reads c (None: not checked)
#   expect = callable(ans)  returns None when the answer is right, else what is wrong
def probe_is(fmt, frame, interval, max_frame):
    def check(ans):
        got = parse_probe(ans)
        if len(ans) != CTRL_SIZE or got[:4] != (fmt, frame, interval, max_frame) or not 0 < got[4] <= 3072:
            return f"probe reads {got} ({len(ans)} bytes), wanted {(fmt, frame, interval, max_frame)}"
        return None
    return check


CASES = [
    ("probe GET_CUR is a whole, sane block",
     [(IN, GET_CUR, PROBE, VS, 0, CTRL_SIZE, b"", lambda a: None if len(a) == CTRL_SIZE and
       # YUYV and NV12 have frames 1-2, MJPEG (format 3) frames 1-3
       1 <= a[2] <= 3 and 1 <= a[3] <= (3 if a[2] == 3 else 2) and 0 < parse_probe(a)[4] <= 3072
       else f"bad block {a.hex()}")]),
    ("probe GET_CUR with a longer wLength gets the block, short",
     [(IN, GET_CUR, PROBE, VS, 0, 60, b"", CTRL_SIZE)]),
    ("probe GET_LEN and GET_INFO",
     [(IN, GET_LEN, PROBE, VS, 0, 2, b"", le16(CTRL_SIZE)),
      (IN, GET_INFO, PROBE, VS, 0, 1, b"", b"\x03")]),
    ("probe SET_CUR of NV12 720p at 10 fps reads back as such",
     [(OUT, SET_CUR, PROBE, VS, 0, CTRL_SIZE, probe_block(2, 2, 1000000), b""),
      (IN, GET_CUR, PROBE, VS, 0, CTRL_SIZE, b"", probe_is(2, 2, 1000000, 1280 * 720 * 3 // 2))]),
    ("probe SET_CUR of MJPEG 1080p at 15 fps reads back as such, its buffer w*h",
     [(OUT, SET_CUR, PROBE, VS, 0, CTRL_SIZE, probe_block(3, 3, 666666), b""),
      (IN, GET_CUR, PROBE, VS, 0, CTRL_SIZE, b"", probe_is(3, 3, 666666, 1920 * 1080))]),
    ("probe SET_CUR of a format that does not exist falls back to the default",
     [(OUT, SET_CUR, PROBE, VS, 0, CTRL_SIZE, probe_block(9, 9, 333333), b""),
      (IN, GET_CUR, PROBE, VS, 0, CTRL_SIZE, b"", probe_is(1, 1, 333333, 640 * 480 * 2))]),
    ("probe SET_CUR of an unlisted interval rounds to the nearest listed one",
     [(OUT, SET_CUR, PROBE, VS, 0, CTRL_SIZE, probe_block(1, 2, 800000), b""),
      (IN, GET_CUR, PROBE, VS, 0, CTRL_SIZE, b"", probe_is(1, 2, 666666, 1280 * 720 * 2))]),
    ("probe GET_MIN/GET_MAX span the frame's intervals",
     [(IN, GET_MIN, PROBE, VS, 0, CTRL_SIZE, b"", probe_is(1, 2, 333333, 1280 * 720 * 2)),
      (IN, GET_MAX, PROBE, VS, 0, CTRL_SIZE, b"", probe_is(1, 2, 1000000, 1280 * 720 * 2))]),
    ("commit has no range: GET_MIN stalls with 'invalid request'",
     [(IN, GET_MIN, COMMIT, VS, 0, CTRL_SIZE, b"", ("stall", 7))]),
    ("a short probe SET_CUR stalls before its data stage",
     [(OUT, SET_CUR, PROBE, VS, 0, 3, b"\x01\x00\x01", ("stall", 7))]),
    ("an unknown streaming control stalls with 'invalid control'",
     [(IN, GET_CUR, 0x0A, VS, 0, 1, b"", ("stall", 6))]),
    ("an entity on the streaming interface stalls with 'invalid unit'",
     [(IN, GET_CUR, PROBE, VS, 3, CTRL_SIZE, b"", ("stall", 5))]),
    ("an unknown unit stalls with 'invalid unit'",
     [(IN, GET_CUR, 0x02, VC, 9, 2, b"", ("stall", 5))]),
    ("the error code control reads 0 after a request that succeeded",
     [(IN, GET_INFO, 0x02, VC, PU, 1, b"", b"\x03"),
      (IN, GET_CUR, 0x02, VC, 0, 1, b"", b"\x00")]),
    ("brightness answers its range",
     [(IN, GET_MIN, 0x02, VC, PU, 2, b"", le16(0)), (IN, GET_MAX, 0x02, VC, PU, 2, b"", le16(255)),
      (IN, GET_RES, 0x02, VC, PU, 2, b"", le16(1)), (IN, GET_DEF, 0x02, VC, PU, 2, b"", le16(128)),
      (IN, GET_LEN, 0x02, VC, PU, 2, b"", le16(2))]),
    ("brightness keeps a value in range and clamps one outside it",
     [(OUT, SET_CUR, 0x02, VC, PU, 2, le16(77), b""), (IN, GET_CUR, 0x02, VC, PU, 2, b"", le16(77)),
      (OUT, SET_CUR, 0x02, VC, PU, 2, le16(300), b""), (IN, GET_CUR, 0x02, VC, PU, 2, b"", le16(255)),
      (OUT, SET_CUR, 0x02, VC, PU, 2, le16(-5), b""), (IN, GET_CUR, 0x02, VC, PU, 2, b"", le16(0))]),
    ("brightness read with a 1-byte wLength gets 1 byte",
     [(IN, GET_CUR, 0x02, VC, PU, 1, b"", 1)]),
    ("brightness SET_CUR of 1 byte stalls",
     [(OUT, SET_CUR, 0x02, VC, PU, 1, b"\x10", ("stall", 7))]),
    ("backlight compensation (not offered) stalls with 'invalid control'",
     [(IN, GET_CUR, 0x01, VC, PU, 2, b"", ("stall", 6))]),
    # Expects auto exposure (the default): run on a fresh gadget.
    ("exposure time: 4 bytes, its range, refused ('wrong state') while exposure is automatic",
     [(IN, GET_LEN, 0x04, VC, CT, 2, b"", le16(4)), (IN, GET_MIN, 0x04, VC, CT, 4, b"", le32(3)),
      (IN, GET_MAX, 0x04, VC, CT, 4, b"", le32(2047)),
      (OUT, SET_CUR, 0x04, VC, CT, 4, le32(500), ("stall", 2)),
      (OUT, SET_CUR, 0x02, VC, CT, 1, b"\x01", b""),
      (OUT, SET_CUR, 0x04, VC, CT, 4, le32(500), b""), (IN, GET_CUR, 0x04, VC, CT, 4, b"", le32(500)),
      (OUT, SET_CUR, 0x02, VC, CT, 1, b"\x02", b"")]),
    ("focus keeps its step and range: 123 is kept as 120, 999 as 250",
     [(IN, GET_RES, 0x06, VC, CT, 2, b"", le16(5)),
      (OUT, SET_CUR, 0x06, VC, CT, 2, le16(123), b""), (IN, GET_CUR, 0x06, VC, CT, 2, b"", le16(120)),
      (OUT, SET_CUR, 0x06, VC, CT, 2, le16(999), b""), (IN, GET_CUR, 0x06, VC, CT, 2, b"", le16(250))]),
    ("power-line frequency is one byte, 0 to 2",
     [(IN, GET_LEN, 0x05, VC, PU, 2, b"", le16(1)), (IN, GET_MAX, 0x05, VC, PU, 1, b"", b"\x02"),
      (OUT, SET_CUR, 0x05, VC, PU, 1, b"\x07", b""), (IN, GET_CUR, 0x05, VC, PU, 1, b"", b"\x02")]),
    ("auto-exposure mode: modes, no MIN, a supported mode kept, an unsupported one refused",
     [(IN, GET_RES, 0x02, VC, CT, 1, b"", b"\x03"), (IN, GET_MIN, 0x02, VC, CT, 1, b"", ("stall", 7)),
      (OUT, SET_CUR, 0x02, VC, CT, 1, b"\x01", b""), (IN, GET_CUR, 0x02, VC, CT, 1, b"", b"\x01"),
      (OUT, SET_CUR, 0x02, VC, CT, 1, b"\x04", b""), (IN, GET_CUR, 0x02, VC, CT, 1, b"", b"\x01"),
      (OUT, SET_CUR, 0x02, VC, CT, 1, b"\x02", b""), (IN, GET_CUR, 0x02, VC, CT, 1, b"", b"\x02")]),
    ("SET_CUR sent as a device-to-host request stalls",
     [(IN, SET_CUR, 0x02, VC, PU, 2, b"", ("stall", 7))]),
    ("an unknown request code stalls",
     [(IN, 0x99, 0x02, VC, PU, 2, b"", ("stall", 7))]),
    # wValue's low byte is 0 in every UVC request: a raw step sends 0x0201.
    ("a nonzero low byte of wValue stalls",
     [("raw", IN, GET_CUR, 0x0201, (PU << 8) | VC, 2, ("stall", 7))]),
    ("a vendor request is refused by f_uvc itself",
     [(0xC1, 0x01, 0x00, VC, 0, 4, b"", ("stall", None))]),
    ("a request longer than f_uvc takes is refused by f_uvc itself",
     [(IN, GET_CUR, PROBE, VS, 0, 65, b"", ("stall", None))]),
    ("after all that, probe still answers",
     [(IN, GET_CUR, PROBE, VS, 0, CTRL_SIZE, b"", CTRL_SIZE)]),
]


def run_step(dev, step):
    if step[0] == "raw":
        _, rtype, req, value, index, length, expect = step
        data = b""
    else:
        rtype, req, selector, intf, entity, length, data, expect = step
        value, index = selector << 8, (entity << 8) | intf
    t0 = time.monotonic()
    try:
        ans = dev.control(rtype, req, value, index, length, data)
    except OSError as e:
        took = time.monotonic() - t0
        if e.errno == errno.ETIMEDOUT:
            return f"no answer within {TIMEOUT_MS} ms"
        if e.errno != errno.EPIPE:
            return f"failed with {errno.errorcode.get(e.errno, e.errno)} after {took:.2f} s"
        if not (isinstance(expect, tuple) and expect[0] == "stall"):
            return "stalled"
        if expect[1] is not None:
            code = dev.error_code()
            if code != expect[1]:
                return f"stalled, but the error code reads {code}, not {expect[1]}"
        return None
    if isinstance(expect, tuple):
        return f"answered {ans.hex() or 'an empty data stage'} instead of stalling"
    if isinstance(expect, bytes):
        return None if ans == expect else f"answered {ans.hex()!r}, wanted {expect.hex()!r}"
    if isinstance(expect, int):
        return None if len(ans) == expect else f"answered {len(ans)} bytes, wanted {expect}"
    return expect(ans)


def sysfs(path):
    with open(path) as f:
        return f.read().strip()


def main():
    with open("/run/korvex-uvc/nodes") as f:
        nodes = dict(line.strip().split("=", 1) for line in f if "=" in line)
    capture = os.path.basename(nodes["capture"])
    intf_dir = os.path.realpath(f"/sys/class/video4linux/{capture}/device")
    intf_name = os.path.basename(intf_dir)
    usb_dir = os.path.dirname(intf_dir)
    usbfs = "/dev/bus/usb/%03d/%03d" % (int(sysfs(f"{usb_dir}/busnum")), int(sysfs(f"{usb_dir}/devnum")))
    pid = int(dict(line.strip().split("=", 1) for line in open("/run/korvex-uvc/state"))["RESPONDER_PID"])

    with open("/sys/bus/usb/drivers/uvcvideo/unbind", "w") as f:
        f.write(intf_name)
    failures = 0
    dev = Device(usbfs)
    try:
        for name, steps in CASES:
            why = None
            for i, step in enumerate(steps):
                why = run_step(dev, step)
                if why:
                    why = f"step {i + 1}: {why}"
                    break
            print(f"{'ok  ' if not why else 'FAIL'} {name}{': ' + why if why else ''}")
            failures += bool(why)
    finally:
        dev.close()
        with open("/sys/bus/usb/drivers/uvcvideo/bind", "w") as f:
            f.write(intf_name)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        print("FAIL the responder is gone")
        failures += 1
    deadline = time.monotonic() + 10
    while not os.path.exists(f"{intf_dir}/video4linux") and time.monotonic() < deadline:
        time.sleep(0.1)
    if not os.path.exists(f"{intf_dir}/video4linux"):
        print("FAIL uvcvideo did not bind again")
        failures += 1
    print(f"{failures} failure(s) in {len(CASES)} cases and the after-checks")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
