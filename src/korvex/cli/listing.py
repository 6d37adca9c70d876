"""`list`: every capture device, with one line per size and format and the rates it offers there."""

from __future__ import annotations

from collections.abc import Iterable
from typing import Protocol, TextIO

import korvex

from .devices import refused_nodes, refused_text
from .errors import EXIT_OK, CliError


class _ModeLike(Protocol):
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def format(self) -> korvex.Format: ...
    @property
    def fps(self) -> float: ...


def rate_text(fps: float) -> str:
    """30 as "30", 12.5 as "12.5", 1/3 as "0.333": no trailing zeros, at most three decimals."""
    return f"{fps:.3f}".rstrip("0").rstrip(".")


def group_modes(modes: Iterable[_ModeLike]) -> list[tuple[str, str, list[float]]]:
    """(format name, WxH, rates) per size and format, in the order the driver first lists each
    (v4l2-ctl's grouping); the rates in the driver's order, each once."""
    groups: dict[tuple[str, str], list[float]] = {}
    for mode in modes:
        rates = groups.setdefault((mode.format.name, f"{mode.width}x{mode.height}"), [])
        if mode.fps not in rates:
            rates.append(mode.fps)
    return [(name, size, rates) for (name, size), rates in groups.items()]


def mode_lines(modes: Iterable[_ModeLike]) -> list[str]:
    groups = group_modes(modes)
    size_width = max((len(size) for _, size, _ in groups), default=0)
    return [f"{name:<5} {size:<{size_width}}  {', '.join(map(rate_text, rates))} fps"
            for name, size, rates in groups]


def identity_text(info: korvex.DeviceInfo) -> str:
    """The stable id (what `grab` and korvex.open() take to find this camera again) and the bus."""
    parts = []
    if info.stable_id:
        parts.append(f"stable id {info.stable_id}")
    if info.bus_info:
        parts.append(f"bus {info.bus_info}")
    return ", ".join(parts)


def usb_controller(bus_info: str | None) -> str | None:
    """The host controller a USB camera hangs on, from its bus ("usb-0000:00:14.0-1.2" gives
    "0000:00:14.0"): cameras on one controller share its bandwidth."""
    if not bus_info or not bus_info.startswith("usb-"):
        return None
    controller, dash, port = bus_info[4:].rpartition("-")
    return controller if dash and controller and port else None


def cmd_list(out: TextIO) -> int:
    cameras = korvex.list_devices()
    refused = refused_nodes()
    if not cameras:
        if refused:
            raise CliError(f"no V4L2 capture device this user may open: {refused_text(refused)}")
        print("No V4L2 capture devices found.", file=out)
        return EXIT_OK
    for info in cameras:
        print(f"[{info.index}] {info.name} ({info.unique_id})", file=out)
        identity = identity_text(info)
        if identity:
            print(f"    {identity}", file=out)
        controller = usb_controller(info.bus_info)
        if controller:
            print(f"    USB controller {controller}", file=out)
        lines = mode_lines(korvex.open(info).modes())
        if not lines:
            print("    no MJPEG, YUY2 or NV12 modes", file=out)
        for line in lines:
            print(f"    {line}", file=out)
    if refused:
        print(f"Not listed: {refused_text(refused)}.", file=out)
    return EXIT_OK
