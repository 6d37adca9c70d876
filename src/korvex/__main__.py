"""python -m korvex: list the cameras present and the modes each offers."""

import sys

import korvex


def main() -> int:
    cameras = korvex.list_devices()
    if not cameras:
        print("No V4L2 capture devices found.")
        return 0
    for info in cameras:
        print(f"[{info.index}] {info.name} ({info.unique_id})")
        modes = korvex.open(info).get_supported_formats()
        if not modes:
            print("    no NV12 or YUY2 modes")
        for mode in modes:
            print(f"    {mode!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
