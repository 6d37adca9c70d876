"""`grab`: stream from one camera, take every frame as it comes, then report how the stream went.

The grab loop is `cmd_grab`: it starts the device, takes frames until a limit, a time-out, an
unplug or Ctrl-C ends it, stops the device on every way out, and prints the report.
"""

from __future__ import annotations

import threading
import time
from collections import deque
from typing import TextIO

import korvex

from .args import GrabOptions
from .devices import open_device
from .errors import EXIT_FAILURE, EXIT_INTERRUPTED, EXIT_OK, PROG, CliError
from .progress import Progress
from .report import print_summary
from .snapshot import check_pillow, save
from .stats import GrabStats, ms

# A stream may take a while to deliver its first frame (drivers warm the sensor up after STREAMON).
# No frame for this long, plus a few frame periods for slow rates, and the stream is taken as dead.
FIRST_FRAME_GRACE_S = 2.0
TIMEOUT_PERIODS = 3
# Between empty polls we sleep a fraction of the frame period: short enough that a frame is taken
# soon after it lands (its age is what we report), long enough that waiting costs no CPU.
POLL_FRACTION = 0.25
POLL_MIN_S = 0.0005
POLL_MAX_S = 0.02


def _now_us() -> int:
    # Frames carry the kernel's CLOCK_MONOTONIC capture time; the age is read off that clock by
    # name, not off whatever clock time.monotonic() is built on.
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


# The snapshot is the newest of these recent complete frames whose picture can be had: an MJPEG
# frame is decoded only then, and one that does not decode gives way to the one before it.
SNAPSHOT_CANDIDATES = 4


def _frame_complete(frame: korvex.Frame) -> bool:
    # A frame the driver delivered short carries no planes (an MJPEG one no bytes): its arrays
    # cannot be taken. An MJPEG frame is not decoded here, which would cost the frames counted.
    try:
        if frame.format == korvex.Format.NV12:
            frame.to_nv12()
        elif frame.format == korvex.Format.RGB:
            frame.to_jpeg()
        else:
            frame.to_yuy2()
    except RuntimeError:
        return False
    return True


def _start(dev: korvex.Device, options: GrabOptions) -> None:
    width, height = options.size
    if options.format == korvex.Format.MJPEG:
        # The library streams MJPEG only handed out as RGB, decoded when first read.
        dev.start(width, height, options.fps, options.format, output_format=korvex.Format.RGB)
    else:
        dev.start(width, height, options.fps, options.format)


def _save_snapshot(candidates: list[korvex.Frame], path: str) -> tuple[korvex.Frame | None, str]:
    """Saves the newest candidate whose picture can be had; the frame saved, or None and why."""
    why = "no complete frame to save as a snapshot"
    for frame in reversed(candidates):
        try:
            save(frame, path)
        except RuntimeError as e:  # an MJPEG frame that does not decode
            why = f"no frame to save as a snapshot: {e}"
            continue
        return frame, ""
    return None, why


def cmd_grab(options: GrabOptions, out: TextIO, err: TextIO) -> int:
    if options.snapshot:
        check_pillow()

    # The first array taken from a frame imports NumPy, which takes longer than several frame
    # periods: done mid-stream, it would cost the very frames this command counts.
    import numpy  # noqa: F401

    # Told apart from a stall: a camera that vanishes mid-stream ends the grab at once.
    disconnected = threading.Event()
    dev = open_device(options.device, disconnected.set)
    info = dev.info

    width, height = options.size
    fmt = options.format
    period = 1.0 / options.fps
    timeout = FIRST_FRAME_GRACE_S + TIMEOUT_PERIODS * period
    poll = min(POLL_MAX_S, max(POLL_MIN_S, POLL_FRACTION * period))
    limit_frames = options.frames
    limit_seconds = options.seconds

    print(f"Streaming from [{info.index}] {info.name} ({info.unique_id}) at {width}x{height} "
          f"{options.fps} fps {fmt.name}", file=out, flush=True)

    stats = GrabStats(started=time.monotonic())
    recent: deque[korvex.Frame] = deque(maxlen=SNAPSHOT_CANDIDATES)
    progress = Progress(err, quiet_on_tty=options.verbose)
    failure: str | None = None
    interrupted = False
    try:
        try:
            _start(dev, options)
        except RuntimeError as e:
            raise CliError(f"cannot start {info.unique_id} at {width}x{height} {options.fps} fps "
                           f"{fmt.name}: {e}") from None
        stats.started = last_arrival = time.monotonic()
        while True:
            frame: korvex.Frame | None = dev.get_frame()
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
            if complete and options.snapshot:
                recent.append(frame)
            if options.verbose:
                note = "" if complete else " (incomplete)"
                print(f"frame {stats.received}: timestamp {frame.timestamp} us, "
                      f"age {ms(age)}{note}", file=out)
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
        stats.timestamp_clock, stats.timestamp_source = dev.timestamp_clock, dev.timestamp_source
        progress.finish()

    print_summary(stats, options, out)

    if options.snapshot:
        try:
            saved, why = _save_snapshot(list(recent), options.snapshot)
        except OSError as e:
            raise CliError(f"cannot write snapshot {options.snapshot}: {e}") from None
        if saved is None:
            failure = failure or why
        else:
            print(f"Snapshot: {options.snapshot} ({saved.width}x{saved.height}, "
                  f"timestamp {saved.timestamp} us)", file=out)

    if interrupted:
        print("Interrupted.", file=err)
        return EXIT_INTERRUPTED
    if failure:
        print(f"{PROG} grab: error: {failure}", file=err)
        return EXIT_FAILURE
    return EXIT_OK
