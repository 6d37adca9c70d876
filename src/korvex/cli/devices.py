"""Finding the camera a command line names: by its index in the list or by its node path."""

from __future__ import annotations

import os
from collections.abc import Callable

import korvex

from .args import UINT32_MAX
from .errors import CliError


def open_device(device: int | str, on_disconnected: Callable[[], object] | None = None) -> korvex.Device:
    """Opens the camera named by list index or node path, or raises CliError saying why not."""
    if isinstance(device, int):
        try:
            if device > UINT32_MAX:  # open() would refuse it as no index at all
                raise RuntimeError("Device index out of range")
            return korvex.open(device, on_disconnected=on_disconnected)
        except RuntimeError as e:
            raise CliError(f"{e} ({count_text(len(korvex.list_devices()))})") from None
    # A DeviceInfo can only come from the list, so a node the list does not hold cannot be opened;
    # links such as /dev/v4l/by-id/... name the same node as their target.
    cameras = korvex.list_devices()
    wanted = {device, os.path.realpath(device)}
    for info in cameras:
        if info.unique_id in wanted or os.path.realpath(info.unique_id) in wanted:
            return korvex.open(info, on_disconnected=on_disconnected)
    known = ", ".join(i.unique_id for i in cameras) or "none"
    raise CliError(f"{device} is not a V4L2 capture device (capture devices: {known})")


def count_text(n: int) -> str:
    return "no capture devices present" if n == 0 else \
        f"{n} capture device{'s' if n != 1 else ''} present, indexes 0 to {n - 1}"
