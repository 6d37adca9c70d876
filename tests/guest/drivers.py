"""The real drivers the guest suite runs against, and what each answers where the suite's tests
may not assume one driver's answer: every value measured on that driver in the tier's VM.

The vivid tier loads vivid with three instances (tests/vivid/test_vivid.py: a capture node beside
output and metadata nodes, a plain capture node, a multi-planar capture node); the uvcvideo tier
makes one gadget camera (vm/uvc/gadget-up) whose capture and metadata nodes uvcvideo drives, beside
the gadget's own output node. KORVEX_V4L2_BACKEND, set by each tier, says which one this run has.
"""

from __future__ import annotations

import dataclasses
import os
import pathlib
from typing import Callable

import backends
import korvex
import v4l2

# vm/uvc/gadget-up's USB identity of the gadget camera, as it writes it into the gadget's configfs.
UVC_VENDOR, UVC_PRODUCT, UVC_SERIAL = 0x1D6B, 0x0104, "0001"


@dataclasses.dataclass(frozen=True)
class Driver:
    """One driver's measured answers. Threading: read-only, shared by every test of a run."""

    name: str
    # The rate korvex streams 640x480 YUY2 at on this driver's cameras (what a start asks for).
    fps: int
    # The nodes besides the cameras that the VM must hold (else leaving them out proves nothing):
    # a name for each and the capability bit that marks it.
    other_nodes: dict
    # The bus_info of the cameras korvex lists: the single-planar ones in any order, then the
    # multi-planar ones in their order.
    camera_buses: tuple
    # korvex's name of the first camera, where the driver makes it from something of ours (None:
    # the card name v4l2-ctl shows, which the test compares anyway).
    first_camera_name: str | None
    # The modes v4l2-ctl lists for each camera: exactly these (None: any), at least this many,
    # and these among them.
    modes: list | None
    min_modes: int
    modes_include: list
    # (vendor_id, product_id, serial) of every camera: None for a device with no USB ids.
    usb_ids: tuple | None
    # A camera's stable_id, given its bus_info and its node's index in sysfs.
    stable_id: Callable[[str, int], str]
    # The names udev gives the /dev/v4l/by-id and by-path links of the first camera, given its
    # node's name ("video0"): the guest has no udev, so the tests make the links themselves.
    link_names: Callable[[str], tuple]
    # Whether the camera's bus_info is the same after an unplug and replug.
    replug_keeps_bus: bool
    # Of a run of frames read with metadata, how many may lack their record (the record of the
    # last frame may not have come when korvex hands the frame out).
    records_missing_at_most: int
    # A record's host frame number (host_sof) given its frame's sequence number; None where the
    # driver's numbers do not follow the sequence.
    host_sof_of_sequence: Callable[[int], int] | None
    # How far a record's host time may lie from its frame's timestamp, in microseconds (None:
    # not measured).
    record_time_within_us: int | None
    # Where the camera logs the true start of each frame ("counter sec.usec" lines), to hold
    # exposure_time against; None where no such log exists.
    frame_truths: pathlib.Path | None
    # The bus_info of a camera of the VM that has no metadata node, or None where every camera
    # has one.
    camera_without_metadata: str | None
    # The first camera's nodes, plugged in: {"capture": path, "metadata": path}.
    plug_in: Callable[[], dict]
    # Takes every camera of the driver away (vivid: unbinds its platform device; uvcvideo: a real
    # USB detach of the gadget camera).
    unplug: Callable[[], None]


def _vivid_plug_in() -> dict:
    nodes = backends.vivid_bind_and_wait()
    capture = [p for p, c in nodes.items() if c & v4l2.CAP_VIDEO_CAPTURE]
    meta = [p for p, c in nodes.items() if c & v4l2.CAP_META_CAPTURE]
    assert len(capture) == 1 and len(meta) == 1, f"vivid-000 has nodes {nodes}"
    return {"capture": capture[0], "metadata": meta[0]}


VIVID = Driver(
    name="vivid",
    fps=25,
    other_nodes={"output": v4l2.CAP_VIDEO_OUTPUT, "metadata": v4l2.CAP_META_CAPTURE,
                 "multi-planar": v4l2.CAP_VIDEO_CAPTURE_MPLANE},
    camera_buses=(["platform:vivid-000", "platform:vivid-001"], ["platform:vivid-002"]),
    first_camera_name=None,
    modes=None,
    min_modes=13,
    # The 12.5 fps of 1280x720 (an unreduced 2/25) is reported as 12.
    modes_include=[(1280, 720, 12, "YUYV")],
    usb_ids=None,
    stable_id=lambda bus, index: f"vivid:{bus}:index={index}",
    link_names=lambda node: (f"platform-korvex-{node}-video-index0",
                             f"platform-vivid.0-{node}-video-index0"),
    replug_keeps_bus=True,
    # vivid completes a frame and its record in the same tick.
    records_missing_at_most=2,
    # vivid numbers its records' host frames 30 to a buffer: a record paired with the wrong frame
    # shows at once.
    host_sof_of_sequence=lambda sequence: (sequence * 30) & 0xFFFF,
    record_time_within_us=100_000,
    frame_truths=None,
    camera_without_metadata="platform:vivid-001",
    # vivid's rates per size come as one line, not one line each; 12.5 fps is not 12.
    plug_in=_vivid_plug_in,
    unplug=lambda: backends.vivid_write("unbind"),
)

UVCVIDEO = Driver(
    name="uvcvideo",
    fps=30,
    # The gadget's own output node (driver g_uvc, the camera's side of the wire) and uvcvideo's
    # metadata node for the camera.
    other_nodes={"output": v4l2.CAP_VIDEO_OUTPUT, "metadata": v4l2.CAP_META_CAPTURE},
    camera_buses=(["usb-vhci_hcd.0-1"], []),
    # uvcvideo names a camera "<product>: <function>" from its USB strings.
    first_camera_name="korvex test camera: korvex uvc",
    # What vm/uvc's gadget offers; a parser that found less would make the comparison hollow.
    modes=[(w, h, fps, f) for f in ("NV12", "YUYV") for w, h in ((640, 480), (1280, 720))
           for fps in (30, 15, 10)],
    min_modes=12,
    modes_include=[],
    usb_ids=(UVC_VENDOR, UVC_PRODUCT, UVC_SERIAL),
    # uvcvideo's capture node is index 0 under the camera's first (video control) interface.
    stable_id=lambda bus, index: (f"usb:{UVC_VENDOR:04x}:{UVC_PRODUCT:04x}:serial={UVC_SERIAL}"
                                  ":if=00:index=0"),
    link_names=lambda node: ("usb-korvex_korvex_test_camera_0001-video-index0",
                             "platform-vhci_hcd.0-usb-0:1:1.0-video-index0"),
    # usbip may attach the camera again on another port.
    replug_keeps_bus=False,
    records_missing_at_most=0,
    host_sof_of_sequence=None,
    record_time_within_us=None,
    # The responder's log (vm/uvc/README.md: frames); the gadget's PTS is each frame's start.
    frame_truths=backends.UVC_STATE / "frames",
    camera_without_metadata=None,
    plug_in=backends.uvc_plug_in,
    unplug=lambda: backends.uvc_script("unplug"),
)

DRIVERS = {d.name: d for d in (VIVID, UVCVIDEO)}


def this_run() -> Driver | None:
    """The driver KORVEX_V4L2_BACKEND names, or None where it names none of them."""
    return DRIVERS.get(os.environ.get("KORVEX_V4L2_BACKEND", ""))


def in_its_vm(driver: Driver) -> bool:
    if os.geteuid() != 0:
        return False
    if driver is VIVID:
        return backends.VIVID_DRIVER.is_dir()
    return backends.UVC_NODES.parent.is_dir()


def first_camera(driver: Driver) -> korvex.DeviceInfo:
    """korvex's DeviceInfo for the driver's first capture node, plugged in."""
    path = driver.plug_in()["capture"]
    matches = [d for d in korvex.list_devices() if d.unique_id == path]
    assert len(matches) == 1, f"capture node {path} in {korvex.list_devices()}"
    return matches[0]


def node_index(path: str) -> int:
    """The index sysfs gives a video node among its device's nodes."""
    name = os.path.basename(path)
    return int(pathlib.Path(f"/sys/class/video4linux/{name}/index").read_text())
