"""Ctrl-C during a wait: wait_frame and frames() on a stalled stream raise KeyboardInterrupt soon
after SIGINT, let other signal handlers run, cost no CPU while they wait, and leave the device
streaming. Measured in a child interpreter (tests/behaviour/interrupts.py says what and how)."""

import pytest

import interrupts
from conftest import FAKE_DIR

pytestmark = pytest.mark.usefixtures("no_leaks")

BEHAVIOUR = FAKE_DIR.parent / "behaviour"


def test_ctrl_c_ends_every_wait_on_a_stalled_stream(fake, run_python):
    done = run_python(f"""
        import sys
        sys.path.insert(0, {str(BEHAVIOUR)!r})
        import interrupts
        import korvex
        FAKE.add_node("video0")
        FAKE.set_fmt_mode("video0", fake_v4l2.FMT_ACCEPT)
        FAKE.set_rate("video0", 0)  # frames only when the test fills one: a stalled stream
        dev = korvex.open(0)
        dev.start(640, 480, 30, korvex.Format.YUY2)
        interrupts.report(dev, lambda: FAKE.fill("video0"))
        dev.close()
        """)
    assert done.returncode == 0, done.stdout + done.stderr
    results = interrupts.parse(done.stdout)
    print(results)
    interrupts.judge(results)

