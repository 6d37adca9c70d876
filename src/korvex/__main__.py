"""python -m korvex: list the cameras present, or stream from one and report how the stream went.

    python -m korvex [list]
    python -m korvex grab [DEVICE] [--size WxH] [--fps N] [--format YUY2|NV12]
                          [--frames N | --seconds S] [--snapshot FILE.png] [--verbose]
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import sys
import threading
import time
from dataclasses import dataclass, field

import korvex

PROG = "python -m korvex"

EXIT_OK = 0
EXIT_FAILURE = 1  # the camera or the stream let us down
EXIT_USAGE = 2  # argparse's own convention for a bad command line
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report a job ended by Ctrl-C

DEFAULT_SIZE = (640, 480)
DEFAULT_FPS = 30
DEFAULT_SECONDS = 5.0

# A gap this much longer than the usual interval means frames went missing in between; below it,
# ordinary jitter of the driver's clock or of our polling would be counted as losses.
SKIP_FACTOR = 1.5
# A stream may take a while to deliver its first frame (drivers warm the sensor up after STREAMON).
# No frame for this long, plus a few frame periods for slow rates, and the stream is taken as dead.
FIRST_FRAME_GRACE_S = 2.0
TIMEOUT_PERIODS = 3
# Between empty polls we sleep a fraction of the frame period: short enough that a frame is taken
# soon after it lands (its age is what we report), long enough that waiting costs no CPU.
POLL_FRACTION = 0.25
POLL_MIN_S = 0.0005
POLL_MAX_S = 0.02

UINT32_MAX = 2**32 - 1


class CliError(Exception):
    """A camera, a stream or a file that let the command down; reported without a traceback."""


# ---- argument parsing ---------------------------------------------------------------------------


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


def _format(text: str) -> korvex.Format:
    name = text.strip().upper()
    if name in ("YUY2", "YUYV"):
        return korvex.Format.YUY2
    if name == "NV12":
        return korvex.Format.NV12
    raise argparse.ArgumentTypeError(f"invalid format {text!r}: choose YUY2 or NV12")


def _device(text: str) -> int | str:
    if re.fullmatch(r"\d+", text):
        return int(text)
    if text.startswith("/"):
        return text
    raise argparse.ArgumentTypeError(
        f"invalid device {text!r}: expected an index such as 0 or a node path such as /dev/video0")


def _snapshot_path(text: str) -> str:
    parent = os.path.dirname(os.path.abspath(text))
    if not os.path.isdir(parent):
        raise argparse.ArgumentTypeError(f"cannot write {text!r}: folder {parent!r} does not exist")
    return text


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="List V4L2 cameras and their modes, or stream from one and report the stream.",
        epilog="Without a command, lists the cameras. Exit status: 0 success, 1 camera or stream "
               "failure, 2 bad command line, 130 interrupted.",
    )
    sub = parser.add_subparsers(dest="command", metavar="{list,grab}")
    sub.add_parser("list", help="list every capture device with the modes it offers",
                   description="List every V4L2 capture device with the modes it offers.")
    grab = sub.add_parser(
        "grab", help="stream from one camera and report count, rate, skipped frames and ages",
        description="Stream from one camera, then report frames received, rate, frames skipped "
                    "(from timestamp gaps) and each frame's age when it was taken.")
    grab.add_argument("device", nargs="?", default=0, type=_device, metavar="DEVICE",
                      help="list index or node path such as /dev/video0 (default: 0)")
    grab.add_argument("--size", type=_size, default=DEFAULT_SIZE, metavar="WxH",
                      help="requested frame size (default: %dx%d); the driver may pick the "
                           "nearest it offers" % DEFAULT_SIZE)
    grab.add_argument("--fps", type=_positive_int, default=DEFAULT_FPS, metavar="N",
                      help=f"requested frame rate (default: {DEFAULT_FPS})")
    grab.add_argument("--format", type=_format, default=korvex.Format.YUY2, metavar="YUY2|NV12",
                      help="pixel format to capture (default: YUY2)")
    amount = grab.add_mutually_exclusive_group()
    amount.add_argument("--frames", type=_positive_int, metavar="N",
                        help="stop after N frames")
    amount.add_argument("--seconds", type=_positive_float, metavar="S",
                        help=f"stop after S seconds (default: {DEFAULT_SECONDS:g} when --frames "
                             "is not given)")
    grab.add_argument("--snapshot", type=_snapshot_path, metavar="FILE.png",
                      help="save the last complete frame as a PNG image")
    grab.add_argument("-v", "--verbose", action="store_true",
                      help="print every frame's timestamp and age as it is taken")
    return parser


# ---- list ---------------------------------------------------------------------------------------


def cmd_list(out) -> int:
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


# ---- grab ---------------------------------------------------------------------------------------


def _now_us() -> int:
    # Frames carry the kernel's CLOCK_MONOTONIC capture time; the age is read off that clock by
    # name, not off whatever clock time.monotonic() is built on.
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


@dataclass
class GrabStats:
    started: float = 0.0  # time.monotonic() when streaming began
    ended: float = 0.0
    timestamps: list[int] = field(default_factory=list)  # microseconds, as the frames carry them
    ages_us: list[int] = field(default_factory=list)
    incomplete: int = 0
    sizes: dict[tuple[int, int], int] = field(default_factory=dict)
    formats: set = field(default_factory=set)

    @property
    def received(self) -> int:
        return len(self.timestamps)

    @property
    def elapsed(self) -> float:
        return max(0.0, self.ended - self.started)

    def add(self, frame, age_us: int, complete: bool) -> None:
        self.timestamps.append(frame.timestamp)
        self.ages_us.append(age_us)
        if not complete:
            self.incomplete += 1
        key = (frame.width, frame.height)
        self.sizes[key] = self.sizes.get(key, 0) + 1
        self.formats.add(frame.format)


def median_interval_us(timestamps: list[int]) -> float | None:
    intervals = [b - a for a, b in zip(timestamps, timestamps[1:])]
    if len(intervals) < 2:
        return None  # one interval is its own median: no gap could ever stand out
    return statistics.median(intervals)


def estimate_skipped(timestamps: list[int]) -> int | None:
    """Frames missing from the sequence, judged by gaps longer than SKIP_FACTOR x the median."""
    median = median_interval_us(timestamps)
    if median is None or median <= 0:
        return None
    skipped = 0
    for a, b in zip(timestamps, timestamps[1:]):
        gap = b - a
        if gap > SKIP_FACTOR * median:
            # A gap of k intervals hides k - 1 frames; round() absorbs jitter on either side.
            skipped += max(1, round(gap / median) - 1)
    return skipped


def timestamp_rate(timestamps: list[int]) -> float | None:
    if len(timestamps) < 2 or timestamps[-1] <= timestamps[0]:
        return None
    return (len(timestamps) - 1) * 1e6 / (timestamps[-1] - timestamps[0])


def _ms(us: float) -> str:
    return f"{us / 1000:.2f} ms"


# BT.601, limited ("studio") range, as UVC cameras and vivid deliver YUY2 and NV12.
_Y_SCALE = 255.0 / 219.0
_RV = 1.596
_GU = 0.392
_GV = 0.813
_BU = 2.017


def _upsample(plane, rows: int, cols: int, rep_rows: int):
    """Chroma brought to full size by repetition; odd sizes repeat the last sample once more."""
    import numpy as np

    full = np.repeat(plane, 2, axis=1)
    if rep_rows > 1:
        full = np.repeat(full, rep_rows, axis=0)
    pad_r, pad_c = max(0, rows - full.shape[0]), max(0, cols - full.shape[1])
    if pad_r or pad_c:
        full = np.pad(full, ((0, pad_r), (0, pad_c)), mode="edge")
    return full[:rows, :cols]


def _chroma_pair(interleaved):
    """Splits rows of alternating U,V bytes. An odd width ends on a lone U: its V is the one
    before it (or neutral grey for a row of one pixel)."""
    import numpy as np

    u = interleaved[:, 0::2]
    v = interleaved[:, 1::2]
    if v.shape[1] < u.shape[1]:
        last = v[:, -1:] if v.shape[1] else np.full((v.shape[0], 1), 128, dtype=np.uint8)
        v = np.concatenate([v, last], axis=1)
    return u, v


def yuv_to_rgb(y, u, v):
    """BT.601 limited-range Y'CbCr (all planes full size, uint8) to an (H, W, 3) uint8 RGB image."""
    import numpy as np

    yf = (y.astype(np.float32) - 16.0) * _Y_SCALE
    uf = u.astype(np.float32) - 128.0
    vf = v.astype(np.float32) - 128.0
    # The chroma coefficients above are already scaled for limited range (224 steps).
    rgb = np.empty(y.shape + (3,), dtype=np.float32)
    rgb[..., 0] = yf + _RV * vf
    rgb[..., 1] = yf - _GU * uf - _GV * vf
    rgb[..., 2] = yf + _BU * uf
    return np.clip(np.rint(rgb), 0, 255).astype(np.uint8)


def frame_to_rgb(frame):
    """The frame's pixels as RGB, computed in NumPy from its YUY2 or NV12 planes."""
    h, w = frame.height, frame.width
    if frame.format == korvex.Format.YUY2:
        packed = frame.to_yuy2()
        y = packed[:, :, 0]
        u, v = _chroma_pair(packed[:, :, 1])
        return yuv_to_rgb(y, _upsample(u, h, w, 1), _upsample(v, h, w, 1))
    if frame.format == korvex.Format.NV12:
        y, uv = frame.to_nv12()
        u, v = _chroma_pair(uv)
        return yuv_to_rgb(y, _upsample(u, h, w, 2), _upsample(v, h, w, 2))
    raise CliError(f"cannot convert a {frame.format.name} frame to RGB")


def save_png(frame, path: str) -> None:
    # OpenCV publishes no wheel for the free-threaded interpreter, so it cannot be used here:
    # the colour conversion is NumPy's and Pillow only encodes the PNG.
    from PIL import Image

    Image.fromarray(frame_to_rgb(frame), "RGB").save(path, format="PNG")


def _frame_complete(frame) -> bool:
    # A frame the driver delivered short carries no planes: its arrays cannot be taken.
    try:
        if frame.format == korvex.Format.NV12:
            frame.to_nv12()
        else:
            frame.to_yuy2()
    except RuntimeError:
        return False
    return True


class Progress:
    """One line rewritten in place on a terminal; a plain line every second elsewhere."""

    TTY_INTERVAL = 0.2
    PLAIN_INTERVAL = 1.0
    # Back to the line's start and erase to its end: also whatever the terminal echoed after it,
    # such as the ^C of an interrupt.
    ERASE_LINE = "\r\x1b[K"

    def __init__(self, stream, quiet_on_tty: bool):
        self.stream = stream
        try:
            self.tty = stream.isatty()
        except (AttributeError, ValueError):
            self.tty = False
        # Per-frame lines (--verbose) would be torn by a line rewritten under them.
        self.enabled = not (self.tty and quiet_on_tty)
        self.last = None
        self.drawn = False

    def update(self, stats: GrabStats, now: float) -> None:
        if not self.enabled:
            return
        if self.last is None:
            self.last = now
            return
        interval = self.TTY_INTERVAL if self.tty else self.PLAIN_INTERVAL
        if now - self.last < interval:
            return
        self.last = now
        elapsed = max(0.0, now - stats.started)
        rate = (stats.received / elapsed) if elapsed > 0 else 0.0
        age = _ms(stats.ages_us[-1]) if stats.ages_us else "-"
        text = f"{elapsed:6.1f} s  {stats.received} frames  {rate:.1f} fps  last age {age}"
        if self.tty:
            self.stream.write(self.ERASE_LINE + text)
            self.drawn = True
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def finish(self) -> None:
        if self.drawn:
            self.stream.write(self.ERASE_LINE)
            self.stream.flush()


def _open_device(device: int | str, on_disconnected):
    """Opens the camera named by list index or node path, or raises CliError saying why not."""
    if isinstance(device, int):
        try:
            if device > UINT32_MAX:  # open() would refuse it as no index at all
                raise RuntimeError("Device index out of range")
            return korvex.open(device, on_disconnected=on_disconnected)
        except RuntimeError as e:
            raise CliError(f"{e} ({_count_text(len(korvex.list_devices()))})") from None
    # A DeviceInfo can only come from the list, so a node the list does not hold cannot be opened;
    # links such as /dev/v4l/by-id/... name the same node as their target.
    cameras = korvex.list_devices()
    wanted = {device, os.path.realpath(device)}
    for info in cameras:
        if info.unique_id in wanted or os.path.realpath(info.unique_id) in wanted:
            return korvex.open(info, on_disconnected=on_disconnected)
    known = ", ".join(i.unique_id for i in cameras) or "none"
    raise CliError(f"{device} is not a V4L2 capture device (capture devices: {known})")


def _count_text(n: int) -> str:
    return "no capture devices present" if n == 0 else \
        f"{n} capture device{'s' if n != 1 else ''} present, indexes 0 to {n - 1}"


def _print_summary(stats: GrabStats, args, out) -> None:
    n = stats.received
    wall_rate = f"{n / stats.elapsed:.1f} fps" if stats.elapsed > 0 else "n/a"
    ts_rate = timestamp_rate(stats.timestamps)
    print(f"Frames received: {n} ({stats.incomplete} incomplete)", file=out)
    print(f"Elapsed: {stats.elapsed:.2f} s", file=out)
    rate_text = f"{ts_rate:.1f} fps" if ts_rate is not None else "n/a"
    print(f"Rate: {rate_text} by frame timestamps, {wall_rate} by wall clock "
          f"(requested {args.fps} fps)", file=out)
    skipped = estimate_skipped(stats.timestamps)
    median = median_interval_us(stats.timestamps)
    if skipped is None:
        print("Frames skipped: unknown (needs 3 frames with distinct timestamps)", file=out)
    else:
        print(f"Frames skipped: {skipped} (gaps over {SKIP_FACTOR:g}x the median interval of "
              f"{_ms(median)})", file=out)
    if stats.ages_us:
        ages = stats.ages_us
        print(f"Frame age when taken: min {_ms(min(ages))} / median {_ms(statistics.median(ages))}"
              f" / max {_ms(max(ages))}", file=out)
        if min(ages) < 0:
            print("  (negative ages: the driver does not stamp frames with CLOCK_MONOTONIC)", file=out)
    if stats.sizes:
        req_w, req_h = args.size
        fmt_names = "/".join(sorted(f.name for f in stats.formats))
        sizes = sorted(stats.sizes.items(), key=lambda kv: -kv[1])
        (w, h), _ = sizes[0]
        text = f"Size: {w}x{h} {fmt_names}"
        if len(sizes) > 1:
            others = ", ".join(f"{sw}x{sh} ({c} frames)" for (sw, sh), c in sizes[1:])
            text += f", also {others}"
        if any(s != (req_w, req_h) for s, _ in sizes):
            text += f" (differs from the requested {req_w}x{req_h}: the driver chose it)"
        else:
            text += " (as requested)"
        print(text, file=out)


def cmd_grab(args, out, err) -> int:
    if args.snapshot:
        try:
            import PIL  # noqa: F401  (found missing before streaming, not after)
        except ImportError:
            raise CliError("--snapshot needs Pillow: pip install pillow") from None

    # The first array taken from a frame imports NumPy, which takes longer than several frame
    # periods: done mid-stream, it would cost the very frames this command counts.
    import numpy  # noqa: F401

    # Told apart from a stall: a camera that vanishes mid-stream ends the grab at once.
    disconnected = threading.Event()
    dev = _open_device(args.device, disconnected.set)
    info = dev.info

    width, height = args.size
    fmt = args.format
    period = 1.0 / args.fps
    timeout = FIRST_FRAME_GRACE_S + TIMEOUT_PERIODS * period
    poll = min(POLL_MAX_S, max(POLL_MIN_S, POLL_FRACTION * period))
    limit_frames = args.frames
    limit_seconds = args.seconds
    if limit_frames is None and limit_seconds is None:
        limit_seconds = DEFAULT_SECONDS

    print(f"Streaming from [{info.index}] {info.name} ({info.unique_id}) at {width}x{height} "
          f"{args.fps} fps {fmt.name}", file=out, flush=True)

    stats = GrabStats(started=time.monotonic())
    last_complete = None
    progress = Progress(err, quiet_on_tty=args.verbose)
    failure: str | None = None
    interrupted = False
    try:
        try:
            dev.start(width, height, args.fps, fmt)
        except RuntimeError as e:
            raise CliError(f"cannot start {info.unique_id} at {width}x{height} {args.fps} fps "
                           f"{fmt.name}: {e}") from None
        stats.started = last_arrival = time.monotonic()
        while True:
            frame = dev.get_frame()
            now = time.monotonic()
            if frame is None:
                if disconnected.is_set():
                    failure = "the camera was disconnected"
                    break
                if now - last_arrival > timeout:
                    failure = f"no frame arrived within {timeout:.2f} s"
                    break
                if limit_seconds is not None and now - stats.started >= limit_seconds:
                    if not stats.received:  # a limit shorter than the time-out
                        failure = f"no frame arrived within {now - stats.started:.2f} s"
                    break
                progress.update(stats, now)
                time.sleep(poll)
                continue
            age = _now_us() - frame.timestamp
            last_arrival = now
            complete = _frame_complete(frame)
            stats.add(frame, age, complete)
            if complete:
                last_complete = frame
            if args.verbose:
                note = "" if complete else " (incomplete)"
                print(f"frame {stats.received}: timestamp {frame.timestamp} us, "
                      f"age {_ms(age)}{note}", file=out)
            progress.update(stats, now)
            if limit_frames is not None and stats.received >= limit_frames:
                break
            if limit_seconds is not None and now - stats.started >= limit_seconds:
                break
    except KeyboardInterrupt:
        interrupted = True
    finally:
        stats.ended = time.monotonic()
        # Freed now, on every way out, rather than whenever the device object is collected.
        dev.stop()
        progress.finish()

    _print_summary(stats, args, out)

    if args.snapshot:
        if last_complete is None:
            failure = failure or "no complete frame to save as a snapshot"
        else:
            try:
                save_png(last_complete, args.snapshot)
            except OSError as e:
                raise CliError(f"cannot write snapshot {args.snapshot}: {e}") from None
            print(f"Snapshot: {args.snapshot} ({last_complete.width}x{last_complete.height}, "
                  f"timestamp {last_complete.timestamp} us)", file=out)

    if interrupted:
        print("Interrupted.", file=err)
        return EXIT_INTERRUPTED
    if failure:
        print(f"{PROG} grab: error: {failure}", file=err)
        return EXIT_FAILURE
    return EXIT_OK


# ---- entry point --------------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit status instead of exiting."""
    out, err = sys.stdout, sys.stderr
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # a bad command line or --help: argparse has printed its message
        return e.code if isinstance(e.code, int) else (EXIT_OK if e.code is None else EXIT_USAGE)
    command = args.command or "list"
    try:
        if command == "list":
            return cmd_list(out)
        return cmd_grab(args, out, err)
    except CliError as e:
        print(f"{PROG} {command}: error: {e}", file=err)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print("Interrupted.", file=err)
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
