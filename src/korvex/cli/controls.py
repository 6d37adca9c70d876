"""`controls`: a camera's controls listed as `v4l2-ctl -L` lists them, and `--set NAME=VALUE ...`."""

from __future__ import annotations

from typing import Any, TextIO

import korvex

from .args import ControlsOptions
from .devices import open_device
from .errors import EXIT_OK, CliError, error_text

# The type names v4l2-ctl prints in brackets.
V4L2_CTL_TYPES = {"integer": "int", "boolean": "bool", "menu": "menu",
                  "integer_menu": "intmenu", "button": "button", "integer64": "int64",
                  "bitmask": "bitmask", "string": "str"}
# In v4l2-ctl's order.
FLAGS = [("grabbed", "grabbed"), ("read_only", "read-only"), ("update", "update"),
         ("inactive", "inactive"), ("slider", "slider"), ("write_only", "write-only"),
         ("volatile", "volatile"), ("execute_on_write", "execute-on-write")]
TRUE_WORDS = {"1", "true", "yes", "on"}
FALSE_WORDS = {"0", "false", "no", "off"}


def control_lines(c: korvex.Control) -> list[str]:
    """One control as `v4l2-ctl -L` prints it: name, id, type, range, default, value and flags,
    then one line per menu entry."""
    kind = V4L2_CTL_TYPES.get(c.type, c.type)
    head = f"{c.name:>31} {c.id:#010x} " + f"({kind})".ljust(9) + ": "
    value: Any = c.value
    if c.type in ("integer", "integer64"):
        body = f"min={c.minimum} max={c.maximum} step={c.step} default={c.default}"
    elif c.type == "boolean":
        body = f"default={c.default}"
        value = None if value is None else int(value)
    elif c.type in ("menu", "integer_menu"):
        body = f"min={c.minimum} max={c.maximum} default={c.default}"
    elif c.type == "bitmask":
        body = f"max={c.maximum:#010x} default={c.default:#010x}"
        value = None if value is None else f"{value:#010x}"
    elif c.type == "string":
        body = f"min={c.minimum} max={c.maximum} step={c.step}"
        value = None if value is None else f"'{value}'"
    else:  # a button has no value
        body = ""
    if value is not None:
        body += f" value={value}"
        entry = c.menu.get(c.value) if isinstance(c.value, int) else None
        if isinstance(entry, int):
            body += f" ({entry} {entry:#x})"
        elif entry is not None:
            body += f" ({entry})"
    flags = [text for attr, text in FLAGS if getattr(c, attr, False)]
    if flags:
        body += f" flags={', '.join(flags)}"
    lines = [(head + body.strip()).rstrip()]
    for index, entry in sorted(c.menu.items()):
        shown = f"{entry} ({entry:#x})" if isinstance(entry, int) else entry
        lines.append(f"\t\t\t\t{index}: {shown}")
    return lines


# The standard control classes (the upper half of a control's id), as v4l2-ctl heads them.
CLASSES = {0x980000: "User Controls", 0x990000: "Codec Controls", 0x9A0000: "Camera Controls",
           0x9B0000: "FM Radio Modulator Controls", 0x9C0000: "Flash Controls",
           0x9D0000: "JPEG Compression Controls", 0x9E0000: "Image Source Controls",
           0x9F0000: "Image Processing Controls", 0xA00000: "Digital Video Controls",
           0xA10000: "FM Radio Receiver Controls", 0xA20000: "RF Tuner Controls",
           0xA30000: "Detection Controls", 0xA40000: "Stateless Codec Controls",
           0xA50000: "Colorimetry Controls"}


def class_heading(c: korvex.Control) -> str:
    """The heading of the control's class: the driver's own name for it, as `v4l2-ctl -L` prints
    it; the standard name, or the class id, for a driver that names none."""
    if c.class_name:
        return c.class_name
    cls = c.id & 0x0FFF0000
    return CLASSES.get(cls, f"Controls of class {cls:#010x}")


def listing_lines(controls: list[korvex.Control]) -> list[str]:
    """Every control under a heading for its class, as `v4l2-ctl -L` lays them out."""
    lines: list[str] = []
    current = None
    for c in controls:
        cls = c.id & 0x0FFF0000
        if cls != current:
            current = cls
            lines += ["", class_heading(c), ""]
        lines += control_lines(c)
    return lines


def parse_value(c: korvex.Control, text: str) -> object:
    """The command line's text as the value the control's type takes."""
    if c.type in ("integer", "integer64", "bitmask"):
        try:
            return int(text, 0)
        except ValueError:
            raise CliError(f"{c.name} takes a whole number, not {text!r}") from None
    if c.type == "boolean":
        word = text.strip().lower()
        if word in TRUE_WORDS | FALSE_WORDS:
            return word in TRUE_WORDS
        raise CliError(f"{c.name} takes 0 or 1 (or true/false, on/off), not {text!r}")
    if c.type in ("menu", "integer_menu"):
        # An entry's index, or an entry by its name as the menu lists it.
        try:
            return int(text, 0)
        except ValueError:
            return text
    if c.type == "button":
        return None
    return text


def _assignment(text: str) -> tuple[str, str]:
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise CliError(f"--set wants NAME=VALUE, got {text!r}")
    return name.strip(), value


def cmd_controls(options: ControlsOptions, out: TextIO) -> int:
    assignments = [_assignment(a) for a in options.set]
    dev = open_device(options.device)
    try:
        controls = dev.controls()
    except RuntimeError as e:
        raise CliError(f"cannot read the controls of {dev.info.unique_id}: {error_text(e)}") from None
    if not assignments:
        if not controls:
            print(f"{dev.info.unique_id} has no controls.", file=out)
        for line in listing_lines(controls):
            print(line, file=out)
        return EXIT_OK
    by_name = {c.name: c for c in controls}
    for name, text in assignments:
        if name not in by_name:
            known = ", ".join(by_name) or "none"
            raise CliError(f"{dev.info.unique_id} has no control {name!r} (its controls: {known})")
        c = by_name[name]
        value = parse_value(c, text)
        try:
            kept = dev.set_control(name, value)
        except KeyError as e:  # its text would be its argument in quotes
            raise CliError(f"cannot set {name}: {e.args[0] if e.args else e}") from None
        except (TypeError, ValueError, RuntimeError) as e:  # these name the control and value
            raise CliError(error_text(e)) from None
        if c.type == "button":
            print(f"{name}: pressed", file=out)
        else:
            shown = c.menu.get(kept, kept) if isinstance(kept, int) and c.menu else kept
            print(f"{name}: set to {text}, the driver kept {shown}", file=out)
    return EXIT_OK
