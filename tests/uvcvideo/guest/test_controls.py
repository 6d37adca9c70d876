"""Camera controls through uvcvideo, on the gadget camera whose usb_f_uvc offers the usual
camera controls (vm/uvc): korvex's list against `v4l2-ctl -L`, and sets checked on the camera's
side (uvcvideo answers reads from its own cache, so only the responder's record of what it was
set to proves that a set reached the camera): rounding to the step, clamping, a menu by name,
exposure refused while auto exposure is on.
"""

import time

import pytest

import backends
import korvex
from v4l2ctl import assert_same_controls, controls_of

CAMERA_CONTROLS = {"brightness", "contrast", "saturation", "white_balance_temperature", "gain",
                   "power_line_frequency", "white_balance_automatic", "auto_exposure",
                   "exposure_time_absolute", "focus_absolute", "zoom_absolute",
                   "focus_automatic_continuous"}
RECORD = backends.UVC_NODES.parent / "controls"
# The responder rewrites its record right after it answers the set; this only bounds a hang.
RECORD_PATIENCE_S = 10.0


def record() -> dict:
    try:
        lines = RECORD.read_text().split()
    except FileNotFoundError:
        return {}
    return dict(ln.split("=", 1) for ln in lines if "=" in ln)


def camera_side(name: str, sets_before: int) -> str:
    """The value the camera holds for `name` once it has applied a set after `sets_before`."""
    deadline = time.monotonic() + RECORD_PATIENCE_S
    while True:
        now = record()
        if int(now.get("sets", 0)) > sets_before and now.get("last") == name:
            return now[name]
        assert time.monotonic() < deadline, f"the camera saw no set of {name}: {now}"
        time.sleep(0.01)


@pytest.fixture
def camera(uvc_camera):
    dev = korvex.open(uvc_camera)
    names = {c.name for c in dev.controls()}
    assert names >= CAMERA_CONTROLS, f"the gadget camera's controls: {sorted(names)}"
    return dev


def test_controls_are_those_v4l2_ctl_lists(uvc_camera, camera):
    assert_same_controls(controls_of(uvc_camera.unique_id), camera.controls())


@pytest.mark.parametrize("name, value, kept, sent, before", [
    ("brightness", 77, 77, "77", {}),
    ("brightness", 300, 255, "255", {}),                      # clamped
    ("zoom_absolute", 9999, 500, "500", {}),                  # clamped
    # uvcvideo compares an unsigned control's value as unsigned: a negative one is kept as the
    # maximum, and korvex reports what the driver kept
    ("contrast", -4, 100, "100", {}),
    ("focus_absolute", 123, 125, "125", {"focus_automatic_continuous": False}),  # the step
    ("white_balance_temperature", 5003, 5000, "5000", {"white_balance_automatic": False}),
    ("power_line_frequency", "60 Hz", 2, "2", {}),            # a menu by its entry's name
    ("white_balance_automatic", False, False, "0", {}),
])
def test_a_set_reaches_the_camera_as_the_driver_kept_it(camera, name, value, kept, sent, before):
    for other, v in before.items():
        camera.set_control(other, v)
    sets = int(record().get("sets", 0))
    assert camera.set_control(name, value) == kept
    assert camera_side(name, sets) == sent
    assert camera.get_control(name) == kept


def test_exposure_is_refused_while_auto_exposure_is_on_and_taken_in_manual(camera):
    menu = {c.name: c for c in camera.controls()}["auto_exposure"].menu
    manual = next(i for i, n in menu.items() if n == "Manual Mode")
    auto = next(i for i, n in menu.items() if n != "Manual Mode")
    camera.set_control("auto_exposure", auto)
    sets = int(record().get("sets", 0))
    with pytest.raises(RuntimeError, match=r"exposure_time_absolute.*EACCES.*inactive"):
        camera.set_control("exposure_time_absolute", 500)
    assert int(record().get("sets", 0)) == sets, "nothing was sent"
    assert camera.set_control("auto_exposure", "Manual Mode") == manual
    sets = int(record().get("sets", 0))
    assert camera.set_control("exposure_time_absolute", 500) == 500
    assert camera_side("exposure_time_absolute", sets) == "500"


def test_a_menu_entry_the_camera_lacks_is_refused_before_it_is_sent(camera):
    with pytest.raises(ValueError, match="'auto_exposure' takes one of its entries"):
        camera.set_control("auto_exposure", 3)
