#!/usr/bin/env python3
"""Checks raw frames from the gadget camera against the responder's picture.

    python3 vm/uvc/check_frames.py --format YUYV --size 640x480 frames.raw
    python3 vm/uvc/check_frames.py --format MJPG --size 1280x720 [--jpegs DIR] frames.raw

FILE holds whole frames back to back (what `v4l2-ctl --stream-to=FILE` writes). Every YUYV, NV12,
GREY or Y16 frame (`--format "Y16 "`, with its space) must be the eight bars byte for byte (GREY the
bars' Y, Y16 that Y times 256, little-endian), except its first 8 bytes, which must be a frame counter
n and ~n (uint32 little-endian each); counters must rise from frame to frame. Prints one summary
line and exits 0, or names the first wrong frame and byte and exits 1. The picture is described in
vm/uvc/README.md and at the top of responder/uvc-responder.c; this is its second, independent
statement, so a change to one without the other fails here.

An MJPEG frame must be, byte for byte, what the schedule in DIR/WIDTHxHEIGHT/schedule names for its
counter (DIR is /run/korvex-uvc/mjpeg, which gadget-up links to the JPEGs it was given): the JPEG
file with the comment "korvex frame NNNNNNNNNN" put after its start marker, cut to the kept length
for a truncated one (see responder/uvc-jpegs.c).
"""
import argparse
import os
import re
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
    if fourcc == "GREY":
        return bytes(BARS[x * 8 // width][0] for x in range(width)) * height
    if fourcc == "Y16 ":
        return b"".join(bytes((0, BARS[x * 8 // width][0])) for x in range(width)) * height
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


# ------------------------------------------------------------------------------------------ MJPEG

MJPEG_DIR = "/run/korvex-uvc/mjpeg"
# Start marker, then a comment segment of 2 + 23 bytes holding the counter.
COMMENT = re.compile(rb"\A\xff\xd8\xff\xfe\x00\x19korvex frame (\d{10})")
COMMENT_BYTES = 27
# Bars in RGB above the grey ramp: white, yellow, cyan, green, magenta, red, blue, black.
RGB_BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0),
            (255, 0, 255), (255, 0, 0), (0, 0, 255), (0, 0, 0)]


def jpeg_picture(x, y, width, height):
    """The RGB the responder's JPEGs were encoded from, at pixel (x, y)."""
    if y < height - height // 4:
        return RGB_BARS[x * 8 // width]
    v = x * 255 // (width - 1)
    return (v, v, v)


class Schedule:
    """The cycle of JPEGs the responder sends at one size: entry n mod len for frame n."""

    def __init__(self, width, height, folder=MJPEG_DIR):
        path = os.path.join(folder, f"{width}x{height}")
        self.entries = []  # (file name, kept bytes or 0, kind)
        files = {}
        with open(os.path.join(path, "schedule")) as f:
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                name, keep, kind = line.split()
                if name not in files:
                    with open(os.path.join(path, name), "rb") as jf:
                        files[name] = jf.read()
                self.entries.append((name, int(keep), kind))
        self.files = files

    def __len__(self):
        return len(self.entries)

    def kind(self, n):
        """'whole', 'nodht' (no Huffman tables: the standard ones are meant) or 'truncated'."""
        return self.entries[n % len(self.entries)][2]

    def frame(self, n):
        """The bytes the responder sends as frame n of a stream."""
        name, keep, _ = self.entries[n % len(self.entries)]
        data = self.files[name]
        whole = data[:2] + b"\xff\xfe\x00\x19" + b"korvex frame %010d" % n + data[2:]
        return whole[:keep] if keep else whole


def jpeg_counter(frame):
    """The counter in a frame's comment, or None when the frame does not start with one."""
    m = COMMENT.match(frame)
    return int(m.group(1)) if m else None


def check_mjpeg(data, schedule):
    """Splits a --stream-to dump at each frame's start (its counter's comment) and holds every frame
    against the schedule. Returns (counters, error)."""
    starts = [m.start() for m in re.finditer(rb"\xff\xd8\xff\xfe\x00\x19korvex frame \d{10}", data)]
    if not starts or starts[0] != 0:
        return [], "the data does not start with a counted JPEG"
    counters = []
    for i, (a, b) in enumerate(zip(starts, starts[1:] + [len(data)])):
        frame = data[a:b]
        n = jpeg_counter(frame)
        want = schedule.frame(n)
        if frame != want:
            at = next((j for j in range(min(len(frame), len(want))) if frame[j] != want[j]),
                      min(len(frame), len(want)))
            return counters, (f"frame {i} (counter {n}, {schedule.kind(n)}): {len(frame)} bytes, "
                              f"{len(want)} expected, first difference at {at}")
        if counters and n <= counters[-1]:
            return counters, f"frame {i}: counter {n} after {counters[-1]}"
        counters.append(n)
    return counters, None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--format", required=True, choices=["YUYV", "NV12", "GREY", "Y16 ", "MJPG"])
    ap.add_argument("--size", required=True, help="WIDTHxHEIGHT")
    ap.add_argument("--jpegs", default=MJPEG_DIR, help="the MJPEG frames' folder (MJPG only)")
    ap.add_argument("file")
    args = ap.parse_args(argv)
    width, height = (int(v) for v in args.size.lower().split("x"))
    with open(args.file, "rb") as f:
        data = f.read()
    if args.format == "MJPG":
        counters, error = check_mjpeg(data, Schedule(width, height, args.jpegs))
    else:
        counters, error = check(data, args.format, width, height)
    if error:
        print(f"check_frames: {error}", file=sys.stderr)
        return 1
    gaps = sum(b - a - 1 for a, b in zip(counters, counters[1:]))
    what = "the schedule's JPEGs" if args.format == "MJPG" else "the bars"
    print(f"{len(counters)} frames match {what}; counters {counters[0]}..{counters[-1]}, "
          f"{gaps} skipped between them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
