"""The report printed when a grab ends."""

from __future__ import annotations

import statistics
from typing import TextIO

import korvex

from .args import GrabOptions
from .stats import SKIP_FACTOR, GrabStats, estimate_skipped, median_interval_us, ms, timestamp_rate


_CLOCKS = {"monotonic": "CLOCK_MONOTONIC", "copied": "copied from the frames fed in",
           "unknown": "a clock the driver does not name"}
_SOURCES = {"end_of_frame": "end of frame", "start_of_exposure": "start of exposure"}


def stamp_text(clock: str | None, source: str | None) -> str | None:
    if clock is None or source is None:
        return None
    return f"{_CLOCKS.get(clock, clock)}, {_SOURCES.get(source, source)}"


def negative_age_reason(stats: GrabStats) -> str:
    """Why a frame can be older than nothing, told from how the driver says it stamps them."""
    clock, source = stats.timestamp_clock, stats.timestamp_source
    if clock == "monotonic" and source == "end_of_frame":
        return ("the driver stamps CLOCK_MONOTONIC at the end of each frame's period, which can "
                "lie ahead of the moment it hands the frame over")
    if clock == "monotonic":
        return ("the driver stamps CLOCK_MONOTONIC at the start of exposure, yet these stamps lie "
                "ahead of the hand-over: its stamps run ahead of the clock")
    if clock == "copied":
        return "the driver copies its timestamps from the frames fed into it: not capture times"
    if clock == "unknown":
        return "the driver does not say which clock it stamps with, and it is not this one"
    return "no frame said how the driver stamps them"


def print_summary(stats: GrabStats, options: GrabOptions, out: TextIO) -> None:
    n = stats.received
    wall_rate = f"{n / stats.elapsed:.1f} fps" if stats.elapsed > 0 else "n/a"
    ts_rate = timestamp_rate(stats.timestamps)
    print(f"Frames received: {n} ({stats.incomplete} incomplete)", file=out)
    print(f"Elapsed: {stats.elapsed:.2f} s", file=out)
    rate_text = f"{ts_rate:.1f} fps" if ts_rate is not None else "n/a"
    print(f"Rate: {rate_text} by frame timestamps, {wall_rate} by wall clock "
          f"(requested {options.fps} fps)", file=out)
    skipped = estimate_skipped(stats.timestamps)
    median = median_interval_us(stats.timestamps)
    if skipped is None or median is None:
        print("Frames skipped: unknown (needs 3 frames with distinct timestamps)", file=out)
    else:
        print(f"Frames skipped: {skipped} (gaps over {SKIP_FACTOR:g}x the median interval of "
              f"{ms(median)})", file=out)
    if n:
        print(f"Frames dropped: {stats.dropped} (by the driver's sequence numbers, and replaced "
              f"before they were taken)", file=out)
    if stats.ages_us:
        ages = stats.ages_us
        print(f"Frame age when taken: min {ms(min(ages))} / median {ms(statistics.median(ages))}"
              f" / max {ms(max(ages))}", file=out)
        if min(ages) < 0:
            print(f"  (negative ages: {negative_age_reason(stats)})", file=out)
    stamps = stamp_text(stats.timestamp_clock, stats.timestamp_source)
    if stamps:
        print(f"Timestamps: {stamps} (as the driver's buffers state)", file=out)
    if stats.sizes:
        req_w, req_h = options.size
        # MJPEG is handed out as RGB frames: named as captured.
        fmt_names = "/".join(sorted(
            "MJPEG" if f == korvex.Format.RGB and options.format == korvex.Format.MJPEG else f.name
            for f in stats.formats))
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
