"""The fault tier: vivid's error injection against korvex, each case in a child interpreter of its
own (fault_cases.py), so that a hang or a crash fails that case and no other.

What must hold: a start that fails at REQBUFS, QBUF or STREAMON, or whose capture thread cannot
be made, raises DeviceError, leaves no descriptor, mapping or thread behind and succeeds once the
fault is gone; an interlaced mode is refused; dropped and error-flagged buffers make no frames and
cost the capture thread no CPU; sequence and timestamp wrap-around keep frames coming in order;
refused re-queues do not starve the stream; a stream vivid kills wakes its waiters with the
errno, does not spin, and stops promptly with everything released.
"""

import os
import pathlib
import signal

import pytest

import children
import fault_cases

CASES = pathlib.Path(__file__).resolve().with_name("fault_cases.py")
# The longest case streams for 18 s; under TCG everything takes a few times longer. The bound only
# turns a hang into a failure.
CASE_TIMEOUT_S = 90

pytestmark = pytest.mark.faults


def run_case(name: str, path: str) -> str:
    proc = children.run([str(CASES), name, path], CASE_TIMEOUT_S, name)
    out, err = proc.stdout, proc.stderr
    print(out, end="")
    if proc.returncode != 0:
        how = (f"killed by {signal.Signals(-proc.returncode).name}" if proc.returncode < 0
               else f"exit {proc.returncode}")
        pytest.fail(f"{name}: {how}\n--- stdout\n{out}\n--- stderr\n{err}", pytrace=False)
    return out


@pytest.mark.parametrize("name", list(fault_cases.CASES))
def test_fault(vivid_camera, name):
    run_case(name, vivid_camera.unique_id)


def test_a_case_that_fails_in_its_child_fails_its_test():
    with pytest.raises(pytest.fail.Exception, match="^not_a_case: exit 1"):
        run_case("not_a_case", os.devnull)
