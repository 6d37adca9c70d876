"""Run commands against the kernel's real V4L2 drivers (vivid, uvcvideo) from Python tests, through
vm/v4l2-vm.

Import it by path (it is not part of the package):

    sys.path.insert(0, str(ROOT / "vm")); import v4l2_vm

    ok, why = v4l2_vm.available()
    if not ok:
        pytest.skip(why)
    rc, out, err = v4l2_vm.run(["python", "-m", "pytest", "-x", "tests/real"],
                               vivid="n_devs=1 node_types=0x1", timeout=300, env=None)

    ok, why = v4l2_vm.uvc_available()      # the real uvcvideo driver, fed by a UVC gadget
    rc, out, err = v4l2_vm.run(["sh", "-c", ". /run/korvex-uvc/nodes; v4l2-ctl -d $capture -D"],
                               uvc=True)

Thread-safe: run() may be called from several threads at once (each call boots its own VM);
available() and uvc_available() each boot at most one VM per process and remember the answer.
"""

from __future__ import annotations

import os
import subprocess
import sys
import threading
from pathlib import Path

HARNESS = Path(__file__).resolve().with_name("v4l2-vm")
EXIT_TIMEOUT = 124
EXIT_VM = 125

# The harness may first install packages and fetch and unpack a kernel (~10 s here, longer on a
# slow mirror); that happens before its own time-out starts, so ours allows for it.
SETUP_ALLOWANCE = 600.0

_available_lock = threading.Lock()
_available: tuple[bool, str] | None = None
_uvc_available: tuple[bool, str] | None = None


def run(command: list[str], vivid: str | None = None, timeout: float = 300.0,
        env: dict | None = None, cpus: int | None = None,
        mem: int | None = None, uvc: bool = False,
        shares: list[str] | None = None) -> tuple[int, str, str]:
    """Run `command` as root in a fresh VM, in the current working directory.

    vivid: module parameters for `modprobe vivid` ("" loads it with defaults; None loads nothing).
    uvc: first bring up the real uvcvideo driver fed by the kernel's UVC gadget (vm/uvc/gadget-up;
    the node paths are then in /run/korvex-uvc/nodes as capture=... and metadata=... lines).
    A chain that does not come up, or a usbip-vudc that cannot be built, is returncode 125.
    timeout: seconds from the VM's start until it is killed (returncode 124).
    env: extra variables for the command, on top of the KORVEX_*, PYTHON* and PATH variables of
    this process, which always pass through.
    shares: host folders that the command may write to (mounted writable at the same paths).
    Returns (returncode, stdout, stderr); returncode is the command's own exit status, 125 when the
    VM could not boot or reported nothing, 124 on time-out (stderr then says which).
    """
    if not command:
        raise ValueError("command must not be empty")
    argv = [sys.executable, str(HARNESS), "--timeout", repr(float(timeout))]
    if vivid is not None:
        argv += ["--vivid", vivid]
    if uvc:
        argv.append("--uvc")
    if cpus is not None:
        argv += ["--cpus", str(cpus)]
    if mem is not None:
        argv += ["--mem", str(mem)]
    for folder in shares or []:
        argv += ["--share", folder]
    for name, value in (env or {}).items():
        argv += ["--env", f"{name}={value}"]
    argv += ["--", *command]
    try:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout + SETUP_ALLOWANCE)
    except subprocess.TimeoutExpired as e:
        # subprocess.run has SIGKILLed the harness; its qemu dies with it (parent-death signal).
        out = (e.stdout or b"").decode(errors="replace")
        err = (e.stderr or b"").decode(errors="replace")
        return EXIT_TIMEOUT, out, err + "v4l2_vm: the harness itself did not finish in time\n"
    return (r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace"))


def available() -> tuple[bool, str]:
    """Whether a VM boots here at all: (True, "") or (False, one-line reason). Boots once per process."""
    global _available
    with _available_lock:
        if _available is None:
            _available = _probe()
        return _available


def uvc_available() -> tuple[bool, str]:
    """Whether the uvcvideo chain comes up here: (True, "") or (False, one-line reason).

    The first call on a machine may build usbip-vudc (~15 s); one VM per process at most."""
    global _uvc_available
    ok, why = available()
    if not ok:
        return ok, why
    with _available_lock:
        if _uvc_available is None:
            rc, out, err = run(["cat", "/run/korvex-uvc/nodes"], uvc=True, timeout=180)
            if rc == 0 and out.startswith("capture=/dev/video"):
                _uvc_available = (True, "")
            else:
                lines = [ln for ln in err.splitlines() if ln.strip()]
                _uvc_available = (False, f"no uvcvideo chain (exit {rc}): "
                                         f"{lines[-1] if lines else 'no message'}")
        return _uvc_available


def _probe() -> tuple[bool, str]:
    if sys.platform != "linux" or os.uname().machine != "x86_64":
        return False, f"the VM needs an x86_64 Linux host, this is {sys.platform}/{os.uname().machine}"
    if not HARNESS.is_file():
        return False, f"{HARNESS} is missing"
    rc, out, err = run(["sh", "-c", "echo booted"], vivid=None, timeout=120)
    if rc == 0 and out.strip() == "booted":
        return True, ""
    lines = [ln for ln in err.splitlines() if ln.strip()]
    return False, f"the VM did not boot (exit {rc}): {lines[-1] if lines else 'no message'}"
