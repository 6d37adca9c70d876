"""The guest half of the uvcvideo tier: runs as root inside the VM, against uvcvideo's nodes for the
gadget camera that vm/uvc/gadget-up made before the run.

Tests that unplug the camera run last: an unplug that went wrong must not take it from the rest.
"""

import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
# The raw-V4L2 helpers and the behaviour tests shared with the fake's run on the host, and the
# gadget camera's own statement of its picture.
sys.path.insert(0, str(ROOT / "tests" / "behaviour"))
sys.path.insert(0, str(ROOT / "vm" / "uvc"))
# The suite both tiers run, whose helpers (the gadget camera's picture) these tests share.
sys.path.insert(0, str(ROOT / "tests" / "guest"))
os.environ.setdefault("KORVEX_V4L2_BACKEND", "uvcvideo")

import drivers  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "unplugs: takes the camera away (a USB detach) and plugs it back in")


def pytest_collection_modifyitems(config, items):
    items.sort(key=lambda item: item.get_closest_marker("unplugs") is not None)


@pytest.fixture(scope="session", autouse=True)
def in_the_vm():
    if not drivers.in_its_vm(drivers.UVCVIDEO):
        pytest.exit("the guest tests run as root in the VM after vm/uvc/gadget-up "
                    "(tests/uvcvideo/test_uvcvideo.py starts them there)", returncode=2)


@pytest.fixture
def uvc_nodes():
    """{"capture": path, "metadata": path} of the gadget camera, plugged in."""
    return drivers.UVCVIDEO.plug_in()


@pytest.fixture
def uvc_camera(uvc_nodes):
    """korvex's DeviceInfo for uvcvideo's capture node."""
    return drivers.first_camera(drivers.UVCVIDEO)
