"""Two identical cameras through uvcvideo, as cheap webcams are: vm/uvc/gadget-up with
KORVEX_UVC_CAMERAS=2 makes two gadget cameras with the same USB ids, strings and serial number,
each on its own usbip-vudc and vhci port. The serial number then names neither, so each stable id
takes the camera's port from bus_info: the two differ, each opens its own camera, and each is the
same once its camera has been unplugged and plugged back into its port. With one camera streaming,
the other's STREAMON made to answer ENOSPC gets the note that names the first from uvcvideo's real
sysfs tree.

tests/uvcvideo/test_uvcvideo.py runs this file alone, in a VM of its own with two cameras; in the
one-camera run it skips.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import backends
import korvex
import picture
from v4l2ctl import v4l2_ctl

# What vm/uvc/gadget-up writes into every gadget's configfs.
VENDOR, PRODUCT, SERIAL = 0x1D6B, 0x0104, "0001"
CAMERAS = (1, 2)
# Each camera is asked for a format of its own, so that its responder's log tells which camera a
# stream reached.
FORMAT = {1: korvex.Format.YUY2, 2: korvex.Format.NV12}
FOURCC = {1: "YUYV", 2: "NV12"}
FRAMES = 5
# The first frame comes about a second after start under TCG, then one every 100 ms (10 fps);
# this only bounds a hang.
FRAME_PATIENCE_S = 20.0
# The responder logs the stream's end when uvcvideo's stream-off reaches it, milliseconds after
# the stop; this only bounds a hang.
LOG_PATIENCE_S = 10.0

pytestmark = pytest.mark.skipif(
    backends.uvc_cameras() < 2,
    reason="one gadget camera: the tier's two-camera run sets KORVEX_UVC_CAMERAS=2")


def bus_of(path: str) -> str:
    m = re.search(r"^\s*Bus info\s*: (.*)$", v4l2_ctl("-d", path, "-D"), re.M)
    assert m, f"no bus info for {path}"
    return m.group(1)


def port_of(camera: int) -> str:
    """The camera's place on the bus as sysfs has it: its host controller, then its port path
    ("vhci_hcd.0-2"), from the USB device vm/uvc recorded for it."""
    state = (backends.uvc_camera_dir(camera) / "state").read_text()
    usbdev = dict(re.findall(r"^(\w+)=(.*)$", state, re.M))["USBDEV"]
    dev = pathlib.Path("/sys/bus/usb/devices") / usbdev
    bus = (dev / "busnum").read_text().strip()
    controller = pathlib.Path(os.path.realpath(f"/sys/bus/usb/devices/usb{bus}")).parent.name
    return f"{controller}-{(dev / 'devpath').read_text().strip()}"


def infos() -> dict[int, korvex.DeviceInfo]:
    """Each camera's DeviceInfo, found by its capture node (plugged back in first if need be)."""
    listed = {d.unique_id: d for d in korvex.list_devices()}
    found = {}
    for camera in CAMERAS:
        node = backends.uvc_plug_in(camera)["capture"]
        assert node in listed, f"camera {camera}'s {node} not in {list(listed)}"
        found[camera] = listed[node]
    return found


def port_id(camera: int) -> str:
    return f"usb:{VENDOR:04x}:{PRODUCT:04x}:port={port_of(camera)}:if=00:index=0"


def log_lines(camera: int) -> list[str]:
    return (backends.uvc_camera_dir(camera) / "responder.log").read_text().splitlines()


STOPPED = re.compile(r"stream stopped \([^)]*\): (\d+) frames queued")


def stream_by_stable_id(camera: int, stable_id: str) -> None:
    """Opens `stable_id`, which must be camera's, streams a few frames of the camera's format and
    checks in the responders' logs that this camera, and only this one, streamed them."""
    before = {c: len(log_lines(c)) for c in CAMERAS}
    dev = korvex.open(stable_id)
    assert dev.info.unique_id == backends.uvc_nodes(camera)["capture"], \
        f"{stable_id} opened {dev.info.unique_id}, not camera {camera}"
    counters = []
    with dev:
        dev.start(640, 480, 10, FORMAT[camera])
        try:
            while len(counters) < FRAMES:
                f = dev.wait_frame(FRAME_PATIENCE_S)
                assert f is not None, f"{len(counters)} frames from camera {camera}"
                assert (f.width, f.height, f.format) == (640, 480, FORMAT[camera])
                counters.append(picture.counter(f))
        finally:
            dev.stop()

    def new_lines(c):
        return log_lines(c)[before[c]:]

    assert backends.wait_until(lambda: any(STOPPED.search(ln) for ln in new_lines(camera)),
                               LOG_PATIENCE_S), \
        f"camera {camera}'s responder logged no stream end: {new_lines(camera)}"
    mine = new_lines(camera)
    starts = [ln for ln in mine if "streaming " in ln]
    assert len(starts) == 1 and f"streaming {FOURCC[camera]} 640x480" in starts[0], mine
    [queued] = [m.group(1) for m in map(STOPPED.search, mine) if m]
    # The counter numbers the frames this stream queued from 0: every one seen was queued by it.
    # (Its count of frames sent may lag: the last one can reach the host before the responder
    # takes its buffer back.)
    assert max(counters) < int(queued), (counters, mine)
    [other] = [c for c in CAMERAS if c != camera]
    assert not [ln for ln in new_lines(other) if "stream" in ln], \
        f"camera {other} streamed too: {new_lines(other)}"


def test_identical_cameras_get_stable_ids_from_their_ports_which_differ():
    got = infos()
    for camera, info in got.items():
        assert (info.driver, info.vendor_id, info.product_id, info.serial) == \
            ("uvcvideo", VENDOR, PRODUCT, SERIAL)
        assert info.bus_info == bus_of(info.unique_id) == f"usb-{port_of(camera)}"
        # The serial number is shared, so the port path of bus_info stands in for it.
        assert info.stable_id == port_id(camera)
    assert got[1].name == got[2].name
    assert got[1].bus_info != got[2].bus_info
    assert got[1].stable_id != got[2].stable_id


@pytest.mark.parametrize("camera", CAMERAS)
def test_each_stable_id_opens_its_own_camera_and_streams_from_it(camera):
    stream_by_stable_id(camera, infos()[camera].stable_id)


def test_a_group_over_the_two_cameras_pairs_their_frames_and_counts_the_rest():
    got = infos()
    devs = [korvex.open(got[c]) for c in CAMERAS]
    sets = []
    try:
        for c, dev in zip(CAMERAS, devs):
            dev.start(640, 480, 10, FORMAT[c])
        # Free-running cameras: within one frame interval, each frame's nearest partner.
        group = korvex.CameraGroup(devs, tolerance=0.1)
        for s in group.frames(timeout=FRAME_PATIENCE_S):
            sets.append(s)
            if len(sets) == 2 * FRAMES:
                break
    finally:
        for dev in devs:
            dev.stop()
    assert len(sets) == 2 * FRAMES, f"{len(sets)} sets"
    for s in sets:
        assert [f.format for f in s] == [FORMAT[c] for c in CAMERAS]
        stamps = [f.timestamp for f in s]
        assert max(stamps) - min(stamps) <= 100_000, s
    for before, after in zip(sets, sets[1:]):
        for i in range(len(CAMERAS)):
            assert after.passed_over[i] == backends.lost_between(before[i], after[i]), (i, before,
                                                                                        after)
    print(f"\ntwo gadget cameras through uvcvideo at 10 fps: {len(sets)} sets, skew max "
          f"{max(s.skew for s in sets) * 1e3:.1f} ms, passed over "
          f"{[sum(s.passed_over[i] for s in sets[1:]) for i in range(len(CAMERAS))]}")


@pytest.mark.unplugs
@pytest.mark.parametrize("camera", CAMERAS)
def test_a_camera_replugged_into_its_port_has_its_id_back_and_the_other_keeps_its_own(camera):
    before = infos()
    [other] = [c for c in CAMERAS if c != camera]
    backends.uvc_script("unplug", camera)
    try:
        # Alone, the other camera's serial number is unique among the cameras present again.
        [alone] = [d for d in korvex.list_devices() if d.driver == "uvcvideo"]
        assert alone.unique_id == before[other].unique_id
        assert alone.stable_id == f"usb:{VENDOR:04x}:{PRODUCT:04x}:serial={SERIAL}:if=00:index=0"
        with pytest.raises(ValueError, match="No camera matches"):
            korvex.open(before[camera].stable_id)
    finally:
        backends.uvc_plug_in(camera)
    after = infos()
    for c in CAMERAS:
        assert (after[c].bus_info, after[c].stable_id) == (before[c].bus_info, before[c].stable_id)
    for c in CAMERAS:
        stream_by_stable_id(c, before[c].stable_id)


# ---- a busy bus explained ---------------------------------------------------------------------
#
# No driver here can fail STREAMON with ENOSPC for want of bandwidth: vhci_hcd schedules no
# periodic bandwidth (vivid is not on USB at all). A seccomp filter in a child process stands in
# for the host controller: that process's VIDIOC_STREAMON answers ENOSPC without reaching the
# kernel, and everything else, uvcvideo's sysfs tree of both cameras included, is real.

ENOSPC_CHILD = r"""
import ctypes, errno, sys
import korvex

class Insn(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]

class Prog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Insn))]

LD_ABS, JEQ, RET = 0x20, 0x15, 0x06
# seccomp_data: nr at 0, arch at 4, args[1] (the ioctl request, low word) at 24.
prog = [Insn(LD_ABS, 0, 0, 4), Insn(JEQ, 0, 5, 0xC000003E),         # x86-64, else allow
        Insn(LD_ABS, 0, 0, 0), Insn(JEQ, 0, 3, 16),                  # ioctl, else allow
        Insn(LD_ABS, 0, 0, 24), Insn(JEQ, 0, 1, 0x40045612),         # VIDIOC_STREAMON
        Insn(RET, 0, 0, 0x00050000 | errno.ENOSPC), Insn(RET, 0, 0, 0x7FFF0000)]
insns = (Insn * len(prog))(*prog)
libc = ctypes.CDLL(None, use_errno=True)
assert libc.prctl(38, 1, 0, 0, 0) == 0                               # PR_SET_NO_NEW_PRIVS
assert libc.prctl(22, 2, ctypes.byref(Prog(len(prog), insns)), 0, 0) == 0, ctypes.get_errno()
[info] = [d for d in korvex.list_devices() if d.unique_id == sys.argv[1]]
dev = korvex.open(info)
try:
    dev.start(640, 480, 10, korvex.Format.NV12)
except korvex.DeviceError as e:
    print(e.errno, e, sep="\n")
    print(*e.__notes__, sep="\n")
print("running", dev.is_running)
"""


def refused_by_a_full_bus(node: str) -> list[str]:
    """What a start of `node` at 640x480 NV12 10 fps raises when STREAMON answers ENOSPC: errno,
    message and notes, one a line, then whether the device runs."""
    r = subprocess.run([sys.executable, "-c", ENOSPC_CHILD, node], capture_output=True, text=True,
                       timeout=FRAME_PATIENCE_S * 3)
    assert r.returncode == 0 and "Traceback" not in r.stderr, r.stdout + r.stderr
    return r.stdout.splitlines()


def usb_dir(camera: int) -> pathlib.Path:
    state = (backends.uvc_camera_dir(camera) / "state").read_text()
    return pathlib.Path("/sys/bus/usb/devices") / dict(re.findall(r"^(\w+)=(.*)$", state, re.M))["USBDEV"]


def streaming_interface(camera: int) -> pathlib.Path:
    dev = usb_dir(camera)
    [intf] = [p for p in dev.glob(f"{dev.name}:*")
              if (p / "bInterfaceClass").read_text().strip() == "0e"
              and (p / "bInterfaceSubClass").read_text().strip() == "02"]
    return intf


def test_enospc_names_the_camera_streaming_on_the_bus_from_uvcvideos_sysfs():
    got = infos()
    holder = korvex.open(got[1])
    holder.start(640, 480, 10, FORMAT[1])
    try:
        assert holder.wait_frame(FRAME_PATIENCE_S) is not None
        # What sysfs says of the camera holding the bus, read here through its own attributes
        # (the note reads the descriptors file instead), and what its gadget was configured to
        # reserve: sysfs's wMaxPacketSize leaves out the transactions per microframe.
        intf = streaming_interface(1)
        alternate = int((intf / "bAlternateSetting").read_text())
        [ep] = [p for p in intf.glob("ep_*") if (p / "type").read_text().strip() == "Isoc"]
        size = int((ep / "wMaxPacketSize").read_text(), 16)
        reserved = int(pathlib.Path("/sys/kernel/config/usb_gadget/korvex/functions/uvc.0/"
                                    "streaming_maxpacket").read_text())
        mult = -(-reserved // size)
        dev = usb_dir(1)
        bus = (dev / "busnum").read_text().strip()
        controller = pathlib.Path(os.path.realpath(f"/sys/bus/usb/devices/usb{bus}")).parent.name
        speed = (usb_dir(2) / "speed").read_text().strip()
        product = (dev / "product").read_text().strip()
        lines = refused_by_a_full_bus(got[2].unique_id)
        assert alternate > 0, "the streaming camera holds no bandwidth"
        assert holder.wait_frame(FRAME_PATIENCE_S) is not None, "the holder's stream stopped"
    finally:
        holder.stop()
    assert lines[:3] == ["28", "Failed to start stream", "[Errno 28] No space left on device"]
    assert lines[-1] == "running False"
    [note] = lines[3:-1]
    assert note.startswith(f"USB bus {bus} on controller {controller}, this camera at {speed} "
                           "Mbit/s (6000 bytes per microframe for isochronous streams in all). ")
    node = os.path.basename(got[1].unique_id)
    intf_number = int((intf / "bInterfaceNumber").read_text(), 16)
    assert (f"Streaming on it: '{product}' ({dev.name}, {node}): interface {intf_number} "
            f"alternate setting {alternate} (endpoint 0x{ep.name[3:]}, {size} x {mult} bytes), "
            f"{reserved} bytes per microframe.") in note
    # 640 x 480 x 1.5 bytes x 10 fps over 8000 microframes.
    assert "640x480 NV12 at 10 fps needs about 576 bytes per microframe" in note
    assert f"{6000 - reserved} are left." in note
    assert note.endswith("a port on another USB controller (`python -m korvex list` shows each "
                         "camera's).")


def test_enospc_with_the_other_camera_idle_says_no_other_camera_streams():
    got = infos()
    assert int((streaming_interface(1) / "bAlternateSetting").read_text()) == 0
    lines = refused_by_a_full_bus(got[2].unique_id)
    assert lines[:3] == ["28", "Failed to start stream", "[Errno 28] No space left on device"]
    [note] = lines[3:-1]
    assert "No other camera streams on it." in note and "Streaming on it" not in note
