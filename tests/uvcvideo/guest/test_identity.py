"""Identity of the gadget camera through uvcvideo: the USB ids and serial number vm/uvc/gadget-up
gives it, read back from sysfs; a stable id that is the same after a real USB unplug and replug;
and opening the camera by each kind of text.

The guest has no udev, so the /dev/v4l links a test needs it makes itself, named as udev names
them for a USB camera.
"""

import os
import pathlib
import re

import pytest

import backends
import korvex
from v4l2ctl import v4l2_ctl

# What vm/uvc/gadget-up writes into the gadget's configfs.
VENDOR, PRODUCT, SERIAL = 0x1D6B, 0x0104, "0001"


def bus_of(path: str) -> str:
    m = re.search(r"^\s*Bus info\s*: (.*)$", v4l2_ctl("-d", path, "-D"), re.M)
    assert m, f"no bus info for {path}"
    return m.group(1)


@pytest.fixture
def links(uvc_camera):
    node = os.path.basename(uvc_camera.unique_id)
    made = [pathlib.Path("/dev/v4l/by-id") / "usb-korvex_korvex_test_camera_0001-video-index0",
            pathlib.Path("/dev/v4l/by-path") / "platform-vhci_hcd.0-usb-0:1:1.0-video-index0"]
    for link in made:
        link.parent.mkdir(parents=True, exist_ok=True)
        if link.is_symlink():
            link.unlink()
        os.symlink(f"../../{node}", link)
    yield [str(p) for p in made]
    for link in made:
        link.unlink()


def test_usb_identity_is_what_the_gadget_was_given(uvc_camera):
    info = uvc_camera
    assert info.driver == "uvcvideo"
    assert info.bus_info == bus_of(info.unique_id)
    assert (info.vendor_id, info.product_id, info.serial) == (VENDOR, PRODUCT, SERIAL)
    # uvcvideo's capture node is index 0 under the camera's first (video control) interface.
    assert info.stable_id == f"usb:{VENDOR:04x}:{PRODUCT:04x}:serial={SERIAL}:if=00:index=0"
    assert (info.by_id, info.by_path) == (None, None)  # no udev in the guest


@pytest.mark.parametrize("kind", ["unique_id", "by_id", "by_path", "stable_id"])
def test_each_kind_of_text_opens_the_camera_and_it_streams(uvc_camera, links, kind):
    [info] = [d for d in korvex.list_devices() if d.unique_id == uvc_camera.unique_id]
    assert [info.by_id, info.by_path] == links
    dev = korvex.open(getattr(info, kind))
    assert dev.info.unique_id == uvc_camera.unique_id
    with dev:
        dev.start(640, 480, 30, korvex.Format.YUY2)
        assert dev.is_running


@pytest.mark.unplugs
def test_the_stable_id_is_the_same_after_an_unplug_and_replug(uvc_camera):
    before = uvc_camera.stable_id
    backends.uvc_script("unplug")
    try:
        with pytest.raises(ValueError, match="No camera matches"):
            korvex.open(before)
    finally:
        nodes = backends.uvc_plug_in()
    [after] = [d for d in korvex.list_devices() if d.unique_id == nodes["capture"]]
    assert after.stable_id == before
    assert korvex.open(before).info.unique_id == nodes["capture"]
