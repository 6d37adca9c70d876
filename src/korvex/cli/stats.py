"""What a grab measured: the frames' timestamps and ages, and the figures drawn from them (rate,
frames skipped)."""

from __future__ import annotations

import statistics
from dataclasses import dataclass, field

import korvex

# A gap this much longer than the usual interval means frames went missing in between; below it,
# ordinary jitter of the driver's clock or of our polling would be counted as losses.
SKIP_FACTOR = 1.5


@dataclass
class GrabStats:
    started: float = 0.0  # time.monotonic() when streaming began
    ended: float = 0.0
    timestamps: list[int] = field(default_factory=list)  # microseconds, as the frames carry them
    ages_us: list[int] = field(default_factory=list)
    incomplete: int = 0
    dropped: int = 0  # as the frames count them (Frame.dropped)
    sizes: dict[tuple[int, int], int] = field(default_factory=dict)
    formats: set[korvex.Format] = field(default_factory=set)
    # How the driver's buffers say the frames were stamped (Device.timestamp_clock/_source).
    timestamp_clock: str | None = None
    timestamp_source: str | None = None

    @property
    def received(self) -> int:
        return len(self.timestamps)

    @property
    def elapsed(self) -> float:
        return max(0.0, self.ended - self.started)

    def add(self, frame: korvex.Frame, age_us: int, complete: bool) -> None:
        self.timestamps.append(frame.timestamp)
        self.ages_us.append(age_us)
        self.dropped += frame.dropped
        if not complete:
            self.incomplete += 1
        key = (frame.width, frame.height)
        self.sizes[key] = self.sizes.get(key, 0) + 1
        self.formats.add(frame.format)


def median_interval_us(timestamps: list[int]) -> float | None:
    intervals = [b - a for a, b in zip(timestamps, timestamps[1:])]
    if len(intervals) < 2:
        return None  # one interval is its own median: no gap could ever stand out
    return float(statistics.median(intervals))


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


def ms(us: float) -> str:
    return f"{us / 1000:.2f} ms"
