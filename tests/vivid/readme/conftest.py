"""The README's examples in a VM of their own, as `./run-main` sets one up (one vivid camera), so
that what they print is what a user who runs them there sees. Started by tests/vivid/test_vivid.py."""

import os
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "behaviour"))


@pytest.fixture(scope="session", autouse=True)
def in_the_vm():
    if os.geteuid() != 0 or not pathlib.Path("/sys/bus/platform/drivers/vivid").is_dir():
        pytest.exit("the README's examples run as root in the VM with vivid loaded "
                    "(tests/vivid/test_vivid.py starts them there)", returncode=2)
