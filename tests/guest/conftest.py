"""The guest suite: runs as root inside a tier's VM, against the real driver the tier loaded
(KORVEX_V4L2_BACKEND: vivid or uvcvideo), each test holding korvex to what that driver answers as
drivers.py measured it. Beside it, tests/vivid/guest and tests/uvcvideo/guest hold what only one
driver can do; each tier runs this folder and its own.

Tests that unplug the camera run last: an unplug that went wrong must not take it from the rest.
"""

import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The raw-V4L2 helpers and the behaviour tests shared with the fake's run on the host, and the
# gadget camera's own statement of its picture.
sys.path.insert(0, str(ROOT / "tests" / "behaviour"))
sys.path.insert(0, str(ROOT / "vm" / "uvc"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import drivers  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "unplugs: takes the device away (vivid: all of its instances) and brings it back")


def pytest_collection_modifyitems(config, items):
    items.sort(key=lambda item: item.get_closest_marker("unplugs") is not None)


@pytest.fixture(scope="session")
def driver() -> drivers.Driver:
    """What the driver of this run answers (drivers.py)."""
    found = drivers.this_run()
    if found is None or not drivers.in_its_vm(found):
        pytest.exit("the guest suite runs as root in a VM with vivid or uvcvideo loaded, "
                    "KORVEX_V4L2_BACKEND naming it (tests/vivid/test_vivid.py and "
                    "tests/uvcvideo/test_uvcvideo.py start it there)", returncode=2)
    return found


@pytest.fixture(scope="session", autouse=True)
def in_the_vm(driver):
    """Every test of the suite checks first where it runs."""


@pytest.fixture
def camera_nodes(driver):
    """{"capture": path, "metadata": path} of the driver's first camera, plugged in."""
    return driver.plug_in()


@pytest.fixture
def camera(driver, camera_nodes):
    """korvex's DeviceInfo for the driver's first camera."""
    return drivers.first_camera(driver)
