"""The guest half of the real-driver tier: runs as root inside the VM, against vivid.

Tests that unbind vivid take every instance away until they bind it again, so they run last.
"""

import os
import pathlib
import sys

import pytest

# The raw-V4L2 helpers and the behaviour tests shared with the fake's run on the host.
BEHAVIOUR = pathlib.Path(__file__).resolve().parents[2] / "behaviour"
sys.path.insert(0, str(BEHAVIOUR))
# The suite both tiers run, whose tables (vivid's picture) these tests share.
sys.path.insert(0, str(BEHAVIOUR.parent / "guest"))
os.environ.setdefault("KORVEX_V4L2_BACKEND", "vivid")

import drivers  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "unplugs: takes the device away (vivid: all of its instances) and brings it back")
    config.addinivalue_line(
        "markers", "faults: drives vivid's error injection, each case in a child process")


def pytest_collection_modifyitems(config, items):
    items.sort(key=lambda item: item.get_closest_marker("unplugs") is not None)


@pytest.fixture(scope="session", autouse=True)
def in_the_vm():
    if not drivers.in_its_vm(drivers.VIVID):
        pytest.exit("the guest tests run as root in the VM with vivid loaded "
                    "(tests/vivid/test_vivid.py starts them there)", returncode=2)


@pytest.fixture
def vivid_camera():
    """korvex's DeviceInfo for the capture node of vivid's first instance."""
    return drivers.first_camera(drivers.VIVID)
