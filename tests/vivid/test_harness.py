"""The VM harness keeps its promises: status, output, environment, folder, vivid, time-out, clean-up.

Each case boots a VM (~4 s under TCG), so the cases are few and each checks several things.
Part of the vivid tier (./run-tests vivid); alone: python3 -m pytest tests/vivid/test_harness.py -q
"""

from __future__ import annotations

import os
import select
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

VM = Path(__file__).resolve().parents[2] / "vm"
sys.path.insert(0, str(VM))
import v4l2_vm  # noqa: E402  (vm/ is not a package: imported by path)


@pytest.fixture(scope="module", autouse=True)
def vm_boots():
    ok, why = v4l2_vm.available()
    if not ok:
        pytest.skip(why)


def processes_mentioning(text: str) -> list[str]:
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if text in cmd and state != "Z":
            found.append(f"{pid}: {cmd[:120]}")
    return found


def job_dirs_of(pid: int) -> list[str]:
    base = Path(os.environ.get("KORVEX_CACHE") or Path.home() / ".cache" / "korvex") / "vm" / "jobs"
    return [p.name for p in base.glob(f"{pid}-*")] if base.is_dir() else []


@pytest.mark.parametrize("script, status", [
    ("exit 0", 0),
    ("exit 3", 3),
    ("exit 200", 200),
    ("kill -TERM $$", 128 + signal.SIGTERM),
    ("no-such-command-here", 127),
])
def test_exit_status_is_the_commands(script, status):
    rc, _, err = v4l2_vm.run(["sh", "-c", script], timeout=120)
    assert rc == status, err


def test_stdout_and_stderr_come_back_separately_and_whole():
    # ~1 MB on stdout crosses many 9p messages and forwarding rounds; the tail proves no loss.
    script = ("i=0; while [ $i -lt 20000 ]; do echo \"line $i of the output........................\";"
              " i=$((i+1)); done; printf 'to-err \\303\\251\\n' >&2; echo last-line")
    rc, out, err = v4l2_vm.run(["sh", "-c", script], timeout=120)
    assert rc == 0, err
    lines = out.splitlines()
    assert len(lines) == 20001
    assert lines[0] == "line 0 of the output........................"
    assert lines[19999].startswith("line 19999 ")
    assert lines[-1] == "last-line"
    assert "to-err é" in err and "to-err" not in out


def test_environment_reaches_the_command_exactly_and_nothing_else(monkeypatch):
    tricky = "a b 'q' \"d\" $HOME `x` \\ end"
    monkeypatch.setenv("KORVEX_TRICKY", tricky)
    monkeypatch.setenv("PYTHONTESTVAR", "py")
    monkeypatch.setenv("NOT_PASSED_ALONG", "secret")
    rc, out, err = v4l2_vm.run(
        ["sh", "-c", 'printf "%s\\n" "$KORVEX_TRICKY" "$PYTHONTESTVAR" "${NOT_PASSED_ALONG-unset}"'
                     ' "$EXTRA" "$PATH"; id -u'],
        timeout=120, env={"EXTRA": "x=y z"})
    assert rc == 0, err
    assert out.splitlines() == [tricky, "py", "unset", "x=y z", os.environ["PATH"], "0"]


def test_runs_in_the_callers_folder_sees_host_files_and_writes_none(tmp_path, monkeypatch):
    folder = tmp_path / "a folder with spaces"
    folder.mkdir()
    (folder / "from-host.txt").write_text("host data\n")
    monkeypatch.chdir(folder)
    rc, out, err = v4l2_vm.run(
        ["sh", "-c", "pwd; cat from-host.txt; echo guest > written-by-guest.txt && cat written-by-guest.txt"],
        timeout=120)
    assert rc == 0, err
    assert out.splitlines() == [str(folder), "host data", "guest"]
    assert not (folder / "written-by-guest.txt").exists()


def test_a_shared_folder_takes_the_commands_writes_to_the_host(tmp_path, monkeypatch):
    shared = tmp_path / "shared, with a comma"
    shared.mkdir()
    (shared / "from-host.txt").write_text("host data\n")
    other = tmp_path / "not shared"
    other.mkdir()
    monkeypatch.chdir(other)
    script = f"cat {shlex.quote(str(shared))}/from-host.txt; " \
             f"echo guest > {shlex.quote(str(shared))}/out.txt; echo guest > here.txt"
    rc, out, err = v4l2_vm.run(["sh", "-c", script], timeout=120, shares=[str(shared)])
    assert rc == 0, err
    assert out == "host data\n"
    assert (shared / "out.txt").read_text() == "guest\n"
    assert not (other / "here.txt").exists()


def test_vivid_is_loaded_only_when_asked_and_with_the_given_parameters():
    probe = ["sh", "-c", "test -d /sys/module/vivid && echo vivid; ls /dev | grep -E '^video[0-9]+$' | sort"]
    rc, out, err = v4l2_vm.run(probe, vivid=None, timeout=120)
    assert (rc, out) == (0, ""), err
    rc, out, err = v4l2_vm.run(probe, vivid="n_devs=2 node_types=0x1,0x1", timeout=120)
    assert rc == 0, err
    assert out.split() == ["vivid", "video0", "video1"]


def test_bad_vivid_parameters_fail_as_a_vm_error_with_one_line():
    rc, out, err = v4l2_vm.run(["true"], vivid="n_devs=notanumber", timeout=120)
    assert rc == v4l2_vm.EXIT_VM
    assert out == ""
    assert err.count("\n") == 1 and "modprobe vivid" in err


def test_a_kernel_that_cannot_start_init_is_reported_as_a_vm_error(monkeypatch):
    monkeypatch.setenv("KORVEX_VM_APPEND", "rdinit=/does-not-exist")
    rc, out, err = v4l2_vm.run(["true"], timeout=120)
    assert rc == v4l2_vm.EXIT_VM
    assert "without an exit status" in err


def first_line(p: subprocess.Popen, timeout: float = 60) -> bytes:
    """The harness's first stdout line, or b"" if none comes in time (a hang is not a result)."""
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    return p.stdout.readline() if ready else b""


def harness(*args: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, str(VM / "v4l2-vm"), *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)


@pytest.mark.parametrize("how", ["timeout", "SIGINT", "SIGTERM"])
def test_ending_early_leaves_no_qemu_and_no_folder(how):
    if how == "timeout":
        # Long enough for the guest to boot and say "ready" on a loaded host (8 s was not, with
        # five other VMs running), so that the output forwarded before the time-out shows.
        p = harness("--timeout", "20", "--", "sh", "-c", "echo ready; exec sleep 600")
    else:
        p = harness("--", "sh", "-c", "echo ready; exec sleep 600")
        # Live forwarding: "ready" arrives while the guest is still running.
        assert first_line(p) == b"ready\n"
        assert processes_mentioning(f"/jobs/{p.pid}-"), "qemu should be running now"
        p.send_signal(getattr(signal, how))
    try:
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    expected = {"timeout": 124, "SIGINT": 130, "SIGTERM": 143}[how]
    assert p.returncode == expected, err
    if how == "timeout":
        assert out == b"ready\n" and b"timed out" in err
    assert processes_mentioning(f"/jobs/{p.pid}-") == []
    assert job_dirs_of(p.pid) == []


def test_a_sigkilled_harness_takes_its_qemu_along():
    p = harness("--", "sh", "-c", "echo ready; exec sleep 600")
    assert first_line(p) == b"ready\n"
    p.kill()
    p.wait()
    deadline = time.monotonic() + 10
    while processes_mentioning(f"/jobs/{p.pid}-") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert processes_mentioning(f"/jobs/{p.pid}-") == []


def test_parallel_vms_do_not_disturb_each_other():
    # Bounded: four VMs, each reporting its own device and status.
    procs = [harness("--vivid", "n_devs=1 node_types=0x1", "--", "sh", "-c",
                     f"v4l2-ctl -d /dev/video0 --stream-mmap --stream-count=3 >/dev/null 2>&1"
                     f" && echo vm{i}; exit {i}") for i in range(4)]
    results = [p.communicate(timeout=180) for p in procs]
    for i, (p, (out, err)) in enumerate(zip(procs, results)):
        assert (p.returncode, out) == (i, f"vm{i}\n".encode()), err
