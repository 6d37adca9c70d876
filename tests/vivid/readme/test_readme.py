"""Every README example of the vivid tier, run as pasted, printing what its sample shows."""

import pytest

import readme

EXAMPLES = [e for e in readme.examples() if e.tier == "vivid"]


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.name for e in EXAMPLES])
def test_readme_example_runs_as_pasted(example, tmp_path):
    readme.check(example, tmp_path)
