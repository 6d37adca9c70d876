#!/usr/bin/env python3
"""Checks raw frames from the gadget camera against the responder's picture.

    python3 vm/uvc/check_frames.py --format YUYV --size 640x480 frames.raw

FILE holds whole frames back to back (what `v4l2-ctl --stream-to=FILE` writes). Every frame must be
the eight bars byte for byte, except its first 8 bytes, which must be a frame counter n and ~n
(uint32 little-endian each); counters must rise from frame to frame. Prints one summary line and
exits 0, or names the first wrong frame and byte and exits 1. The picture is described in
vm/uvc/README.md and at the top of responder/uvc-responder.c; this is its second, independent
statement, so a change to one without the other fails here.
"""
import argparse
import struct
import sys

# BT.601 limited-range 100% bars: (Y, U, V), white to black.
BARS = [(235, 128, 128), (210, 16, 146), (170, 166, 16), (145, 54, 34),
        (106, 202, 222), (81, 90, 240), (41, 240, 110), (16, 128, 128)]


def expected_frame(fourcc, width, height):
    if fourcc == "YUYV":
        row = bytearray()
        for x in range(0, width, 2):
            y, u, v = BARS[x * 8 // width]
            row += bytes((y, u, y, v))
        return bytes(row) * height
    if fourcc == "NV12":
        luma = bytes(BARS[x * 8 // width][0] for x in range(width))
        chroma = bytearray()
        for x in range(0, width, 2):
            _, u, v = BARS[x * 8 // width]
            chroma += bytes((u, v))
        return luma * height + bytes(chroma) * (height // 2)
    raise ValueError(f"no picture defined for {fourcc}")


def check(data, fourcc, width, height):
    """Returns (counters, error): the frame counters seen, and the first fault or None."""
    want = expected_frame(fourcc, width, height)
    size = len(want)
    if len(data) == 0 or len(data) % size:
        return [], f"{len(data)} bytes is not a whole number of {size}-byte frames"
    counters = []
    for i in range(len(data) // size):
        frame = data[i * size:(i + 1) * size]
        n, inv = struct.unpack_from("<II", frame)
        if inv != n ^ 0xFFFFFFFF:
            return counters, f"frame {i}: counter {n:#x} with complement {inv:#x}"
        if frame[8:] != want[8:]:
            at = next(j for j in range(8, size) if frame[j] != want[j])
            return counters, f"frame {i} (counter {n}): byte {at} is {frame[at]}, not {want[at]}"
        if counters and n <= counters[-1]:
            return counters, f"frame {i}: counter {n} after {counters[-1]}"
        counters.append(n)
    return counters, None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--format", required=True, choices=["YUYV", "NV12"])
    ap.add_argument("--size", required=True, help="WIDTHxHEIGHT")
    ap.add_argument("file")
    args = ap.parse_args(argv)
    width, height = (int(v) for v in args.size.lower().split("x"))
    with open(args.file, "rb") as f:
        data = f.read()
    counters, error = check(data, args.format, width, height)
    if error:
        print(f"check_frames: {error}", file=sys.stderr)
        return 1
    gaps = sum(b - a - 1 for a, b in zip(counters, counters[1:]))
    print(f"{len(counters)} frames match the bars; counters {counters[0]}..{counters[-1]}, "
          f"{gaps} skipped between them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
