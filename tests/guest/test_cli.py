"""python -m korvex against the tier's driver: `list` held against v4l2-ctl's view of the same
nodes, a grab's report and snapshot of a real stream (vivid: YUY2; uvcvideo: the gadget camera's
MJPEG, decoded), and `controls` held against v4l2-ctl's list and reads."""

import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import check_frames
import korvex
from v4l2ctl import v4l2_ctl

# A grab of a few dozen frames takes seconds under TCG; this only turns a hang into a failure.
PATIENCE_S = 120
# As for korvex's own MJPEG frames: the picture survives the camera's JPEG qualities within this.
PICTURE_TOLERANCE = 6
NAMES = {"YUYV": "YUY2", "NV12": "NV12", "MJPG": "MJPEG", "GREY": "GREY", "Y16 ": "Y16",
         "Y10 ": "Y10", "Y12 ": "Y12", "UYVY": "UYVY", "YU12": "I420"}


def v4l2_ctl_groups(path: str) -> list[tuple[str, str, list[str]]]:
    """(format, WxH, rates as printed) of every discrete size of the formats korvex streams, in
    the order `v4l2-ctl --list-formats-ext` prints them; rates without trailing zeros."""
    groups: list[tuple[str, str, list[str]]] = []
    fourcc = None
    for ln in v4l2_ctl("-d", path, "--list-formats-ext").splitlines():
        if m := re.match(r"\s*\[\d+\]: '([^']*)'", ln):
            fourcc = m.group(1)
        elif (m := re.match(r"\s*Size: Discrete (\d+x\d+)", ln)) and fourcc in NAMES:
            groups.append((NAMES[fourcc], m.group(1), []))
        elif (m := re.match(r"\s*Interval: Discrete [\d.]+s \(([\d.]+) fps\)", ln)) and \
                fourcc in NAMES:
            groups[-1][2].append(m.group(1).rstrip("0").rstrip("."))
    return groups


def korvex_cli(*args, cwd=None):
    r = subprocess.run([sys.executable, "-m", "korvex", *args], capture_output=True, text=True,
                       timeout=PATIENCE_S, cwd=cwd)
    assert "Traceback" not in r.stderr, r.stderr
    return r.returncode, r.stdout, r.stderr


def listed(out: str) -> dict[str, list[tuple[str, str, list[int]]]]:
    """The camera paths of `list` with their (format, WxH, rates) lines, in order, after the
    (stable id, bus) line of each as ("id", stable id, bus) and a USB camera's controller line as
    ("controller", name)."""
    cameras: dict[str, list] = {}
    current = None
    for ln in out.splitlines():
        if m := re.fullmatch(r"\[\d+\] .* \((/dev/video\d+)\)", ln):
            current = cameras.setdefault(m.group(1), [])
        elif m := re.fullmatch(r"    stable id (\S+), bus (\S+)", ln):
            assert current is not None and not current, ln
            current.append(("id", m.group(1), m.group(2)))
        elif m := re.fullmatch(r"    USB controller (\S+)", ln):
            assert current is not None and current[-1][0] == "id", ln
            current.append(("controller", m.group(1)))
        elif m := re.fullmatch(r"    (\w+) +(\d+x\d+) +([\d., ]+) fps", ln):
            assert current is not None, ln
            current.append((m.group(1), m.group(2), m.group(3).split(", ")))
        else:
            pytest.fail(f"unexpected line {ln!r} in:\n{out}")
    return cameras


def test_list_gives_one_line_per_size_and_format_with_the_rates_v4l2_ctl_lists(driver, camera):
    code, out, err = korvex_cli("list")
    assert (code, err) == (0, "")
    cameras = listed(out)
    devices = korvex.list_devices()
    assert list(cameras) == [d.unique_id for d in devices]
    for d in devices:
        bus = re.search(r"^\s*Bus info\s*: (.*)$", v4l2_ctl("-d", d.unique_id, "--info"), re.M)
        assert cameras[d.unique_id].pop(0) == ("id", d.stable_id, bus.group(1))
        if driver.cli_usb_controller is not None:
            assert cameras[d.unique_id].pop(0) == ("controller", driver.cli_usb_controller)
    for path, lines in cameras.items():
        want = v4l2_ctl_groups(path)
        assert lines == want, path
        # Rates per size come as one line, not one line each.
        assert sum(len(rates) for _, _, rates in want) > 2 * len(want)
        if driver.cli_listed_rate is not None:
            assert any(driver.cli_listed_rate in rates for _, _, rates in lines)
    if driver.cli_mjpeg_lines is not None:
        mjpeg = [(size, ", ".join(rates)) for f, size, rates in cameras[camera.unique_id]
                 if f == "MJPEG"]
        assert mjpeg == driver.cli_mjpeg_lines, out


def vivid_bars_are_lit(rgb, width, height):
    """vivid's colour bars below its text: which of R, G, B are lit in each of the eight bars."""
    lit = ["RGB", "RG", "GB", "G", "RB", "R", "B", ""]
    for i, want in enumerate(lit):
        pixel = tuple(int(v) for v in rgb[400, 40 + 80 * i])
        got = "".join(c for c, v in zip("RGB", pixel) if v > 128)
        assert got == want and all(v > 128 or v < 64 for v in pixel), (i, pixel)


def gadget_bars_are_the_picture(rgb, width, height):
    """The gadget camera's bars, within the JPEG qualities' tolerance of what it encoded."""
    for bar in range(8):
        x, y = (2 * bar + 1) * width // 16, height // 4
        want = np.array(check_frames.jpeg_picture(x, y, width, height))
        assert np.abs(rgb[y, x].astype(int) - want).max() <= PICTURE_TOLERANCE, (x, y, rgb[y, x])


PICTURES = {"vivid": vivid_bars_are_lit, "uvcvideo": gadget_bars_are_the_picture}


def test_grab_reports_a_real_stream_and_saves_its_picture(driver, camera, tmp_path):
    args, (width, height), fmt, frames = driver.cli_grab
    # Named by its stable id, as `list` shows it.
    code, out, err = korvex_cli("grab", camera.stable_id, "--frames", str(frames), *args,
                                "--snapshot", "shot.png", cwd=tmp_path)
    assert code == 0, err
    assert re.search(rf"^Frames received: {frames} \(0 incomplete\)$", out, re.M), out
    assert re.search(rf"^Size: {width}x{height} {fmt} \(as requested\)$", out, re.M), out
    assert re.search(rf"^Snapshot: shot\.png \({width}x{height}, timestamp \d+ us\)$", out, re.M), out
    assert (f"\nTimestamps: CLOCK_MONOTONIC, {driver.cli_timestamps} "
            "(as the driver's buffers state)\n") in out
    if m := re.search(r"^  \(negative ages: (.*)\)$", out, re.M):
        assert driver.cli_negative_ages is not None, out
        assert m.group(1).startswith(driver.cli_negative_ages), out
    with Image.open(tmp_path / "shot.png") as img:
        assert (img.format, img.size) == ("PNG", (width, height))
        rgb = np.asarray(img.convert("RGB"))
    PICTURES[driver.name](rgb, width, height)


# v4l2-ctl lists types korvex leaves out (arrays and compound values), a has-payload flag korvex
# does not carry, a button's meaningless value, and a bitmask's value in signed decimal.
LEFT_OUT_TYPES = ("(u8)", "(u16)", "(u32)", "(area)")


def v4l2_ctl_controls(path: str) -> list[str]:
    lines = []
    for ln in v4l2_ctl("-d", path, "-L").splitlines():
        head = ln.split(":", 1)[0]
        if any(t in head for t in LEFT_OUT_TYPES):
            continue
        ln = ln.replace(" flags=has-payload", "")
        if "(button)" in head:
            ln = ln.replace(": value=0 ", ": ")
        if m := re.search(r"\(bitmask\).* value=(-?\d+)", ln):
            ln = ln.replace(f"value={m.group(1)}", f"value={int(m.group(1)) & 0xFFFFFFFF:#010x}")
        lines.append(ln)
    return lines


def test_controls_lists_every_control_as_v4l2_ctl_lists_it(driver, camera):
    want = v4l2_ctl_controls(camera.unique_id)
    code, out, err = korvex_cli("controls", camera.unique_id)
    assert (code, err) == (0, "")
    # Class headings included, each as the driver names it.
    got = out.splitlines()
    for heading in driver.cli_control_classes:
        assert heading in got, out
    # A volatile value (vivid's gain, under automatic gain) may change between the two reads.
    volatile = re.compile(r"( value=)-?\d+( flags=.*volatile)")
    assert [volatile.sub(r"\1*\2", ln) for ln in got] == [volatile.sub(r"\1*\2", ln) for ln in want]
    assert len(want) >= driver.cli_min_control_lines


def test_controls_set_reaches_the_driver(driver, camera):
    sets, printed, read_back, restore = driver.cli_sets
    code, out, err = korvex_cli("controls", camera.unique_id, "--set", *sets)
    try:
        assert code == 0, err
        assert out.splitlines() == printed
        got = v4l2_ctl("-d", camera.unique_id, f"--get-ctrl={','.join(read_back)}")
        assert dict(re.findall(r"^(\w+): (-?\d+)", got, re.M)) == read_back
    finally:
        v4l2_ctl("-d", camera.unique_id, f"--set-ctrl={restore}")
