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


# Script text for a child interpreter that forks: in_child(body) runs body() in a forked child,
# which then leaves through the interpreter's own exit (its hooks included), and returns the
# child's exit status, or "hung" when it has not ended within `patience` seconds.
IN_CHILD = """
import os as _os, signal as _signal, sys as _sys, time as _time, traceback as _traceback
import warnings as _warnings
# Forking a threaded process is what these scripts are about.
_warnings.filterwarnings("ignore", "This process", DeprecationWarning)


def in_child(body, patience=30):
    pid = _os.fork()
    if pid == 0:
        status = 0
        try:
            body()
        except BaseException:
            _traceback.print_exc()
            status = 1
        _sys.stdout.flush()
        _sys.exit(status)
    deadline = _time.monotonic() + patience
    while _time.monotonic() < deadline:
        done, status = _os.waitpid(pid, _os.WNOHANG)
        if done:
            return _os.waitstatus_to_exitcode(status)
        _time.sleep(0.01)
    _os.kill(pid, _signal.SIGKILL)
    _os.waitpid(pid, 0)
    return "hung"
"""
