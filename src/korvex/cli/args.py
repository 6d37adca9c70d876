"""The command line: the parser, the checks on each value, and the typed options a command runs with."""

from __future__ import annotations

import argparse
import os
import re
from collections.abc import Callable
from dataclasses import dataclass

import korvex

from . import snapshot
from .errors import PROG

DEFAULT_SIZE = (640, 480)
DEFAULT_FPS = 30
DEFAULT_SECONDS = 5.0

UINT32_MAX = 2**32 - 1


@dataclass(frozen=True)
class GrabOptions:
    """What `grab` was asked to do, checked and typed."""

    device: int | str  # a list index or a node path
    size: tuple[int, int]
    fps: int
    format: korvex.Format
    frames: int | None  # stop after this many frames ...
    seconds: float | None  # ... or after this long (never both)
    snapshot: str | None
    verbose: bool


@dataclass(frozen=True)
class RecordOptions:
    """What `record` was asked to do."""

    device: int | str
    file: str
    size: tuple[int, int]
    fps: int
    format: korvex.Format
    seconds: float
    codec: str


@dataclass(frozen=True)
class ServeOptions:
    """What `serve` was asked to do."""

    device: int | str
    size: tuple[int, int]
    fps: int
    format: korvex.Format
    host: str
    port: int


@dataclass(frozen=True)
class ControlsOptions:
    """What `controls` was asked to do."""

    device: int | str
    set: list[str]  # NAME=VALUE texts, in order; none: list the controls


def _size(text: str) -> tuple[int, int]:
    m = re.fullmatch(r"\s*(\d+)\s*[xX]\s*(\d+)\s*", text)
    if not m:
        raise argparse.ArgumentTypeError(f"invalid size {text!r}: expected WIDTHxHEIGHT, e.g. 640x480")
    w, h = int(m.group(1)), int(m.group(2))
    if not (0 < w <= UINT32_MAX and 0 < h <= UINT32_MAX):
        raise argparse.ArgumentTypeError(f"invalid size {text!r}: width and height must be positive")
    return w, h


def _positive_int(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid value {text!r}: expected a whole number") from None
    if not 0 < n <= UINT32_MAX:
        raise argparse.ArgumentTypeError(f"invalid value {text!r}: must be 1 or more")
    return n


def _positive_float(text: str) -> float:
    try:
        x = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid value {text!r}: expected a number of seconds") from None
    if not (x > 0 and x < float("inf")):
        raise argparse.ArgumentTypeError(f"invalid value {text!r}: must be more than 0")
    return x


# Every format a camera streams, by the name `list` shows, and the V4L2 names they also go by.
_GRAB_FORMATS = ("YUY2", "NV12", "MJPEG", "GREY", "Y16", "Y10", "Y12", "UYVY", "I420")
_ALIASES = {"YUYV": "YUY2", "MJPG": "MJPEG", "YU12": "I420"}
# record and serve encode or show these three.
_STREAM_FORMATS = ("YUY2", "NV12", "MJPEG")


def _choices(names: tuple[str, ...]) -> str:
    return ", ".join(names[:-1]) + " or " + names[-1]


def _format_of(names: tuple[str, ...]) -> Callable[[str], korvex.Format]:
    def parse(text: str) -> korvex.Format:
        name = text.strip().upper()
        name = _ALIASES.get(name, name)
        if name in names:
            return korvex.Format[name]
        raise argparse.ArgumentTypeError(f"invalid format {text!r}: choose {_choices(names)}")
    return parse


_format = _format_of(_STREAM_FORMATS)
_grab_format = _format_of(_GRAB_FORMATS)


def _device(text: str) -> int | str:
    if re.fullmatch(r"\d+", text):
        return int(text)
    if text.startswith("/") or ":" in text:  # a node path or link, or a stable id
        return text
    raise argparse.ArgumentTypeError(
        f"invalid device {text!r}: expected an index such as 0, a node path such as /dev/video0 "
        "or a stable id as `list` shows it")


def _snapshot_path(text: str) -> str:
    # Refused now rather than after the grab, whose frames would then be lost.
    parent = os.path.dirname(os.path.abspath(text))
    if not os.path.isdir(parent):
        raise argparse.ArgumentTypeError(f"cannot write {text!r}: folder {parent!r} does not exist")
    try:
        snapshot.image_format(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"cannot write {text!r}: {e}") from None
    try:
        snapshot.check_writable(text)
    except OSError as e:
        raise argparse.ArgumentTypeError(f"cannot write {text!r}: {e.strerror}") from None
    return text


def _port(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid port {text!r}: expected a whole number") from None
    if not 0 <= n <= 65535:
        raise argparse.ArgumentTypeError(f"invalid port {text!r}: must be 0 to 65535")
    return n


def _add_mode(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--size", type=_size, default=DEFAULT_SIZE, metavar="WxH",
                        help="requested frame size (default: %dx%d)" % DEFAULT_SIZE)
    parser.add_argument("--fps", type=_positive_int, default=DEFAULT_FPS, metavar="N",
                        help=f"requested frame rate (default: {DEFAULT_FPS})")
    parser.add_argument("--format", type=_format, default=korvex.Format.YUY2,
                        metavar="YUY2|NV12|MJPEG", help="pixel format to capture (default: YUY2)")


def _add_device(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("device", nargs="?", default=0, type=_device, metavar="DEVICE",
                        help="list index, node path such as /dev/video0, or stable id as `list` "
                             "shows it (default: 0)")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="List V4L2 cameras and their modes, or stream from one and report the stream.",
        epilog="Without a command, lists the cameras. Exit status: 0 success, 1 camera or stream "
               "failure, 2 bad command line, 130 interrupted.",
    )
    # Read by name: the generated stub leaves the module's dunder attributes out.
    version = str(getattr(korvex, "__version__"))
    parser.add_argument("--version", action="version", version=f"korvex {version}",
                        help="print korvex's version and exit")
    sub = parser.add_subparsers(dest="command", metavar="{list,grab,controls,record,serve}")
    sub.add_parser("list", help="list every capture device with the modes it offers",
                   description="List every V4L2 capture device with the modes it offers.")
    grab = sub.add_parser(
        "grab", help="stream from one camera and report count, rate, skipped frames and ages",
        description="Stream from one camera, then report frames received, rate, frames skipped "
                    "(from timestamp gaps) and each frame's age when it was taken.")
    _add_device(grab)
    grab.add_argument("--size", type=_size, default=DEFAULT_SIZE, metavar="WxH",
                      help="requested frame size (default: %dx%d); the driver may pick the "
                           "nearest it offers" % DEFAULT_SIZE)
    grab.add_argument("--fps", type=_positive_int, default=DEFAULT_FPS, metavar="N",
                      help=f"requested frame rate (default: {DEFAULT_FPS})")
    grab.add_argument("--format", type=_grab_format, default=korvex.Format.YUY2,
                      metavar="|".join(_GRAB_FORMATS),
                      help="pixel format to capture (default: YUY2; YUYV, MJPG and YU12 name "
                           "YUY2, MJPEG and I420 too); MJPEG frames are decoded only for the "
                           "snapshot")
    amount = grab.add_mutually_exclusive_group()
    amount.add_argument("--frames", type=_positive_int, metavar="N",
                        help="stop after N frames")
    amount.add_argument("--seconds", type=_positive_float, metavar="S",
                        help=f"stop after S seconds (default: {DEFAULT_SECONDS:g} when --frames "
                             "is not given)")
    grab.add_argument("--snapshot", type=_snapshot_path, metavar="FILE.png",
                      help="save the last complete frame as a picture, in the format its "
                           "extension names (.png, .jpg, .bmp, .tiff, ...)")
    grab.add_argument("-v", "--verbose", action="store_true",
                      help="print every frame's timestamp and age as it is taken")
    controls = sub.add_parser(
        "controls", help="list a camera's controls as v4l2-ctl -L does, or set some",
        description="List a camera's controls (name, id, type, range, default, value, flags, "
                    "menu entries) as v4l2-ctl -L does, or set some with --set.")
    _add_device(controls)
    controls.add_argument("--set", nargs="+", action="extend", default=[], metavar="NAME=VALUE",
                          help="set controls in this order and print the value each kept; a "
                               "menu takes an entry's index or name, a boolean 0/1 or "
                               "true/false, a button any value")
    record = sub.add_parser(
        "record", help="record a camera's stream to a video file (MJPEG as the camera sent it)",
        description="Record a camera's stream to FILE (.mkv Matroska, .avi AVI): MJPEG frames go "
                    "in byte for byte, raw frames are encoded (FFV1 by default); every packet "
                    "keeps its frame's timestamp. Needs PyAV: pip install korvex[record].")
    _add_device(record)
    record.add_argument("file", metavar="FILE", help="the video file to write (.mkv or .avi)")
    _add_mode(record)
    record.add_argument("--seconds", type=_positive_float, default=DEFAULT_SECONDS, metavar="S",
                        help=f"record for S seconds (default: {DEFAULT_SECONDS:g})")
    record.add_argument("--codec", default="ffv1", metavar="NAME",
                        help="encoder for raw formats, any PyAV offers (default: ffv1, lossless)")
    serve = sub.add_parser(
        "serve", help="serve a live preview page with the camera's picture and controls",
        description="Serve a web page with the camera's live picture, its mode, rate, drops and "
                    "frame age, and its controls. Needs aiohttp: pip install korvex[serve]. On "
                    "any address but loopback, the page needs the token printed in its URL.")
    _add_device(serve)
    _add_mode(serve)
    serve.add_argument("--host", default="127.0.0.1", metavar="H",
                       help="address to listen on (default: 127.0.0.1, this machine only)")
    serve.add_argument("--port", type=_port, default=8080, metavar="N",
                       help="port to listen on (default: 8080; 0 picks a free one)")
    return parser


def record_options(ns: argparse.Namespace) -> RecordOptions:
    return RecordOptions(device=ns.device, file=ns.file, size=ns.size, fps=ns.fps,
                         format=ns.format, seconds=ns.seconds, codec=ns.codec)


def serve_options(ns: argparse.Namespace) -> ServeOptions:
    return ServeOptions(device=ns.device, size=ns.size, fps=ns.fps, format=ns.format,
                        host=ns.host, port=ns.port)


def controls_options(ns: argparse.Namespace) -> ControlsOptions:
    return ControlsOptions(device=ns.device, set=list(ns.set))


def grab_options(ns: argparse.Namespace) -> GrabOptions:
    """The parsed `grab` command line as typed options; the default duration filled in."""
    frames: int | None = ns.frames
    seconds: float | None = ns.seconds
    if frames is None and seconds is None:
        seconds = DEFAULT_SECONDS
    return GrabOptions(device=ns.device, size=ns.size, fps=ns.fps, format=ns.format,
                       frames=frames, seconds=seconds, snapshot=ns.snapshot,
                       verbose=bool(ns.verbose))
