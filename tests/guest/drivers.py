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
    # The USB controller `python -m korvex list` names under each camera, or None (no such line).
    cli_usb_controller: str | None
    # A rate `list` must show as it is (not rounded), or None.
    cli_listed_rate: str | None
    # `list`'s MJPEG lines for the first camera, (WxH, rates), or None where not pinned.
    cli_mjpeg_lines: list | None
    # What `grab` is given besides the camera, --snapshot and --frames, and the size, format and
    # frame count it must report.
    cli_grab: tuple
    # How `grab` states the driver's stamps, and why it says some ages are negative (None: none
    # may be).
    cli_timestamps: str
    cli_negative_ages: str | None
    # Class headings `controls` must show, at least how many lines, and `controls --set`'s
    # arguments with the lines it prints, the values `v4l2-ctl --get-ctrl` reads afterwards and
    # the `--set-ctrl` that restores the defaults.
    cli_control_classes: tuple
    cli_min_control_lines: int
    cli_sets: tuple
    # Whether the driver can be told to drop, wrap the sequence, refuse re-queues and kill a
    # stream (vivid's error-injection controls).
    fault_controls: bool
    # A mode whose rate is not whole: start(w, h, fps, format), the interval and fps in force, and
    # how `v4l2-ctl --get-parm` shows it; None where the camera offers none.
    fractional_mode: tuple | None
    # How many frames a reader that looks away 0.13 s after each of 12 frames must have been told
    # it lost, at least; and whether to read on until that many were lost (an emulated USB link
    # on a loaded host may carry so few frames that a look away misses none).
    slow_reader_lost_at_least: int
    slow_reader_reads_on: bool
    # The counter the camera writes into each frame's picture, after checking the picture, or
    # None where the picture carries none.
    picture_counter: Callable | None
    # Controls the first camera must offer (besides those every test names).
    required_controls: frozenset
    # Whether the camera offers a control of every type korvex offers, and vivid's test controls
    # (button, bitmask, 64-bit integer, autogain and gain).
    test_controls: bool
    # Sets and what they leave: (name, value, kept, what v4l2-ctl -C shows, controls set first).
    control_sets: list
    # Sets korvex or the driver refuses: (name, value, exception, text in its message).
    control_refusals: list
    # Where the camera records what it was set to (uvcvideo answers reads from its own cache, so
    # only the camera's record proves a set reached it), or None.
    control_record: pathlib.Path | None
    # Whether the camera has auto exposure, under which the exposure time is inactive.
    auto_exposure: bool
    # Modes streamed and checked frame by frame: (format, width, height, fps asked, the interval
    # the driver grants as (numerator, denominator)).
    stream_cases: list
    # Whether the driver stamps the end of a frame's period (a stamp then lies up to an interval
    # ahead of the clock) rather than the start of its reception.
    stamps_end_of_frame: bool
    # Frames are collected until their stamps span this long (the camera's time, which a stalled
    # guest does not shorten) and there are this many.
    stream_window_us: int
    stream_window_frames: int
    # The typical time per frame the camera numbered, as a share of the interval: at least, and
    # at most (None: frames may come slower, as over an emulated link that returns buffers late).
    period_low: float
    period_high: float | None
    # Frames the camera numbered per second of stamps, as a share of the rate asked, at most (None:
    # judged by the period alone).
    rate_at_most: float | None
    # The camera's log, where it states the interval it was committed to as a stream starts.
    stream_log: pathlib.Path | None
    # Whether the typical step between two frames get_frame hands out is the next frame (the
    # gadget camera's checks of each frame's bytes take less than a frame's time).
    typical_step_is_next: bool
    # The MJPEG modes the first camera offers, as v4l2-ctl lists them: (width, height, fps,
    # "MJPG"); [] for a camera without MJPEG.
    mjpeg_modes: list
    # The 75% colour bars of the camera's raw picture as RGB, left to right through its middle
    # row, and the (width, height, fps) modes to convert; None where not measured.
    raw_bars_rgb: list | None
    conversion_modes: list
    # A large raw mode of the camera, (width, height, fps), for conversions split over threads.
    large_mode: tuple
    # The first camera's nodes, plugged in: {"capture": path, "metadata": path or None}.
    plug_in: Callable[[], dict]
    # Takes every camera of the driver away (vivid: unbinds its platform device; uvcvideo: a real
    # USB detach of the gadget camera).
    unplug: Callable[[], None]


def _gadget_counter(frame) -> int:
    # Imported when first needed: picture.py reads the picture's statement from vm/uvc, on the
    # path only of the runs with a gadget camera.
    import picture

    return picture.counter(frame)


def _vivid_plug_in() -> dict:
    """vivid-000's nodes; its metadata node is None where vivid was loaded without one (the VMs
    of camera groups and of the README's examples)."""
    nodes = backends.vivid_bind_and_wait()
    capture = [p for p, c in nodes.items() if c & v4l2.CAP_VIDEO_CAPTURE]
    meta = [p for p, c in nodes.items() if c & v4l2.CAP_META_CAPTURE]
    assert len(capture) == 1 and len(meta) <= 1, f"vivid-000 has nodes {nodes}"
    return {"capture": capture[0], "metadata": meta[0] if meta else None}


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
    cli_usb_controller=None,
    cli_listed_rate="12.5",
    cli_mjpeg_lines=None,
    cli_grab=(["--fps", "25", "--size", "640x480"], (640, 480), "YUY2", 10),
    cli_timestamps="end of frame",
    # vivid stamps the end of a frame's period, which can lie ahead of its hand-over.
    cli_negative_ages="the driver stamps CLOCK_MONOTONIC at the end of each",
    # vivid's own class is headed by the name vivid gives it.
    cli_control_classes=("Vivid Controls", "User Controls"),
    cli_min_control_lines=61,
    cli_sets=(["brightness=200", "menu=Menu Item 4", "integer_32_bits=7"],
              ["brightness: set to 200, the driver kept 200",
               "menu: set to Menu Item 4, the driver kept Menu Item 4",
               "integer_32_bits: set to 7, the driver kept 7"],
              {"brightness": "200", "menu": "4", "integer_32_bits": "7"},
              "brightness=128,menu=3,integer_32_bits=0"),
    fault_controls=True,
    fractional_mode=((1280, 720, 12, korvex.Format.NV12), (2, 25), 12.5, "12.500 (25/2)"),
    # About three frames of 25 fps missed each time.
    slow_reader_lost_at_least=12,
    slow_reader_reads_on=False,
    picture_counter=None,
    required_controls=frozenset({"brightness", "contrast"}),
    test_controls=True,
    control_sets=[
        ("brightness", 77, 77, "77", {}),
        ("brightness", 300, 255, "255", {}),                  # the control core clamps
        ("integer_32_bits", -123456, -123456, "-123456", {}),
        ("integer_64_bits", 2**40 + 7, 2**40 + 7, str(2**40 + 7), {}),
        ("boolean", False, False, "0", {}),
        ("menu", "Menu Item 4", 4, "4", {}),
        ("menu", 1, 1, "1", {}),
        ("integer_menu", 2, 2, "2", {}),
        ("string", "abcd", "abcd", "abcd", {}),
    ],
    control_refusals=[
        ("menu", 2, ValueError, "1 'Menu Item 1', 3 'Menu Item 3'"),   # the gap
        ("menu", "No Such Item", ValueError, "got 'No Such Item'"),
        ("integer_32_bits", 2**31, ValueError, "from -2147483648 to 2147483647"),
        ("string", "abcdefgh", ValueError, "strings of 2 to 4 bytes"),
        ("brightness", "bright", TypeError, "takes an int, not str"),
        ("no_such_control", 1, KeyError, "no_such_control"),
        ("read_only_integer_32_bits", 1, RuntimeError, r"EACCES\); the control is read-only"),
    ],
    control_record=None,
    auto_exposure=False,
    stream_cases=[
        (korvex.Format.YUY2, 640, 480, 25, (1, 25)),
        (korvex.Format.NV12, 640, 480, 25, (1, 25)),
        (korvex.Format.YUY2, 1280, 720, 12, (2, 25)),     # 12.5 fps
        (korvex.Format.NV12, 1280, 720, 12, (2, 25)),
        (korvex.Format.YUY2, 1920, 1080, 5, (1, 5)),
        (korvex.Format.NV12, 1920, 1080, 5, (1, 5)),
        (korvex.Format.YUY2, 3840, 2160, 2, (1, 2)),
        (korvex.Format.NV12, 3840, 2160, 2, (1, 2)),
    ],
    stamps_end_of_frame=True,
    # The overlay changes with every frame; frames this far apart must differ.
    stream_window_us=1_000_000,
    stream_window_frames=2,
    # A vivid that fell behind catches up with a few short periods.
    period_low=0.75,
    period_high=1.25,
    rate_at_most=None,
    stream_log=None,
    typical_step_is_next=False,
    # vivid offers no MJPEG capture.
    mjpeg_modes=[],
    # White, yellow, cyan, green, magenta, red, blue, black.
    raw_bars_rgb=[(191, 191, 191), (191, 191, 0), (0, 191, 191), (0, 191, 0), (191, 0, 191),
                  (191, 0, 0), (0, 0, 191), (0, 0, 0)],
    conversion_modes=[(640, 480, 5), (1920, 1080, 5)],
    large_mode=(1920, 1080, 5),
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
    cli_usb_controller="vhci_hcd.0",
    cli_listed_rate=None,
    cli_mjpeg_lines=[(size, "30, 15, 10") for size in ("640x480", "1280x720", "1920x1080")],
    cli_grab=(["--format", "MJPEG", "--size", "1280x720", "--fps", "30"], (1280, 720), "MJPEG",
              20),
    # uvcvideo stamps the start of a frame's reception on CLOCK_MONOTONIC.
    cli_timestamps="start of exposure",
    cli_negative_ages=None,
    cli_control_classes=("User Controls", "Camera Controls"),
    cli_min_control_lines=12,
    cli_sets=(["brightness=200"], ["brightness: set to 200, the driver kept 200"],
              {"brightness": "200"}, "brightness=128"),
    fault_controls=False,
    fractional_mode=None,
    slow_reader_lost_at_least=1,
    slow_reader_reads_on=True,
    picture_counter=lambda frame: _gadget_counter(frame),
    # The usual camera controls vm/uvc's usb_f_uvc offers.
    required_controls=frozenset({
        "brightness", "contrast", "saturation", "white_balance_temperature", "gain",
        "power_line_frequency", "white_balance_automatic", "auto_exposure",
        "exposure_time_absolute", "focus_absolute", "zoom_absolute",
        "focus_automatic_continuous"}),
    test_controls=False,
    control_sets=[
        ("brightness", 77, 77, "77", {}),
        ("brightness", 300, 255, "255", {}),                      # clamped
        ("zoom_absolute", 9999, 500, "500", {}),                  # clamped
        # uvcvideo compares an unsigned control's value as unsigned: a negative one is kept as
        # the maximum, and korvex reports what the driver kept
        ("contrast", -4, 100, "100", {}),
        ("focus_absolute", 123, 125, "125", {"focus_automatic_continuous": False}),  # the step
        ("white_balance_temperature", 5003, 5000, "5000", {"white_balance_automatic": False}),
        ("power_line_frequency", "60 Hz", 2, "2", {}),            # a menu by its entry's name
        ("white_balance_automatic", False, False, "0", {}),
    ],
    control_refusals=[
        ("auto_exposure", 3, ValueError, "'auto_exposure' takes one of its entries"),
        ("brightness", "bright", TypeError, "takes an int, not str"),
        ("no_such_control", 1, KeyError, "no_such_control"),
    ],
    control_record=backends.UVC_STATE / "controls",
    auto_exposure=True,
    stream_cases=[
        # 720p at 10 fps is what this emulated link carries steadily
        (korvex.Format.YUY2, 640, 480, 30, (1, 30)),
        (korvex.Format.NV12, 640, 480, 30, (1, 30)),
        (korvex.Format.YUY2, 1280, 720, 10, (1, 10)),
        (korvex.Format.NV12, 1280, 720, 10, (1, 10)),
    ],
    stamps_end_of_frame=False,
    # Enough for the typical gap, however few frames a loaded host let the link carry.
    stream_window_us=1_500_000,
    stream_window_frames=5,
    # On a loaded host the emulated link returns buffers late and the responder skips the ticks
    # that find none free (it counts them at the stop).
    period_low=0.8,
    period_high=None,
    rate_at_most=1.2,
    stream_log=backends.UVC_STATE / "responder.log",
    typical_step_is_next=True,
    mjpeg_modes=[(w, h, fps, "MJPG") for w, h in ((640, 480), (1280, 720), (1920, 1080))
                 for fps in (30, 15, 10)],
    # Its raw picture is checked byte for byte instead (picture.py).
    raw_bars_rgb=None,
    conversion_modes=[],
    large_mode=(1280, 720, 10),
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
