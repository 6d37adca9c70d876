"""The README's Python examples, for the tiers that run them as a user would paste them.

Every ```python block of README.md is one example, run whole as a script of its own. The tier it
runs in is vivid unless an HTML comment on the line just above the opening fence says otherwise
(invisible on a rendered page):

    <!-- example: uvcvideo -->     the gadget camera behind uvcvideo (MJPEG, camera controls)
    <!-- example: fake -->         the fake kernel, by a test of tests/python of its own (an
                                   example that needs a patched clock or a free port)

A ```text block that follows a Python block (with nothing but blank lines between) is what the
example prints: the run's output must have its shape. Shape means the same lines, each with the
same words and punctuation, where every number may differ but stays a whole number or a decimal as
it is in the sample (12 never stands for 12.5); `...` stands for any text within a line, and a
line of `...` alone for any number of lines (none included).

A ```text block with this comment on the line above is the sample of what a command of the
project prints on stdout (the vivid tier runs it and compares the same way):

    <!-- output of: ./run-main -->
"""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys
from dataclasses import dataclass

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
TIERS = ("vivid", "uvcvideo", "fake")
DEFAULT_TIER = "vivid"
MARKER = re.compile(r"<!--\s*example:\s*(\S+)\s*-->")
COMMAND_MARKER = re.compile(r"<!--\s*output of:\s*(.+?)\s*-->")
# An example streams a few seconds at most; this only turns a hang into a failure.
EXAMPLE_PATIENCE_S = 120


@dataclass(frozen=True)
class Example:
    line: int  # of the opening fence, counted from 1
    tier: str
    source: str
    output: list[str] | None  # the sample of what it prints, if the README gives one

    @property
    def name(self) -> str:
        return f"README.md:{self.line}"


def examples(path: pathlib.Path = README) -> list[Example]:
    lines = path.read_text().splitlines()
    found: list[Example] = []
    i = 0
    while i < len(lines):
        if lines[i].strip() != "```python":
            i += 1
            continue
        start = i
        marker = MARKER.fullmatch(lines[i - 1].strip()) if i > 0 else None
        tier = marker.group(1) if marker else DEFAULT_TIER
        i, body = _fenced(lines, i)
        j = i
        while j < len(lines) and not lines[j].strip():
            j += 1
        output = None
        if j < len(lines) and lines[j].strip() == "```text":
            i, output = _fenced(lines, j)
        found.append(Example(start + 1, tier, "\n".join(body) + "\n", output))
    return found


@dataclass(frozen=True)
class CommandOutput:
    line: int  # of the opening fence
    command: str
    output: list[str]


def command_outputs(path: pathlib.Path = README) -> list[CommandOutput]:
    lines = path.read_text().splitlines()
    found = []
    for i in range(1, len(lines)):
        marker = COMMAND_MARKER.fullmatch(lines[i - 1].strip())
        if marker and lines[i].strip() == "```text":
            found.append(CommandOutput(i + 1, marker.group(1), _fenced(lines, i)[1]))
    return found


def _fenced(lines: list[str], opening: int) -> tuple[int, list[str]]:
    """(the index after the closing fence, the lines between) of the block opened there."""
    for k in range(opening + 1, len(lines)):
        if lines[k].strip() == "```":
            return k + 1, lines[opening + 1:k]
    raise ValueError(f"README.md:{opening + 1}: the block is never closed")


_NUMBER = re.compile(r"-?\d+\.\d+|-?\d+")


def _line_pattern(sample: str) -> re.Pattern[str]:
    parts = []
    for piece in re.split(r"(\.\.\.|-?\d+\.\d+|-?\d+)", sample):
        if piece == "...":
            parts.append(".*")
        elif _NUMBER.fullmatch(piece):
            parts.append(r"-?\d+\.\d+" if "." in piece else r"-?\d+")
        else:
            parts.append(re.escape(piece))
    return re.compile("".join(parts))


def shape_mismatch(sample: list[str], printed: list[str]) -> str | None:
    """Why `printed` does not have the shape of `sample`; None when it does."""

    def match(s: int, p: int) -> bool:
        if s == len(sample):
            return p == len(printed)
        if sample[s].strip() == "...":
            return any(match(s + 1, q) for q in range(p, len(printed) + 1))
        return p < len(printed) and bool(_line_pattern(sample[s]).fullmatch(printed[p])) \
            and match(s + 1, p + 1)

    if match(0, 0):
        return None
    # The first sample line that no printed line at its place matches, to point at.
    p = 0
    for s, want in enumerate(sample):
        if want.strip() == "...":
            continue
        while p < len(printed) and not _line_pattern(want).fullmatch(printed[p]):
            p += 1
        if p == len(printed):
            return f"sample line {s + 1} {want!r} has no printed line of its shape after it"
        p += 1
    return "the printed lines are more or fewer than the sample's"


def run(example: Example, cwd: pathlib.Path) -> subprocess.CompletedProcess:
    """Runs the example as `python example.py` in cwd, as a user who pasted it would."""
    script = cwd / "example.py"
    script.write_text(example.source)
    return subprocess.run([sys.executable, str(script)], cwd=cwd, capture_output=True, text=True,
                          timeout=EXAMPLE_PATIENCE_S)


def check(example: Example, cwd: pathlib.Path) -> str:
    """Runs it and asserts it ran and printed what its sample shows; returns what it printed."""
    done = run(example, cwd)
    assert done.returncode == 0, (f"{example.name} failed (exit {done.returncode})\n"
                                  f"--- stdout\n{done.stdout}--- stderr\n{done.stderr}")
    assert done.stderr == "", f"{example.name} wrote to stderr:\n{done.stderr}"
    if example.output is not None:
        why = shape_mismatch(example.output, done.stdout.splitlines())
        assert why is None, (f"{example.name} printed otherwise than its sample: {why}\n"
                             f"--- sample\n" + "\n".join(example.output) +
                             f"\n--- printed\n{done.stdout}")
    return done.stdout
