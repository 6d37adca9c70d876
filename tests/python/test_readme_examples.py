"""The README's examples as the real-driver tiers pick them up (tests/behaviour/readme.py): every
```python block found, each marked for a tier that runs it, each a complete script, and the
shape rule that holds their printed samples against a run."""

import pytest

import readme

EXAMPLES = readme.examples()


def test_every_python_block_is_an_example_of_a_tier_that_runs_it():
    fences = [ln for ln in readme.README.read_text().splitlines() if ln.strip() == "```python"]
    assert len(EXAMPLES) == len(fences) > 0
    assert {e.tier for e in EXAMPLES} <= set(readme.TIERS)
    assert {e.tier for e in EXAMPLES} == set(readme.TIERS)


@pytest.mark.parametrize("example", EXAMPLES, ids=[e.name for e in EXAMPLES])
def test_each_example_is_a_whole_script(example):
    code = compile(example.source, example.name, "exec")
    # Pasted alone it must import what it uses.
    for module in ("korvex", "np", "errno", "time", "warnings"):
        if module in code.co_names:
            assert f"import {module}" in example.source or f"as {module}" in example.source, \
                f"{example.name} uses {module} without importing it"


@pytest.mark.parametrize("sample, printed, fits", [
    (["Mode(640x480 YUY2 25 fps, interval 1/25)"], ["Mode(1280x720 YUY2 30 fps, interval 1/30)"], True),
    (["Mode(640x480 YUY2 12 fps)"], ["Mode(640x480 YUY2 12.5 fps)"], False),  # a decimal is no whole number
    (["12.5 fps"], ["12 fps"], False),
    (["YUY2 first"], ["NV12 first"], False),
    (["a", "...", "z"], ["a", "z"], True),
    (["a", "...", "z"], ["a", "b", "c", "z"], True),
    (["a", "..."], ["a"], True),
    (["a ... z"], ["a anything z"], True),
    (["a"], ["a", "b"], False),
    (["a", "b"], ["a"], False),
    (["(480, 640, 2) uint8"], ["(480, 640, 2) uint8 "], False),
    (["timestamp=5021934117"], ["timestamp=-17"], True),
])
def test_a_sample_matches_a_run_of_its_shape_only(sample, printed, fits):
    assert (readme.shape_mismatch(sample, printed) is None) is fits


def test_command_samples_are_found():
    assert [c.command for c in readme.command_outputs()] == ["./run-main"]
