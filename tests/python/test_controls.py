"""Camera controls: Device.controls, get_control and set_control against the fake's camera preset
(vivid's user and test controls of every type, uvcvideo's camera controls with their automatic
modes, and a strict, a busy, a disabled and an array control), streaming or not, from many
threads, and with the camera gone."""

import errno
import threading

import pytest

import korvex
from conftest import wait_until

CID = {
    "brightness": 0x00980900, "gain": 0x00980913, "autogain": 0x00980912,
    "auto_exposure": 0x009A0901, "exposure_time_absolute": 0x009A0902,
    "focus_absolute": 0x009A090A, "button": 0x0098F000, "integer_64_bits": 0x0098F003,
    "string": 0x0098F005, "u32_array": 0x0098F00C, "disabled": 0x0098F00B,
}

# name: (type, minimum, maximum, step, default, menu, flags set), in id order
PRESET = {
    "brightness": ("integer", 0, 255, 1, 128, {}, {"slider"}),
    "contrast": ("integer", 0, 255, 1, 128, {}, {"slider"}),
    "white_balance_automatic": ("boolean", 0, 1, 1, 1, {}, {"update"}),
    "gain_automatic": ("boolean", 0, 1, 1, 1, {}, {"update"}),
    "gain": ("integer", 0, 255, 1, 100, {}, {"volatile", "inactive"}),
    "power_line_frequency": ("menu", 0, 2, 1, 1, {0: "Disabled", 1: "50 Hz", 2: "60 Hz"}, set()),
    "white_balance_temperature": ("integer", 2800, 6500, 1, 4600, {}, {"inactive"}),
    "button": ("button", 0, 0, 0, 0, {}, {"write_only", "execute_on_write"}),
    "boolean": ("boolean", 0, 1, 1, 1, {}, set()),
    "integer_32_bits": ("integer", -2**31, 2**31 - 1, 1, 0, {}, set()),
    "integer_64_bits": ("integer64", -2**63, 2**63 - 1, 1, 0, {}, set()),
    "menu": ("menu", 1, 4, 1, 3, {1: "Menu Item 1", 3: "Menu Item 3", 4: "Menu Item 4"}, set()),
    "string": ("string", 2, 4, 1, 0, {}, set()),
    "bitmask": ("bitmask", 0, 0x8000250F, 0, 0x80000250, {}, set()),
    "integer_menu": ("integer_menu", 1, 4, 1, 2, {1: 1, 2: 2, 4: 5000000000}, set()),
    "read_only_integer_32_bits": ("integer", 0, 255, 1, 0, {}, {"read_only"}),
    "strict_integer": ("integer", 0, 100, 1, 50, {}, set()),
    "busy_while_streaming": ("integer", 0, 10, 1, 0, {}, set()),
    # The camera class's ids come after vivid's test controls.
    "auto_exposure": ("menu", 0, 3, 1, 3, {1: "Manual Mode", 3: "Aperture Priority Mode"},
                      {"update"}),
    "exposure_time_absolute": ("integer", 3, 2047, 1, 250, {}, {"inactive"}),
    "focus_absolute": ("integer", 0, 250, 5, 0, {}, {"inactive"}),
    "focus_automatic_continuous": ("boolean", 0, 1, 1, 1, {}, {"update"}),
    "zoom_absolute": ("integer", 100, 500, 1, 100, {}, set()),
}
FLAGS = ["read_only", "write_only", "inactive", "volatile", "grabbed", "update", "slider",
         "execute_on_write"]
DEFAULT_VALUE = {"button": None, "string": "  ", "boolean": True, "white_balance_automatic": True,
                 "gain_automatic": True, "focus_automatic_continuous": True}


@pytest.fixture
def camera(fake):
    """A device on a node with the preset, not streaming."""
    info = fake.camera()
    fake.add_camera_controls("video0")
    return korvex.open(info)


def test_controls_lists_the_preset_in_the_drivers_order_with_everything_it_says(camera):
    controls = camera.controls()
    # The classes, the disabled control and the array are left out.
    assert [c.name for c in controls] == list(PRESET)
    for c in controls:
        kind, lo, hi, step, default, menu, flags = PRESET[c.name]
        assert (c.type, c.minimum, c.maximum, c.step, c.default, c.menu) == \
            (kind, lo, hi, step, default, menu), c.name
        assert {f for f in FLAGS if getattr(c, f)} == flags, c.name
        assert c.value == DEFAULT_VALUE.get(c.name, default), c.name
    by_name = {c.name: c for c in controls}
    assert by_name["exposure_time_absolute"].label == "Exposure Time, Absolute"
    assert by_name["brightness"].id == CID["brightness"]


def test_control_objects_are_read_only_values_with_a_repr(camera):
    [c] = [c for c in camera.controls() if c.name == "focus_absolute"]
    assert repr(c) == "Control(focus_absolute, integer, 0..250 step 5, default 0, value 0, inactive)"
    with pytest.raises(AttributeError):
        c.value = 5
    assert korvex.Control.__doc__ and korvex.Device.set_control.__doc__


@pytest.mark.parametrize("name, value, kept, stored", [
    ("brightness", 77, 77, 77),
    ("brightness", 300, 255, 255),      # the control core clamps
    ("brightness", -5, 0, 0),
    ("zoom_absolute", 9999, 500, 500),
    ("integer_32_bits", -2**31, -2**31, -2**31),
    ("integer_64_bits", 2**40 + 3, 2**40 + 3, 2**40 + 3),
    ("integer_64_bits", -2**63, -2**63, -2**63),
    ("bitmask", 0xFFFFFFFF, 0x8000250F, 0x8000250F),  # bits the control lacks are dropped
    ("boolean", False, False, 0),
    ("boolean", 1, True, 1),
    ("menu", 4, 4, 4),
    ("menu", "Menu Item 1", 1, 1),
    ("power_line_frequency", "60 Hz", 2, 2),
    ("integer_menu", 4, 4, 4),
    ("integer_menu", "5000000000", 4, 4),
    ("string", "abc", "abc", "abc"),
    ("string", "ab", "ab", "ab"),
    ("button", None, None, 1),
    ("button", True, None, 1),
    ("gain", 42, 42, 42),             # inactive while automatic, and still taken (vivid)
])
def test_set_returns_what_the_driver_kept_and_reaches_the_camera(fake, camera, name, value, kept,
                                                                 stored):
    assert camera.set_control(name, value) == kept
    cid = {c.name: c.id for c in camera.controls()}[name]
    assert fake.control_value("video0", cid) == stored
    if kept is not None:
        assert camera.get_control(name) == kept
        assert camera.get_control(cid) == kept


def test_step_rounding_once_the_automatic_mode_is_off(camera):
    with pytest.raises(RuntimeError, match="inactive"):
        camera.set_control("focus_absolute", 123)
    assert camera.set_control("focus_automatic_continuous", False) is False
    assert camera.set_control("focus_absolute", 123) == 125
    assert camera.set_control("focus_absolute", 122) == 120


def test_exposure_is_refused_while_auto_exposure_is_on_then_taken_in_manual(fake, camera):
    with pytest.raises(RuntimeError, match=r"exposure_time_absolute.*Permission denied \(EACCES\)"
                                           r".*inactive"):
        camera.set_control("exposure_time_absolute", 100)
    assert fake.control_value("video0", CID["exposure_time_absolute"]) == 250
    assert camera.set_control("auto_exposure", "Manual Mode") == 1
    [exposure] = [c for c in camera.controls() if c.name == "exposure_time_absolute"]
    assert not exposure.inactive
    assert camera.set_control("exposure_time_absolute", 100) == 100


def test_a_value_the_camera_changes_itself_is_read_afresh(fake, camera):
    fake.set_control_value("video0", CID["gain"], 17)
    assert camera.get_control("gain") == 17
    assert {c.name: c.value for c in camera.controls()}["gain"] == 17


@pytest.mark.parametrize("key", ["nope", "Brightness", 0x12345678, 2**40, -1, "disabled",
                                 CID["disabled"], CID["u32_array"], "u32_4_element_array"])
def test_an_unknown_control_is_a_key_error_naming_it(camera, key):
    shown = key if isinstance(key, str) else (f"{key:#010x}" if 0 <= key < 2**32 else str(key))
    with pytest.raises(KeyError, match=shown):
        camera.get_control(key)
    with pytest.raises(KeyError, match=shown):
        camera.set_control(key, 1)


# The kernel's "next control" bits (V4L2_CTRL_FLAG_NEXT_CTRL, _NEXT_COMPOUND) on an id ask the
# driver for the control after it: no control has such an id, whatever the id under the bits.
NEXT_CTRL, NEXT_COMPOUND = 0x80000000, 0x40000000
FLAGGED_IDS = [
    pytest.param(CID["brightness"] | NEXT_CTRL, id="brightness|next_ctrl"),
    pytest.param(CID["brightness"] | NEXT_COMPOUND, id="brightness|next_compound"),
    pytest.param(CID["brightness"] | NEXT_CTRL | NEXT_COMPOUND, id="brightness|both"),
    pytest.param(NEXT_CTRL, id="zero|next_ctrl"),
    pytest.param(CID["u32_array"] | NEXT_COMPOUND, id="u32_array|next_compound"),
]


@pytest.mark.parametrize("key", FLAGGED_IDS)
def test_an_id_with_the_next_control_bits_is_a_key_error_and_touches_nothing(camera, key):
    before = {c.name: c.value for c in camera.controls()}
    camera.set_control("contrast", 77)
    with pytest.raises(KeyError, match=f"{key:#010x}"):
        camera.get_control(key)
    with pytest.raises(KeyError, match=f"{key:#010x}"):
        camera.set_control(key, 7)
    after = {c.name: c.value for c in camera.controls()}
    assert after == {**before, "contrast": 77}, "a control was set through the flagged id"


@pytest.mark.parametrize("name, value, wants", [
    ("brightness", "x", "takes an int, not str"),
    ("brightness", 1.5, "not float"),
    ("brightness", None, "not NoneType"),
    ("integer_64_bits", [1], "not list"),
    ("string", 5, "takes a str, not int"),
    ("boolean", "yes", "takes a bool, not str"),
    ("menu", 1.0, r"takes an entry's index \(int\) or name \(str\), not float"),
    ("button", "x", "takes None or True, not str"),
])
def test_a_value_of_the_wrong_type_is_a_type_error(fake, camera, name, value, wants):
    with pytest.raises(TypeError, match=wants):
        camera.set_control(name, value)
    assert fake.calls("video0", "s_ext_ctrls") == 0


@pytest.mark.parametrize("key", [1.0, None, b"brightness", True])
def test_a_key_of_the_wrong_type_is_a_type_error(camera, key):
    with pytest.raises(TypeError):
        camera.get_control(key)


@pytest.mark.parametrize("name, value, says", [
    ("menu", 2, r"one of its entries: 1 'Menu Item 1', 3 'Menu Item 3', 4 'Menu Item 4'; got 2"),
    ("menu", 0, "got 0"),
    ("menu", "Menu Item 2", "got 'Menu Item 2'"),
    ("auto_exposure", 0, "1 'Manual Mode', 3 'Aperture Priority Mode'"),
    ("integer_menu", 3, "1 '1', 2 '2', 4 '5000000000'"),
    ("boolean", 2, "takes True or False; got 2"),
    ("string", "a", r"strings of 2 to 4 bytes; got 'a' \(1 bytes\)"),
    ("string", "abcde", r"strings of 2 to 4 bytes; got 'abcde' \(5 bytes\)"),
    ("string", "a\0b", "strings of 2 to 4 bytes"),
    ("integer_32_bits", 2**31, r"from -2147483648 to 2147483647 \(step 1\); got 2147483648"),
    ("integer_64_bits", 2**63, "got 9223372036854775808"),
    ("brightness", 2**70, "from 0 to 255"),
    ("bitmask", -1, "got -1"),
    ("bitmask", 2**32, "got 4294967296"),
    ("button", 2, "takes None or True"),
    ("button", False, "takes None or True"),
])
def test_a_value_out_of_range_is_a_value_error_stating_the_range(fake, camera, name, value, says):
    with pytest.raises(ValueError, match=says):
        camera.set_control(name, value)
    assert fake.calls("video0", "s_ext_ctrls") == 0, "refused before the driver saw it"


def test_a_driver_that_refuses_out_of_range_is_a_value_error_stating_the_range(fake, camera):
    with pytest.raises(ValueError, match=r"'strict_integer' takes values from 0 to 100 \(step 1\); "
                                         r"got 101"):
        camera.set_control("strict_integer", 101)
    assert fake.calls("video0", "s_ext_ctrls") == 1
    assert camera.get_control("strict_integer") == 50


def test_a_read_only_control_is_refused_with_the_drivers_reason(camera):
    assert camera.get_control("read_only_integer_32_bits") == 0
    with pytest.raises(RuntimeError, match=r"Permission denied \(EACCES\); the control is read-only"):
        camera.set_control("read_only_integer_32_bits", 1)


def test_controls_work_while_streaming_and_a_grabbed_one_is_refused_busy(fake, no_leaks):
    dev = fake.stream(rate=100)
    fake.add_camera_controls("video0")
    fake.next_frame(dev, fill=False)
    assert dev.set_control("brightness", 9) == 9
    [busy] = [c for c in dev.controls() if c.name == "busy_while_streaming"]
    assert busy.grabbed
    with pytest.raises(RuntimeError, match=r"Device or resource busy \(EBUSY\); the control is in "
                                           r"use by a stream"):
        dev.set_control("busy_while_streaming", 1)
    # The controls' own descriptors are closed again: only the stream's is open.
    assert fake.state("video0", "open_fds") == 1
    assert fake.state("video0", "streaming") == 1
    dev.stop()
    assert dev.set_control("busy_while_streaming", 1) == 1


def test_a_read_the_driver_fails_is_a_runtime_error_and_controls_lists_it_without_a_value(
        fake, camera):
    fake.fail("video0", "g_ext_ctrls", nth=1, error=errno.EIO)
    with pytest.raises(RuntimeError, match=r"'brightness'.*Input/output error \(EIO\)"):
        camera.get_control("brightness")
    fake.fail("video0", "g_ext_ctrls", nth=1, error=errno.EIO)
    values = {c.name: c.value for c in camera.controls()}
    assert values["brightness"] is None and values["contrast"] == 128


@pytest.mark.parametrize("keep_node", [False, True])
def test_a_camera_gone_is_a_runtime_error_and_nothing_is_left_open(fake, camera, no_leaks,
                                                                   keep_node):
    assert camera.get_control("brightness") == 128  # the name is known before it goes
    fake.unplug("video0", keep_node=keep_node)
    for call in (camera.controls, lambda: camera.get_control("brightness"),
                 lambda: camera.set_control("brightness", 1),
                 lambda: camera.get_control(CID["brightness"])):
        with pytest.raises(RuntimeError, match="Cannot reach the camera at /dev/video0"):
            call()
    assert fake.state("video0", "open_fds") == 0


def test_a_camera_gone_in_the_middle_of_a_set_leaves_nothing_open(fake, camera, no_leaks):
    fake.fail("video0", "s_ext_ctrls", nth=1, error=errno.ENODEV)
    with pytest.raises(RuntimeError, match=r"Cannot reach the camera.*ENODEV"):
        camera.set_control("brightness", 1)


def test_controls_added_after_the_first_scan_are_found_by_name(fake, camera):
    assert camera.get_control("brightness") == 128
    fake.add_control("video0", 0x009A0920, "integer", "Late Extension", minimum=0, maximum=9,
                     default=4)
    assert camera.get_control("late_extension") == 4


@pytest.mark.parametrize("driver_name, name", [
    ("White Balance, Automatic (2)", "white_balance_automatic_2"),
    ("  Leading & Trailing!! ", "leading_trailing"),
    ("3D LUT", "3d_lut"),
    ("\u00dcn\u00efcode", "n_code"),
    ("!!!", "control_0x009a0921"),
])
def test_names_are_spelled_as_v4l2_ctl_spells_them(fake, camera, driver_name, name):
    fake.add_control("video0", 0x009A0921, "integer", driver_name, maximum=1)
    assert name in [c.name for c in camera.controls()]
    assert camera.get_control(name) == 0


def test_a_menu_with_a_huge_range_is_cut_off_and_unreadable_entries_skipped(fake, camera):
    fake.add_control("video0", 0x009A0922, "menu", "Huge Menu", minimum=0, maximum=2**31 - 1)
    fake.add_menu_entry("video0", 0x009A0922, 5, "Five")
    fake.add_menu_entry("video0", 0x009A0922, 2**30, "Far")
    [c] = [c for c in camera.controls() if c.name == "huge_menu"]
    assert c.menu == {5: "Five"}


THREADS = 8
ROUNDS = 150  # per thread: enough interleaving to tear a value, seconds on the fake


def test_controls_from_eight_threads_while_streaming(fake, no_leaks):
    dev = fake.stream(rate=200)
    fake.add_camera_controls("video0")
    fake.next_frame(dev, fill=False)
    filled_before = fake.state("video0", "frames_filled")
    barrier = threading.Barrier(THREADS)
    failures = []

    def work(k):
        try:
            barrier.wait()
            for i in range(ROUNDS):
                # Both halves of a 64-bit value carry the same number: a torn read shows.
                v = (k * ROUNDS + i) * 0x100000001
                dev.set_control("integer_64_bits", v)
                got = dev.get_control("integer_64_bits")
                if got >> 32 != got & 0xFFFFFFFF:
                    failures.append(f"torn 64-bit value {got:#x}")
                # Every thread writes brightness: what a set returns is a value some thread wrote.
                b = dev.set_control("brightness", k * 10 + i % 10)
                if not 0 <= b < THREADS * 10:
                    failures.append(f"brightness {b}")
                # Thread 0 alone writes contrast: each set returns exactly its own value.
                if k == 0:
                    kept = dev.set_control("contrast", i % 256)
                    if kept != i % 256:
                        failures.append(f"contrast kept {kept}, set {i % 256}")
                if i % 25 == 0:
                    names = [c.name for c in dev.controls()]
                    if names != list(PRESET):
                        failures.append(f"controls listed {names}")
        except Exception as exc:  # noqa: BLE001 - reported below
            failures.append(repr(exc))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)  # generous: only turns a hang into a failure
    assert not any(t.is_alive() for t in threads), "a thread hung"
    assert failures == []
    # Frames kept flowing, and every buffer went back to the driver: none was lost to a control
    # call. (Whether the driver ever found none queued depends on how the host schedules the
    # capture thread beside eight busy ones, not on korvex.)
    assert wait_until(lambda: fake.state("video0", "frames_filled") > filled_before + 10)
    buffers = fake.state("video0", "buffers")
    assert wait_until(lambda: fake.state("video0", "queued") == buffers)
    assert dev.get_frame() is not None or wait_until(dev.get_frame)
    assert fake.state("video0", "open_fds") == 1
