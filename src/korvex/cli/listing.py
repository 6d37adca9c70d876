"""`list`: every capture device with the modes it offers."""

from __future__ import annotations

from typing import TextIO

import korvex

from .errors import EXIT_OK


def cmd_list(out: TextIO) -> int:
    cameras = korvex.list_devices()
    if not cameras:
        print("No V4L2 capture devices found.", file=out)
        return EXIT_OK
    for info in cameras:
        print(f"[{info.index}] {info.name} ({info.unique_id})", file=out)
        modes = korvex.open(info).get_supported_formats()
        if not modes:
            print("    no NV12 or YUY2 modes", file=out)
        for mode in modes:
            print(f"    {mode!r}", file=out)
    return EXIT_OK
