"""v4l-utils' view of a node, for the real-driver tiers to hold korvex's answers against."""

import decimal
import re
import subprocess

# v4l2-ctl answers in well under a second; this only turns a hang into a failure.
PATIENCE_S = 60


def v4l2_ctl(*args) -> str:
    r = subprocess.run(["v4l2-ctl", *args], capture_output=True, text=True, timeout=PATIENCE_S)
    assert r.returncode == 0, f"v4l2-ctl {' '.join(args)}: {r.returncode}\n{r.stderr}"
    return r.stdout


def modes_of(path: str, fourccs: tuple = ("NV12", "YUYV")) -> list[tuple]:
    """(width, height, fps, format) of every discrete interval of the given formats (NV12 and
    YUYV unless told) that `v4l2-ctl --list-formats-ext` prints, in that order of formats, each
    in the driver's order."""
    out = v4l2_ctl("-d", path, "--list-formats-ext")
    per_format: dict[str, list[tuple]] = {}
    fourcc = size = None
    for ln in out.splitlines():
        if m := re.match(r"\s*\[\d+\]: '(.{4})'", ln):
            fourcc, size = m.group(1), None
            per_format.setdefault(fourcc, [])
        elif m := re.match(r"\s*Size: (\w+) (\d+)x(\d+)", ln):
            size = (int(m.group(2)), int(m.group(3))) if m.group(1) == "Discrete" else None
        elif m := re.match(r"\s*Interval: (\w+) [\d.]+s \(([\d.]+) fps\)", ln):
            if fourcc and size and m.group(1) == "Discrete":
                # The whole frames per second that denominator // numerator gives.
                fps = int(decimal.Decimal(m.group(2)))
                per_format[fourcc].append((*size, fps, fourcc))
    return [m for f in fourccs for m in per_format.get(f, [])]


def listed_video_nodes() -> list[str]:
    """The /dev/video* nodes under every device that `v4l2-ctl --list-devices` shows."""
    out = v4l2_ctl("--list-devices")
    return [ln.strip() for ln in out.splitlines() if re.fullmatch(r"\s+/dev/video\d+", ln)]
