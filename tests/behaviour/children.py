"""A child interpreter with a time limit, for the tests whose fault may be a hang or a crash: a
child that does not end in time gets SIGABRT, so that faulthandler prints where each of its
threads waits, and the test fails with everything the child printed."""

import signal
import subprocess
import sys

import pytest


def run(args: list[str], timeout: float, what: str) -> subprocess.CompletedProcess:
    """`python -X faulthandler ARGS...`; its CompletedProcess once it ends within `timeout`."""
    proc = subprocess.Popen([sys.executable, "-X", "faulthandler", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGABRT)
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        pytest.fail(f"{what} did not end within {timeout} s\n--- stdout\n{out}\n"
                    f"--- stderr\n{err}", pytrace=False)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
