"""The kernels the behaviour tests run against: our fake (preloaded into this interpreter) set up
like vivid's first instance, the real vivid driver in the VM, and the real uvcvideo driver in the VM
with the UVC gadget camera of vm/uvc behind it.

KORVEX_V4L2_BACKEND picks one: "fake" (the default, for the host), "vivid" or "uvcvideo" (the
guests' runs set them). Each offers the same few things: the path of a capture node and of a
metadata capture node of one device, descriptors that are closed when the test ends, an unplug and
replug of the device, and `answers`: what that kernel says where drivers are free to differ.
"""

from __future__ import annotations

import dataclasses
import errno
import glob
import os
import pathlib
import subprocess
import sys
import time

import v4l2

HERE = pathlib.Path(__file__).resolve().parent
FAKE_DIR = HERE.parent / "fake"

# What vivid's capture and metadata capture nodes report as device_caps (Linux 6.1, measured):
# the fake's capture node has to answer the same, and its metadata node is set up with it.
VIVID_CAPTURE_CAPS = 0x05230005
VIVID_META_CAPS = 0x05A30000

VIVID_DRIVER = pathlib.Path("/sys/bus/platform/drivers/vivid")
VIVID_DEVICE = "vivid.0"
VIVID_BUS = "platform:vivid-000"

# The bind brings the nodes back within milliseconds; this only turns a hang into a failure.
REPLUG_PATIENCE = 10.0

# uvcvideo's nodes for the gadget camera (measured on Linux 6.1): the capture node has the
# extended-pix-format bit but no read/write, and the device-wide set is the same on both nodes.
UVC_CAPTURE_CAPS = 0x04200001
UVC_META_CAPS = 0x04A00000
UVC_STATE = pathlib.Path(os.environ.get("KORVEX_UVC_STATE", "/run/korvex-uvc"))
UVC_NODES = UVC_STATE / "nodes"
UVC_SCRIPTS = HERE.parents[1] / "vm" / "uvc"
# vm/uvc/unplug and replug bound their own waits (10 s and 20 s); this only catches a hang.
UVC_SCRIPT_PATIENCE = 60.0

YUYV, NV12 = v4l2.YUYV, v4l2.NV12
TSTAMP_SRC_SOE = 0x00010000


@dataclasses.dataclass(frozen=True)
class Answers:
    """What one kernel answers where V4L2 leaves a driver free: each value measured on the real
    driver, and the fake set up to give vivid's."""

    capture_caps: int
    meta_caps: int
    # Discrete sizes in the driver's order, and each size's intervals in the driver's order.
    sizes: list
    intervals: dict
    # S_FMT (width, height, fourcc) -> (width, height, fourcc, bytesperline, sizeimage).
    s_fmt: list
    # S_PARM (numerator, denominator) -> the interval in force, at 640x480.
    s_parm: list
    # ("fmt", (w, h)) or ("parm", (n, d)), each followed by the interval G_PARM reports.
    rate_across_sizes: list
    # REQBUFS count -> count granted.
    reqbufs: list
    # The timestamp bits of QUERYBUF's and DQBUF's flags.
    timestamp_flags: int
    # How far a DQBUF's stamp may lie ahead of the clock read just after it (vivid stamps the end
    # of the frame it has just begun to deliver; uvcvideo the start of the frame's reception).
    stamp_lead_us: int
    # The interval the behaviour tests stream at, as the driver grants it.
    stream_rate: tuple
    # S_PARM 1/10 from a second descriptor while the first streams: its errno.
    s_parm_while_another_streams: int
    # Brightness as QUERY_EXT_CTRL describes it: (minimum, maximum, step, default).
    brightness: tuple
    # S_EXT_CTRLS of (control id, value) -> (errno, the value the record holds afterwards, the
    # value G_EXT_CTRLS reads then).
    ctrl_sets: list


def _table(sizes, rates):
    return {s: list(rates(s)) for s in sizes}


# vivid's "Webcam" input: six discrete sizes; each offers the first 2 * (6 - i) of twelve
# intervals, listed slowest first (12.5 fps stays 2/25, unreduced).
_VIVID_SIZES = [(320, 180), (640, 360), (640, 480), (1280, 720), (1920, 1080), (3840, 2160)]
_VIVID_INTERVALS = [(1, 1), (1, 2), (1, 4), (1, 5), (1, 10), (2, 25), (1, 15), (1, 25), (1, 30),
                    (1, 40), (1, 50), (1, 60)]

VIVID_ANSWERS = Answers(
    capture_caps=VIVID_CAPTURE_CAPS,
    meta_caps=VIVID_META_CAPS,
    sizes=_VIVID_SIZES,
    intervals=_table(_VIVID_SIZES, lambda s: _VIVID_INTERVALS[:2 * (6 - _VIVID_SIZES.index(s))]),
    s_fmt=[
        ((641, 479, YUYV), (640, 480, YUYV, 1280, 614400)),      # the nearest discrete size
        ((640, 480, NV12), (640, 480, NV12, 640, 460800)),       # luma stride, both planes' size
        ((1920, 1080, YUYV), (1920, 1080, YUYV, 3840, 4147200)),
        ((1920, 1080, NV12), (1920, 1080, NV12, 1920, 3110400)),
        ((100000, 100000, YUYV), (3840, 2160, YUYV, 7680, 16588800)),
        ((1, 1, NV12), (320, 180, NV12, 320, 86400)),
        ((640, 480, v4l2.fourcc("ZZZZ")), (640, 480, YUYV, 1280, 614400)),  # replaced, not refused
    ],
    s_parm=[
        ((1, 25), (1, 25)),
        ((1, 30), (1, 25)),      # faster than offered: the fastest
        ((1, 1000), (1, 25)),
        ((1, 0), (1, 25)),       # no rate at all: the fastest, and no error
        ((0, 0), (1, 25)),
        ((1, 7), (1, 10)),       # the longest interval that is not longer than asked
        ((2, 25), (2, 25)),
        ((10, 1), (1, 1)),       # slower than offered: the slowest
    ],
    rate_across_sizes=[
        (("fmt", (640, 480)), None), (("parm", (1, 25)), (1, 25)),
        (("fmt", (1920, 1080)), (1, 5)),      # 1080p offers at most 5 fps
        (("fmt", (3840, 2160)), (1, 2)),      # 2160p at most 2
        (("fmt", (640, 480)), (1, 2)),        # a faster size does not restore the rate asked
    ],
    reqbufs=[(1, 2), (2, 2), (3, 3), (4, 4), (6, 6), (32, 32), (33, 32)],
    timestamp_flags=v4l2.BUF_FLAG_TIMESTAMP_MONOTONIC,
    stamp_lead_us=40_000,
    stream_rate=(1, 25),
    s_parm_while_another_streams=0,         # and the streaming queue's rate changes
    brightness=(0, 255, 1, 128),
    ctrl_sets=[
        ((v4l2.CID_BRIGHTNESS, 77), (0, 77, 77)),
        ((v4l2.CID_BRIGHTNESS, 300), (0, 255, 255)),   # the control core clamps
        ((v4l2.CID_BRIGHTNESS, -5), (0, 0, 0)),
        ((v4l2.CID_CONTRAST, -4), (0, 0, 0)),
        ((0x00980999, 1), (errno.EINVAL, 1, None)),     # no such control
    ],
)

# The gadget camera of vm/uvc: YUYV then NV12, 640x480 and 1280x720, each at 30, 15 and 10 fps.
_UVC_SIZES = [(640, 480), (1280, 720)]

UVC_ANSWERS = Answers(
    capture_caps=UVC_CAPTURE_CAPS,
    meta_caps=UVC_META_CAPS,
    sizes=_UVC_SIZES,
    intervals=_table(_UVC_SIZES, lambda s: [(1, 30), (1, 15), (1, 10)]),  # fastest first
    s_fmt=[
        ((641, 479, YUYV), (640, 480, YUYV, 1280, 614400)),
        ((640, 480, NV12), (640, 480, NV12, 640, 460800)),
        ((1280, 720, NV12), (1280, 720, NV12, 1280, 1382400)),
        ((1920, 1080, YUYV), (1280, 720, YUYV, 2560, 1843200)),  # larger than offered: the largest
        ((100000, 100000, YUYV), (1280, 720, YUYV, 2560, 1843200)),
        ((1, 1, NV12), (640, 480, NV12, 640, 460800)),
        ((900, 600, YUYV), (640, 480, YUYV, 1280, 614400)),      # least area not shared
        ((1000, 700, NV12), (1280, 720, NV12, 1280, 1382400)),
        ((640, 480, v4l2.fourcc("ZZZZ")), (640, 480, YUYV, 1280, 614400)),  # the first format
    ],
    s_parm=[
        ((1, 30), (1, 30)),
        ((1, 25), (1, 30)),      # the nearest interval, not the longest that is not longer
        ((1, 1000), (1, 30)),
        ((1, 21), (1, 30)),
        ((1, 20), (1, 15)),      # halfway between two: the longer
        ((2, 25), (1, 15)),
        ((1, 12), (1, 10)),
        ((1, 7), (1, 10)),
        ((10, 1), (1, 10)),
        ((1, 0), (1, 10)),       # no rate at all: the slowest (vivid: the fastest)
        ((0, 0), (1, 10)),
    ],
    rate_across_sizes=[
        (("fmt", (640, 480)), None), (("parm", (1, 15)), (1, 15)),
        (("fmt", (1280, 720)), (1, 30)),      # S_FMT resets the rate to the size's default
        (("parm", (1, 10)), (1, 10)),
        (("fmt", (640, 480)), (1, 30)),
    ],
    reqbufs=[(1, 1), (2, 2), (3, 3), (4, 4), (6, 6), (32, 32), (33, 32)],
    timestamp_flags=v4l2.BUF_FLAG_TIMESTAMP_MONOTONIC | TSTAMP_SRC_SOE,
    stamp_lead_us=0,
    stream_rate=(1, 30),
    s_parm_while_another_streams=errno.EBUSY,
    brightness=(0, 255, 1, 128),
    ctrl_sets=[
        ((v4l2.CID_BRIGHTNESS, 77), (0, 77, 77)),
        ((v4l2.CID_BRIGHTNESS, 300), (0, 255, 255)),   # uvcvideo clamps it itself
        ((v4l2.CID_BRIGHTNESS, -5), (0, 0, 0)),
        ((v4l2.CID_CONTRAST, -4), (0, 100, 100)),       # unsigned on the wire: the maximum
        ((0x00980999, 1), (errno.EINVAL, 1, None)),
    ],
)


class Backend:
    kind = ""
    answers: Answers
    capture = ""
    meta = ""

    def __init__(self):
        self._nodes: list[v4l2.Node] = []
        self._watches: list[v4l2.Inotify] = []

    def open(self, path: str, nonblock: bool = True) -> v4l2.Node:
        node = v4l2.Node(path, nonblock)
        self._nodes.append(node)
        return node

    def watch(self, path: str, mask: int = v4l2.IN_CREATE | v4l2.IN_DELETE) -> v4l2.Inotify:
        w = v4l2.Inotify(path, mask)
        self._watches.append(w)
        return w

    def close_all(self) -> None:
        for n in self._nodes:
            n.close()
        self._nodes.clear()
        for w in self._watches:
            w.close()
        self._watches.clear()

    def finish(self) -> None:
        self.close_all()

    def unplug(self) -> None:
        raise NotImplementedError

    def replug(self) -> None:
        raise NotImplementedError

    # Faults a driver can be told to make (vivid's error-injection controls): "fatal" puts the
    # streaming queue in its error state, "disconnect" kills every descriptor but keeps the node.
    faults: tuple[str, ...] = ()

    def inject(self, fault: str) -> None:
        raise NotImplementedError


class FakeBackend(Backend):
    """The fake kernel with a capture node as vivid's (its defaults, filling buffers at the rate in
    force as vivid's generator does) and a metadata capture node beside it."""

    kind = "fake"
    answers = VIVID_ANSWERS

    def __init__(self):
        super().__init__()
        if str(FAKE_DIR) not in sys.path:
            sys.path.insert(0, str(FAKE_DIR))
        import fake_v4l2
        self.fake = fake_v4l2.FakeV4L2()
        self.fake.reset()
        self.fake.add_node("video0", card="vivid")
        self.fake.set_rate("video0", -1)
        # vivid's device-wide set holds every node's bits, the capture bit among them.
        self.fake.add_node("video2", card="vivid", device_caps=VIVID_META_CAPS,
                           capabilities=VIVID_CAPTURE_CAPS | VIVID_META_CAPS | v4l2.CAP_DEVICE_CAPS)
        self.capture, self.meta = "/dev/video0", "/dev/video2"
        # vivid's first two user controls.
        for cid, name in ((v4l2.CID_BRIGHTNESS, "Brightness"), (v4l2.CID_CONTRAST, "Contrast")):
            self.fake.add_control("video0", cid, "integer", name, minimum=0, maximum=255,
                                  default=128, flags=0x20)

    def finish(self) -> None:
        super().finish()
        self.fake.reset()

    def unplug(self) -> None:
        for name in ("video0", "video2"):
            self.fake.unplug(name)

    faults = ("fatal", "disconnect")

    def inject(self, fault: str) -> None:
        if fault == "fatal":
            self.fake.stream_error("video0")
        else:
            self.fake.unplug("video0", keep_node=True)

    def replug(self) -> None:
        for name in ("video0", "video2"):
            self.fake.replug(name)


def wait_until(pred, limit: float) -> bool:
    """Whether `pred` comes true within `limit` seconds (asked every 10 ms; once more at the end)."""
    deadline = time.monotonic() + limit
    while not pred():
        if time.monotonic() > deadline:
            return bool(pred())
        time.sleep(0.01)
    return True


def lost_between(before, after) -> int:
    """What `after.dropped` must say when `before` was the frame handed out just before it: the
    numbers the driver's sequence skipped, modulo 2**32. A repeated number loses nothing (vivid
    has sent two buffers numbered 0 at the start of a stream on a loaded host), nor does a step of
    more than half the range (a count started afresh)."""
    step = (after.sequence - before.sequence) % 2**32
    return step - 1 if 0 < step <= 2**31 else 0


def vivid_nodes(bus: str = VIVID_BUS) -> dict[str, int]:
    """{path: device_caps} of the video nodes whose bus_info is `bus`."""
    found = {}
    for path in sorted(glob.glob("/dev/video*")):
        try:
            with v4l2.Node(path) as n:
                cap = n.querycap()
        except OSError:
            continue
        if cap.bus_info.decode(errors="replace") == bus:
            found[path] = cap.device_caps
    return found


def vivid_bound() -> bool:
    return (VIVID_DRIVER / VIVID_DEVICE).exists()


def vivid_write(what: str) -> None:
    with open(VIVID_DRIVER / what, "w") as f:
        f.write(VIVID_DEVICE)


def vivid_bind_and_wait(timeout: float = REPLUG_PATIENCE) -> dict[str, int]:
    """Binds vivid.0 if it is not bound and waits for its first instance's nodes."""
    if not vivid_bound():
        vivid_write("bind")
    deadline = time.monotonic() + timeout
    while True:
        nodes = vivid_nodes()
        if any(c & v4l2.CAP_VIDEO_CAPTURE for c in nodes.values()):
            return nodes
        if time.monotonic() > deadline:
            raise AssertionError(f"vivid's nodes did not come back within {timeout} s")
        time.sleep(0.02)


class VividBackend(Backend):
    """vivid's first instance (bus platform:vivid-000): its single-planar capture node and its
    metadata capture node, found by their capabilities rather than by number."""

    kind = "vivid"
    answers = VIVID_ANSWERS

    def __init__(self):
        super().__init__()
        if not VIVID_DRIVER.is_dir():
            raise RuntimeError("vivid is not loaded (this backend runs in the VM)")
        nodes = vivid_bind_and_wait()
        caps = [p for p, c in nodes.items() if c & v4l2.CAP_VIDEO_CAPTURE]
        metas = [p for p, c in nodes.items() if c & v4l2.CAP_META_CAPTURE]
        assert len(caps) == 1 and len(metas) == 1, f"vivid-000 has nodes {nodes}"
        self.capture, self.meta = caps[0], metas[0]

    def finish(self) -> None:
        super().finish()
        # A test that failed between unbind and bind must not take the device from the next one.
        vivid_bind_and_wait()

    def unplug(self) -> None:
        vivid_write("unbind")

    faults = ("fatal", "disconnect")

    def inject(self, fault: str) -> None:
        control = {"fatal": "inject_fatal_streaming_error", "disconnect": "disconnect"}[fault]
        r = subprocess.run(["v4l2-ctl", "-d", self.capture, "-c", f"{control}=1"],
                           capture_output=True, text=True, timeout=UVC_SCRIPT_PATIENCE)
        assert r.returncode == 0, f"v4l2-ctl -c {control}=1: {r.stderr.strip()}"

    def replug(self) -> None:
        vivid_write("bind")


UVC_CAMERA_DROPPED = "the gadget camera dropped off the emulated USB link"


def uvc_cameras() -> int:
    """How many gadget cameras vm/uvc/gadget-up made (KORVEX_UVC_CAMERAS; 1 by default)."""
    try:
        return int(UVC_STATE.joinpath("cameras").read_text())
    except FileNotFoundError:
        return 1


def uvc_camera_dir(camera: int = 1) -> pathlib.Path:
    """vm/uvc's folder for gadget camera `camera` (its state, nodes, responder.log, controls)."""
    return UVC_STATE if camera == 1 else UVC_STATE / f"cam{camera}"


def uvc_nodes(camera: int = 1) -> dict[str, str]:
    """{"capture": path, "metadata": path} as vm/uvc wrote them; {} while it is unplugged."""
    try:
        text = uvc_camera_dir(camera).joinpath("nodes").read_text()
    except FileNotFoundError:
        return {}
    return dict(ln.split("=", 1) for ln in text.split() if "=" in ln)


def uvc_script(name: str, camera: int = 1) -> None:
    r = subprocess.run(["sh", str(UVC_SCRIPTS / name), str(camera)], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=UVC_SCRIPT_PATIENCE)
    if r.returncode != 0:
        raise AssertionError(f"vm/uvc/{name} failed ({r.returncode}): {r.stderr.strip()}")


def uvc_plug_in(camera: int = 1) -> dict[str, str]:
    """The gadget camera's nodes, replugging it first if a test left it unplugged."""
    nodes = uvc_nodes(camera)
    if not nodes:
        uvc_script("replug", camera)
        nodes = uvc_nodes(camera)
    assert set(nodes) >= {"capture", "metadata"}, \
        f"{uvc_camera_dir(camera) / 'nodes'} holds {nodes}"
    # Plugged in by vm/uvc's account, yet its node is gone: no test took the camera away, the
    # emulated link dropped it (seen under TCG on a starved host).
    if not os.path.exists(nodes["capture"]):
        raise AssertionError(f"{UVC_CAMERA_DROPPED}: {nodes['capture']} is gone")
    return nodes


class UvcBackend(Backend):
    """uvcvideo's two nodes for the gadget camera of vm/uvc; unplug and replug are a usbip detach
    and attach, a real USB disconnect."""

    kind = "uvcvideo"
    answers = UVC_ANSWERS

    def __init__(self):
        super().__init__()
        if not UVC_SCRIPTS.is_dir() or not UVC_NODES.parent.is_dir():
            raise RuntimeError("no gadget camera (this backend runs in the VM after gadget-up)")
        nodes = uvc_plug_in()
        self.capture, self.meta = nodes["capture"], nodes["metadata"]

    def finish(self) -> None:
        super().finish()
        uvc_plug_in()

    def unplug(self) -> None:
        uvc_script("unplug")

    def replug(self) -> None:
        uvc_script("replug")


BACKENDS = {"fake": FakeBackend, "vivid": VividBackend, "uvcvideo": UvcBackend}


def backend_class() -> type[Backend]:
    kind = os.environ.get("KORVEX_V4L2_BACKEND", "fake")
    if kind not in BACKENDS:
        raise RuntimeError(f"KORVEX_V4L2_BACKEND={kind!r}: expected one of {sorted(BACKENDS)}")
    return BACKENDS[kind]


# Known at collection, so the tests' case tables can be the kernel's own.
ANSWERS = backend_class().answers


def make_backend() -> Backend:
    return backend_class()()
