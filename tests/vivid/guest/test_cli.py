"""python -m korvex against vivid: `list` held against v4l2-ctl's view of the same nodes, and a
grab's report and snapshot of a real stream."""

import re
import subprocess
import sys

import pytest

import korvex
from v4l2ctl import v4l2_ctl

# A grab of a few frames takes a second or two under TCG; this only turns a hang into a failure.
PATIENCE_S = 120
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
    """The camera paths of `list` with their (format, WxH, rates) lines, in order, and the
    (stable id, bus) line of each as ("id", stable id, bus)."""
    cameras: dict[str, list] = {}
    current = None
    for ln in out.splitlines():
        if m := re.fullmatch(r"\[\d+\] .* \((/dev/video\d+)\)", ln):
            current = cameras.setdefault(m.group(1), [])
        elif m := re.fullmatch(r"    stable id (\S+), bus (\S+)", ln):
            assert current is not None and not current, ln
            current.append(("id", m.group(1), m.group(2)))
        elif m := re.fullmatch(r"    (\w+) +(\d+x\d+) +([\d., ]+) fps", ln):
            assert current is not None, ln
            current.append((m.group(1), m.group(2), m.group(3).split(", ")))
        else:
            pytest.fail(f"unexpected line {ln!r} in:\n{out}")
    return cameras


def test_list_gives_one_line_per_size_and_format_with_the_rates_v4l2_ctl_lists():
    code, out, err = korvex_cli("list")
    assert (code, err) == (0, "")
    cameras = listed(out)
    devices = korvex.list_devices()
    assert list(cameras) == [d.unique_id for d in devices]
    for d in devices:
        bus = re.search(r"^\s*Bus info\s*: (.*)$", v4l2_ctl("-d", d.unique_id, "--info"), re.M)
        assert cameras[d.unique_id].pop(0) == ("id", d.stable_id, bus.group(1))
    for path, lines in cameras.items():
        want = v4l2_ctl_groups(path)
        assert lines == want, path
        # vivid's rates per size come as one line, not one line each; 12.5 fps is not 12.
        assert sum(len(rates) for _, _, rates in want) > 2 * len(want)
        assert any("12.5" in rates for _, _, rates in lines)


def test_grab_reports_a_real_stream_and_saves_its_picture(tmp_path):
    from PIL import Image

    # Named by its stable id, as `list` shows it.
    camera = korvex.list_devices()[0]
    code, out, err = korvex_cli("grab", camera.stable_id, "--frames", "10", "--fps", "25", "--size", "640x480",
                                "--snapshot", "shot.png", cwd=tmp_path)
    assert code == 0, err
    assert re.search(r"^Frames received: 10 \(0 incomplete\)$", out, re.M), out
    assert re.search(r"^Size: 640x480 YUY2 \(as requested\)$", out, re.M), out
    assert re.search(r"^Snapshot: shot\.png \(640x480, timestamp \d+ us\)$", out, re.M), out
    assert "\nTimestamps: CLOCK_MONOTONIC, end of frame (as the driver's buffers state)\n" in out
    if m := re.search(r"^  \(negative ages: (.*)\)$", out, re.M):
        # vivid stamps the end of a frame's period, which can lie ahead of its hand-over.
        assert m.group(1).startswith("the driver stamps CLOCK_MONOTONIC at the end of each"), out
    # vivid's colour bars below its text: which of R, G, B are lit in each of the eight bars.
    lit = ["RGB", "RG", "GB", "G", "RB", "R", "B", ""]
    with Image.open(tmp_path / "shot.png") as img:
        assert (img.format, img.size) == ("PNG", (640, 480))
        for i, want in enumerate(lit):
            pixel = img.getpixel((40 + 80 * i, 400))
            got = "".join(c for c, v in zip("RGB", pixel) if v > 128)
            assert got == want and all(v > 128 or v < 64 for v in pixel), (i, pixel)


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


def test_controls_lists_every_control_as_v4l2_ctl_lists_it(vivid_camera):
    want = v4l2_ctl_controls(vivid_camera.unique_id)
    code, out, err = korvex_cli("controls", vivid_camera.unique_id)
    assert (code, err) == (0, "")
    # Class headings included: vivid's own class is headed by the name vivid gives it.
    got = out.splitlines()
    assert "Vivid Controls" in got and "User Controls" in got
    # The one volatile value (gain, under automatic gain) may change between the two reads.
    volatile = re.compile(r"( value=)-?\d+( flags=.*volatile)")
    assert [volatile.sub(r"\1*\2", ln) for ln in got] == [volatile.sub(r"\1*\2", ln) for ln in want]
    assert len(want) > 60


def test_controls_set_reaches_vivid(vivid_camera):
    code, out, err = korvex_cli("controls", vivid_camera.unique_id, "--set", "brightness=200",
                                "menu=Menu Item 4", "integer_32_bits=7")
    try:
        assert code == 0, err
        assert out.splitlines() == ["brightness: set to 200, the driver kept 200",
                                    "menu: set to Menu Item 4, the driver kept Menu Item 4",
                                    "integer_32_bits: set to 7, the driver kept 7"]
        got = v4l2_ctl("-d", vivid_camera.unique_id, "--get-ctrl=brightness,menu,integer_32_bits")
        assert dict(re.findall(r"^(\w+): (-?\d+)", got, re.M)) == \
            {"brightness": "200", "menu": "4", "integer_32_bits": "7"}
    finally:
        v4l2_ctl("-d", vivid_camera.unique_id, "--set-ctrl=brightness=128,menu=3,integer_32_bits=0")
