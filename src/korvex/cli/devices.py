"""Finding the camera a command line names: by its index in the list, its node path (or a link
to it) or its stable id."""

from __future__ import annotations

import errno
import grp
import os
import re
import stat
from collections.abc import Callable

import korvex

from .args import UINT32_MAX
from .errors import CliError, error_text


def open_device(device: int | str, on_disconnected: Callable[[], object] | None = None) -> korvex.Device:
    """Opens the camera named by list index, node path (or a link to it) or stable id, or raises
    CliError saying why not."""
    if isinstance(device, int):
        try:
            if device > UINT32_MAX:  # open() would refuse it as no index at all
                raise RuntimeError("Device index out of range")
            return korvex.open(device, on_disconnected=on_disconnected)
        except RuntimeError as e:
            raise CliError(f"{e} ({count_text(len(korvex.list_devices()))})") from None
    try:
        # The library finds the camera a node path, a /dev/v4l link or a stable id names, and tells
        # a node this user may not open (and what would let them) from none.
        try:
            return korvex.open(device, on_disconnected=on_disconnected)
        except ValueError:
            # A link of the user's own (a udev SYMLINK rule's /dev/camera) names its node.
            target = os.path.realpath(device) if device.startswith("/") else device
            if target == device:
                raise
            return korvex.open(target, on_disconnected=on_disconnected)
    except korvex.DeviceError as e:
        raise CliError(f"cannot open {device}: {error_text(e)}") from None
    except ValueError:
        pass
    cameras = korvex.list_devices()
    if not device.startswith("/"):
        known = ", ".join(i.stable_id for i in cameras if i.stable_id) or "none"
        raise CliError(f"no camera present has the stable id {device} (stable ids: {known})")
    known = ", ".join(i.unique_id for i in cameras) or "none"
    raise CliError(f"{device} is not a V4L2 capture device (capture devices: {known})")


def count_text(n: int) -> str:
    text = "no capture devices present" if n == 0 else \
        f"{n} capture device{'s' if n != 1 else ''} present, indexes 0 to {n - 1}"
    refused = refused_nodes()
    return f"{text}; {refused_text(refused)}" if refused else text


def refused_nodes() -> list[str]:
    """The /dev/video* nodes this user may not open: the library's listing passes over them
    without a word, which would read as "no camera here"."""
    try:
        names = os.listdir("/dev")
    except OSError:
        return []
    refused = []
    for name in sorted(names, key=_node_order):
        if not re.fullmatch(r"video\d+", name):
            continue
        path = "/dev/" + name
        try:
            fd = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            if e.errno in (errno.EACCES, errno.EPERM):
                refused.append(path)
            continue
        os.close(fd)
    return refused


def _node_order(name: str) -> tuple[str, int]:
    m = re.fullmatch(r"(\D*)(\d+)", name)
    return (m.group(1), int(m.group(2))) if m else (name, -1)


def refused_text(paths: list[str]) -> str:
    """Names the refused nodes and what lets the user open them."""
    groups = sorted({g for g in map(_group_of, paths) if g is not None})
    if groups:
        fix = (f"they belong to group {', '.join(repr(g) for g in groups)}: add the user to it "
               f"(sudo usermod -aG {groups[0]} $USER) and log in again")
    else:
        fix = "add the user to the group that owns them (usually 'video') and log in again"
    return f"permission denied opening {', '.join(paths)}; {fix}"


def _group_of(path: str) -> str | None:
    """The node's group, when joining it would let the user open the node."""
    try:
        st = os.stat(path)
        if st.st_mode & (stat.S_IRGRP | stat.S_IWGRP) != stat.S_IRGRP | stat.S_IWGRP:
            return None
        return grp.getgrgid(st.st_gid).gr_name
    except (OSError, KeyError):
        return None
