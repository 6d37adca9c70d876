"""The progress line a grab keeps up to date on stderr while it streams."""

from __future__ import annotations

from typing import TextIO

from .stats import GrabStats, ms


class Progress:
    """One line rewritten in place on a terminal; a plain line every second elsewhere."""

    TTY_INTERVAL = 0.2
    PLAIN_INTERVAL = 1.0
    # Back to the line's start and erase to its end: also whatever the terminal echoed after it,
    # such as the ^C of an interrupt.
    ERASE_LINE = "\r\x1b[K"

    def __init__(self, stream: TextIO, quiet_on_tty: bool) -> None:
        self.stream = stream
        try:
            self.tty = stream.isatty()
        except (AttributeError, ValueError):
            self.tty = False
        # Per-frame lines (--verbose) would be torn by a line rewritten under them.
        self.enabled = not (self.tty and quiet_on_tty)
        self.last: float | None = None
        self.drawn = False

    @property
    def interval(self) -> float:
        """How often a line is due."""
        return self.TTY_INTERVAL if self.tty else self.PLAIN_INTERVAL

    def update(self, stats: GrabStats, now: float) -> None:
        if not self.enabled:
            return
        if self.last is None:
            self.last = now
            return
        if now - self.last < self.interval:
            return
        self.last = now
        elapsed = max(0.0, now - stats.started)
        rate = (stats.received / elapsed) if elapsed > 0 else 0.0
        age = ms(stats.ages_us[-1]) if stats.ages_us else "-"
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
