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
from .listing import rate_text
from .errors import EXIT_FAILURE, EXIT_INTERRUPTED, EXIT_OK, PROG, CliError, error_text
from .progress import Progress
from .report import print_summary
from .snapshot import check_pillow, save
from .stats import GrabStats, ms

# A stream may take a while to deliver its first frame (drivers warm the sensor up after STREAMON).
# No frame for this long, plus a few frame periods for slow rates, and the stream is taken as dead.
FIRST_FRAME_GRACE_S = 2.0
TIMEOUT_PERIODS = 3
# When a wait ends without a frame yet sooner than asked (an unplug ends waits at once, before its
# callback has told us), the loop waits this long on the unplug notice instead of the stream.
NOTICE_WAIT_S = 0.05


def _now_us() -> int:
    # Frames carry the kernel's CLOCK_MONOTONIC capture time; the age is read off that clock by
    # name, not off whatever clock time.monotonic() is built on.
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


# The snapshot is the newest of these recent complete frames whose picture can be had: an MJPEG
# frame is decoded only then, and one that does not decode gives way to the one before it.
SNAPSHOT_CANDIDATES = 4


def wait_for_frame(dev: korvex.Device, timeout: float) -> korvex.Frame | None:
    """The next frame, waited for without polling for at most `timeout` seconds; None if none
    came. The grab loop's one wait (tests take its place to deliver planned frames)."""
    return dev.wait_frame(timeout)


def granted_text(mode: korvex.Mode | None, options: GrabOptions) -> str:
    """The mode the driver granted, beside what was asked."""
    if mode is None:
        return "Granted: no mode (the stream ended at once)"
    fps = rate_text(mode.fps) if mode.fps else "an unstated rate"
    num, den = mode.interval
    text = f"Granted: {mode.width}x{mode.height} {mode.format.name} at {fps} fps"
    if num and den:
        text += f" (interval {num}/{den} s)"
    asked = (options.size, options.format)
    if ((mode.width, mode.height), mode.format) == asked and abs(mode.fps - options.fps) < 1e-6:
        return text + ", as asked"
    return text + f", asked {options.size[0]}x{options.size[1]} {options.format.name} at {options.fps} fps"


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
                           f"{fmt.name}: {error_text(e)}") from None
        stats.started = last_arrival = time.monotonic()
        print(granted_text(dev.mode, options), file=out, flush=True)
        while True:
            # Woken by a frame, or at the next moment the loop has something to do: a progress
            # line, the time limit, the stall time-out.
            now = time.monotonic()
            until = min(last_arrival + timeout, now + progress.interval)
            if limit_seconds is not None:
                until = min(until, stats.started + limit_seconds)
            wait = max(0.0, until - now)
            try:
                frame = wait_for_frame(dev, wait)
            except RuntimeError as e:  # the stream died with the camera still there
                failure = f"the stream died: {error_text(e)}"
                break
            waited, now = time.monotonic() - now, time.monotonic()
            if frame is None:
                if not disconnected.is_set() and waited < wait / 2:
                    disconnected.wait(NOTICE_WAIT_S)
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
                continue
            age = _now_us() - frame.timestamp
            last_arrival = now
            # A frame the driver delivered short has no planes (an MJPEG one no bytes). An MJPEG
            # frame is not decoded to tell: that would cost the very frames counted.
            complete = frame.complete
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
