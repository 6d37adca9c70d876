"""Every README example of this tier's driver, run as pasted, printing what its sample shows:
vivid's where `./run-main` runs a user's script (one vivid camera, so that what they print is what
a user who runs them there sees), the gadget camera's behind uvcvideo (MJPEG, camera controls).

vivid's examples need that VM of their own: tests/vivid/test_vivid.py runs this file there alone
and leaves it out of the guest suite's run over vivid's three instances.
"""

import pytest

import drivers
import readme

# Known at collection, so that the cases can be the driver's own examples.
DRIVER = drivers.this_run()
EXAMPLES = [e for e in readme.examples() if DRIVER and e.tier == DRIVER.name]


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.name for e in EXAMPLES])
def test_readme_example_runs_as_pasted(driver, example, tmp_path):
    readme.check(example, tmp_path)
