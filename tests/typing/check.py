"""Type checks of the installed korvex: mypy --strict --warn-unreachable over the shipped package
and the typed usage beside this file, then stubtest of the stub against the extension, with the
noise listed in stubtest_allowlist.txt left out.

Usage: python tests/typing/check.py CACHE_DIR   (with the interpreter korvex is installed in)
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def load_allowlist(path: Path) -> list[re.Pattern[str]]:
    patterns = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        pattern, sep, reason = line.partition("  # ")
        if not sep or not reason.strip():
            raise SystemExit(f"{path}: every pattern needs its reason: {line!r}")
        patterns.append(re.compile(pattern.strip()))
    return patterns


def unexplained(report: list[str], allowed: list[re.Pattern[str]]) -> tuple[list[str], list[str]]:
    """The report's lines no pattern explains, and the patterns that explain none of them."""
    left = [line for line in report if not any(p.fullmatch(line) for p in allowed)]
    unused = [p.pattern for p in allowed if not any(p.fullmatch(line) for line in report)]
    return left, unused


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    cache = argv[1]
    mypy = [sys.executable, "-m", "mypy", "--cache-dir", cache]
    strict = ["--strict", "--warn-unreachable"]
    # One target each: mypy takes a package or files, not both.
    for target in (["-p", "korvex"], [str(HERE / "usage.py")]):
        if subprocess.run(mypy + strict + target).returncode != 0:
            return 1
        sys.stdout.flush()

    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--concise", "korvex"],
                         capture_output=True, text=True)
    report = [line for line in out.stdout.splitlines() if line.strip()]
    if out.returncode not in (0, 1) or out.stderr.strip():
        print(out.stdout, out.stderr, sep="\n", file=sys.stderr)
        return 1
    left, unused = unexplained(report, load_allowlist(HERE / "stubtest_allowlist.txt"))
    for line in left:
        print(f"stubtest: {line}", file=sys.stderr)
    for pattern in unused:
        print(f"stubtest_allowlist.txt: matches nothing any more: {pattern}", file=sys.stderr)
    if left or unused:
        return 1
    print(f"stubtest: the stub matches the extension ({len(report)} known differences allowed)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
