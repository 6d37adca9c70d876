"""The report printed when a grab ends."""

from __future__ import annotations

import statistics
from typing import TextIO

from .args import GrabOptions
from .stats import SKIP_FACTOR, GrabStats, estimate_skipped, median_interval_us, ms, timestamp_rate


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
    if stats.ages_us:
        ages = stats.ages_us
        print(f"Frame age when taken: min {ms(min(ages))} / median {ms(statistics.median(ages))}"
              f" / max {ms(max(ages))}", file=out)
        if min(ages) < 0:
            print("  (negative ages: the driver does not stamp frames with CLOCK_MONOTONIC)", file=out)
    if stats.sizes:
        req_w, req_h = options.size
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
