"""The texts that korvex's published interface fixes, pinned in one place.

Code written against korvex reads these texts, or a person does: the module docstring, which names
the module registers and in what order, the enumeration's members, the docstrings of the original
members (and the absence of one on classes and properties), the parameter names and defaults of
`start`, the overloads of `open`, `DeviceInfo`'s repr, and the exact messages of the frame
exports' errors. None of them may change, so each is asserted verbatim here, and only here: the
other test files assert behaviour. A test failing in this file means a published text changed,
never that the test needs updating.

Additions go after the original registrations: append a new module-level name to `names[7:]` in
test_module_docstring_and_registration_order, keeping the others in their order.
"""

import enum
import re
import types

import pytest

import korvex

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")


def docs(fn):
    return [doc for _sig, doc, _defaults in fn.__nb_signature__]


# ---- the module and its registrations -----------------------------------------------------------


def test_module_docstring_and_registration_order():
    assert korvex.__doc__ == "UVC camera library with hardware JPEG decoding"
    # The Python subpackages (korvex.cli, once imported) are files beside the extension, not
    # registrations of it.
    names = [n for n, v in vars(korvex).items()
             if not n.startswith("__") and not isinstance(v, types.ModuleType)]
    # The original registrations come first, in their order; additions follow them.
    assert names[:7] == ["Format", "DeviceInfo", "FormatInfo", "Frame", "Device", "list_devices", "open"]
    assert names[7:] == ["Mode", "DeviceError", "Control", "conversion_threads",
                         "set_conversion_threads", "now", "PermissionWarning", "FrameSet",
                         "CameraGroup", "FrameMetadata"]


def test_format_is_a_plain_enum_with_the_five_members_in_order():
    F = korvex.Format
    assert issubclass(F, enum.Enum)
    assert not issubclass(F, enum.IntEnum)
    assert not issubclass(F, enum.Flag)
    assert [(m.name, m.value) for m in F][:5] == [
        ("MJPEG", 0), ("YUY2", 1), ("NV12", 2), ("RGB", 3), ("RGBA", 4)]
    # Additions are appended after them.
    assert [(m.name, m.value) for m in F][5:] == [
        ("BGR", 5), ("GREY", 6), ("Y16", 7), ("Y10", 8), ("Y12", 9), ("UYVY", 10), ("I420", 11)]
    assert F.__qualname__ == "Format" and F.__module__ == "korvex"
    assert F.__doc__ is None


# ---- docstrings and signatures ------------------------------------------------------------------


@pytest.mark.parametrize("cls", [korvex.DeviceInfo, korvex.FormatInfo, korvex.Frame, korvex.Device])
def test_no_docstring_and_no_constructor(cls):
    assert cls.__doc__ is None
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("owner, name, doc", [
    (korvex.Device, "start", "Start capturing"),
    (korvex.Device, "stop", "Stop capturing"),
    (korvex.Device, "get_frame", "Get next frame"),
    (korvex.Device, "get_supported_formats", "Get list of FormatInfo"),
    (korvex.Device, "__enter__", "Enter context manager"),
    (korvex.Device, "__exit__", "Exit context manager"),
    (korvex.Frame, "to_nv12", "Get NV12 Y and UV planes as (Y, UV) tuple"),
    (korvex.Frame, "to_yuy2", "Get YUY2 data as (H, W, 2) array"),
    (korvex.Frame, "to_rgb", "Get RGB data as (H, W, 3) array"),
    (korvex.Frame, "to_rgba", "Get RGBA data as (H, W, 4) array"),
    (korvex.Frame, "native_buffer",
     "Get native buffer as PyCapsule (macOS: CVPixelBufferRef, Linux: None)"),
    (korvex, "list_devices", "List available UVC devices"),
])
def test_docstrings_are_exactly_as_published(owner, name, doc):
    assert docs(getattr(owner, name)) == [doc]


def test_open_overloads_in_order_with_their_docstrings():
    sigs = korvex.open.__nb_signature__
    assert [doc for _, doc, _ in sigs[:2]] == ["Open device by index", "Open device by DeviceInfo"]
    # The overload taking the text that names a camera comes after them.
    assert [re.match(r"def open\((\w+)", s).group(1) for s, _, _ in sigs] == ["index", "info", "text"]


@pytest.mark.parametrize("cls, props", [
    (korvex.Device, ["is_running", "info"]),
    (korvex.Frame, ["width", "height", "format", "timestamp"]),
    (korvex.DeviceInfo, ["name", "unique_id", "index"]),
    (korvex.FormatInfo, ["width", "height", "fps", "format"]),
])
def test_properties_carry_no_docstring(cls, props):
    for p in props:
        assert docs(vars(cls)[p].fget) == [None], p


def test_start_signature_names_and_defaults():
    (sig, _doc, defaults), = korvex.Device.start.__nb_signature__
    params = re.match(r"def start\((.*)\) -> None$", sig).group(1)
    names = [p.split(":")[0].strip() for p in params.split(",")]
    assert names == ["self", "width", "height", "fps", "capture_format", "output_format"]
    assert len(defaults) == 2
    assert defaults[0] is F.MJPEG and defaults[1] is None


# ---- repr texts and messages --------------------------------------------------------------------


@pytest.mark.parametrize("card, text", [
    ("HD Webcam", "DeviceInfo(name='HD Webcam', index=0)"),
    ("Bob's Cam", "DeviceInfo(name='Bob's Cam', index=0)"),
    ("a\\b\n\"c\"", "DeviceInfo(name='a\\b\n\"c\"', index=0)"),
    ("", "DeviceInfo(name='', index=0)"),
    ("Kamera \u00e4\u00f6\u00fc \u2603", "DeviceInfo(name='Kamera \u00e4\u00f6\u00fc \u2603', index=0)"),
])
def test_device_info_repr_inserts_the_name_unchanged(fake, card, text):
    fake.add_node("video0", card=card)
    info, = korvex.list_devices()
    assert info.name == card
    assert repr(info) == text
    assert str(info) == text


# The format test comes first, the data test second: a frame whose planes are unset (the fake
# delivered one byte too few) still names its format in the error of every other method.
@pytest.mark.parametrize("fmt, short, method, message", [
    (F.YUY2, False, "to_nv12", "Frame is not NV12 format"),
    (F.YUY2, True, "to_nv12", "Frame is not NV12 format"),
    (F.YUY2, True, "to_yuy2", "Packed plane not set"),
    (F.NV12, False, "to_yuy2", "Frame is not YUY2 format"),
    (F.NV12, True, "to_yuy2", "Frame is not YUY2 format"),
    (F.NV12, True, "to_nv12", "NV12 planes not set"),
    (F.YUY2, False, "to_rgb", "Frame is not RGB format"),
    (F.YUY2, True, "to_rgb", "Frame is not RGB format"),
    (F.NV12, False, "to_rgb", "Frame is not RGB format"),
    (F.YUY2, False, "to_rgba", "Frame is not RGBA format"),
    (F.NV12, True, "to_rgba", "Frame is not RGBA format"),
])
def test_format_and_plane_checks(fake, fmt, short, method, message):
    dev = fake.stream(width=640, height=480, fmt=fmt)
    if short:
        fake.fill("video0", short_by=1, timestamp=(7, 8))
        frame = fake.next_frame(dev, fill=False)
    else:
        frame = fake.next_frame(dev)
    with pytest.raises(RuntimeError) as err:
        getattr(frame, method)()
    assert str(err.value) == message
    if short:  # still a frame: size, format and capture time are there
        assert (frame.width, frame.height, frame.format, frame.timestamp) == (640, 480, fmt, 7_000_008)
