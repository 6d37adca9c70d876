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


CONTROL_LINE = re.compile(r"^\s*(\w+) (0x[0-9a-f]{8}) \((\w+)\)\s*:(.*)$")
MENU_LINE = re.compile(r"^\t+(\d+): (.*)$")
# v4l2-ctl's word for a control's type, as korvex.Control.type spells it.
CONTROL_TYPES = {"int": "integer", "bool": "boolean", "menu": "menu", "intmenu": "integer_menu",
                 "button": "button", "int64": "integer64", "bitmask": "bitmask", "str": "string"}
# v4l2-ctl's flag words, as korvex.Control's attributes spell them.
CONTROL_FLAGS = {"read-only": "read_only", "write-only": "write_only", "inactive": "inactive",
                 "volatile": "volatile", "grabbed": "grabbed", "update": "update",
                 "slider": "slider", "execute-on-write": "execute_on_write"}


def controls_of(path: str) -> list[dict]:
    """Every control `v4l2-ctl -L` prints, in its order: name, id, v4l2-ctl's type word, the
    key=value fields it prints (value of a string without its quotes), flags and menu (index to
    name, or to number for an integer menu)."""
    out, controls = v4l2_ctl("-d", path, "-L"), []
    for line in out.splitlines():
        if m := CONTROL_LINE.match(line):
            rest = m.group(4)
            flags = set()
            if f := re.search(r" flags=(.*)$", rest):
                flags = set(f.group(1).split(", "))
                rest = rest[:f.start()]
            fields = {}
            if s := re.search(r" value='(.*)'", rest):
                fields["value"] = s.group(1)
                rest = rest[:s.start()] + rest[s.end():]
            fields.update(re.findall(r"(\w+)=(\S+)", rest))
            controls.append({"name": m.group(1), "id": int(m.group(2), 16), "type": m.group(3),
                             "fields": fields, "flags": flags, "menu": {}})
        elif (m := MENU_LINE.match(line)) and controls:
            text = m.group(2)
            if controls[-1]["type"] == "intmenu":
                text = int(text.split(" ")[0])
            controls[-1]["menu"][int(m.group(1))] = text
    assert controls, f"v4l2-ctl -L lists no control on {path}:\n{out}"
    return controls


def assert_same_controls(theirs: list[dict], ours: list) -> None:
    """korvex's controls (Device.controls()) are exactly those v4l2-ctl lists with a type korvex
    offers and no dimensions, in its order, with the same id, type, range, default, flags, menu
    and (where not volatile) value."""
    offered = [t for t in theirs if t["type"] in CONTROL_TYPES and "dims" not in t["fields"]]
    assert [c.name for c in ours] == [t["name"] for t in offered], "the same controls, in order"
    for t, c in zip(offered, ours):
        f = t["fields"]
        assert (c.id, c.type) == (t["id"], CONTROL_TYPES[t["type"]]), t["name"]
        for key, value in (("min", c.minimum), ("max", c.maximum), ("step", c.step),
                           ("default", c.default)):
            if key in f:
                assert value == int(f[key], 0), (t["name"], key, value, f[key])
        assert {CONTROL_FLAGS[x] for x in t["flags"] if x in CONTROL_FLAGS} == \
            {a for a in CONTROL_FLAGS.values() if getattr(c, a)}, t["name"]
        assert c.menu == t["menu"], t["name"]
        if c.type == "button" or c.write_only:
            assert c.value is None, t["name"]
        elif "value" in f and not c.volatile:
            want = f["value"] if c.type == "string" else int(f["value"], 0)
            if c.type == "bitmask":
                want &= 0xFFFFFFFF  # v4l2-ctl prints a bitmask's value as a signed number
            assert c.value == (bool(want) if c.type == "boolean" else want), t["name"]


def control_now(path: str, name: str) -> str:
    """What `v4l2-ctl -C NAME` says the control's value is (a menu's index without its entry's
    name, a string without its quotes)."""
    value = v4l2_ctl("-d", path, "-C", name).split(":", 1)[1].strip()
    if value.startswith("'") and value.endswith("'"):
        return value[1:-1]
    return value.split(" ")[0]
