"""The uvcvideo tier: boots one VM in which vm/uvc makes a UVC camera out of the kernel's UVC gadget
and usbip on the guest's loopback, so that the real uvcvideo driver drives it, and runs the guest
suite (tests/guest) and uvcvideo's own guest tests (tests/uvcvideo/guest) there, as root, with this interpreter (the guest sees this machine's files
read-only, so the venv with korvex installed is there at the same path). A second, shorter VM
gets two identical cameras and runs the guest tests that need both (test_two_cameras.py), a third
an infrared camera that offers only GREY and Y16 (test_infrared.py).
"""

import pathlib
import re
import subprocess
import sys
import time
import warnings

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "vm"))
import v4l2_vm  # noqa: E402

# Boot and gadget-up take about 13 s and the guest run about a minute under TCG; this only bounds a
# hang.
GUEST_TIMEOUT_S = 420
GUEST = ["tests/guest", "tests/uvcvideo/guest"]
TWO_CAMERAS = ["tests/uvcvideo/guest/test_two_cameras.py"]
INFRARED = ["tests/uvcvideo/guest/test_infrared.py"]
# A test still running after this long has its threads' stacks printed, before the VM is killed.
STACKS_AFTER_S = 90


def not_run(capsys, why: str) -> None:
    msg = f"UVCVIDEO TIER NOT RUN: {why}"
    warnings.warn(pytest.PytestWarning(msg))
    with capsys.disabled():
        print(f"\n*** {msg} ***", file=sys.stderr, flush=True)
    pytest.skip(msg)


# The test camera is emulated USB: usbip-vudc on the guest's loopback, under TCG. Now and then it
# cannot be plugged in, at the start or after an unplug ("Device busy (exported)", a release that
# never comes, a port that drops the device at once), or, on a starved host, the link drops it in
# the middle of a run with no test unplugging it; none of this says anything about korvex. Such a
# run, and only such a run, is repeated once in a fresh VM; both runs are shown.
CHAIN_FAULTS = ("vm/uvc/replug failed", "vm/uvc/unplug failed",
                "the gadget camera dropped off the emulated USB link")


def run_guest(tests: list[str], cameras: int, formats: str | None = None):
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rfEs",
               "-o", f"faulthandler_timeout={STACKS_AFTER_S}", *tests]
    env = {"PYTHONUNBUFFERED": "1", "KORVEX_V4L2_BACKEND": "uvcvideo",
           "KORVEX_UVC_CAMERAS": str(cameras)}
    if formats is not None:
        env["KORVEX_UVC_FORMATS"] = formats
    started = time.monotonic()
    rc, out, err = v4l2_vm.run(command, uvc=True, timeout=GUEST_TIMEOUT_S, env=env)
    return rc, out, err, time.monotonic() - started


def show(capsys, what, rc, out, err, took):
    with capsys.disabled():
        print(f"\n--- {what} ({took:.1f} s, exit {rc}) ---\n{out}", end="")
        if err.strip():
            print(f"--- guest stderr ---\n{err}", end="")


def guest_run_passes(capsys, what: str, tests: list[str], cameras: int, formats: str | None = None) -> str:
    """Runs `tests` in a VM with `cameras` gadget cameras (offering `formats`, vm/uvc/gadget-up's
    KORVEX_UVC_FORMATS, unless its default); returns the guest's output once it passed."""
    rc, out, err, took = run_guest(tests, cameras, formats)
    if rc == v4l2_vm.EXIT_VM:
        # Only a machine where no VM starts, or where the chain cannot be built or brought up at
        # all, may skip; a chain that came up and then failed is a failure like any other.
        ok, why = v4l2_vm.available()
        if not ok:
            not_run(capsys, f"no VM can start here ({why})")
        ok, why = v4l2_vm.uvc_available()
        if not ok:
            not_run(capsys, f"the UVC gadget chain cannot be brought up here ({why})")
    show(capsys, what, rc, out, err, took)
    if rc == v4l2_vm.EXIT_VM or (rc != 0 and any(f in out for f in CHAIN_FAULTS)):
        msg = ("the emulated USB camera could not be plugged in; the guest run is repeated once: "
               + ((err.strip().splitlines() or [""])[-1] if rc == v4l2_vm.EXIT_VM else "see above"))
        warnings.warn(pytest.PytestWarning(msg))
        with capsys.disabled():
            print(f"\n*** {msg} ***", file=sys.stderr, flush=True)
        rc, out, err, took = run_guest(tests, cameras, formats)
        show(capsys, f"{what}, again", rc, out, err, took)
    assert rc == 0, f"the guest tests failed (exit {rc}); their output is above"
    return out


def test_guest_tier_passes_against_uvcvideo(capsys):
    guest_run_passes(capsys, "guest run", GUEST, 1)


def test_two_identical_cameras_pass_against_uvcvideo(capsys):
    out = guest_run_passes(capsys, "two-camera guest run", TWO_CAMERAS, 2)
    # Its tests skip where only one camera came up: here every one of them must have run.
    summary = (out.strip().splitlines() or [""])[-1]
    assert re.search(r"\d+ passed", summary) and "skipped" not in summary, \
        f"the two-camera tests did not all run: {summary}"


def test_an_infrared_camera_passes_against_uvcvideo(capsys):
    out = guest_run_passes(capsys, "infrared-camera guest run", INFRARED, 1, "grey y16")
    summary = (out.strip().splitlines() or [""])[-1]
    assert re.search(r"\d+ passed", summary) and "skipped" not in summary, \
        f"the infrared camera's tests did not all run: {summary}"


def test_run_main_uvc_runs_a_users_script_against_the_gadget_camera(capsys, tmp_path):
    ok, why = v4l2_vm.uvc_available()
    if not ok:
        not_run(capsys, f"the UVC gadget chain cannot be brought up here ({why})")
    (tmp_path / "mine.py").write_text(
        "import korvex\n"
        "(info,) = korvex.list_devices()\n"
        "print(info.driver, sorted({m.format.name for m in korvex.open(info).modes()}))\n")
    r = subprocess.run([str(ROOT / "run-main"), "--uvc", "python", "mine.py"], cwd=tmp_path,
                       capture_output=True, text=True,
                       timeout=GUEST_TIMEOUT_S + v4l2_vm.SETUP_ALLOWANCE)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == "uvcvideo ['MJPEG', 'NV12', 'YUY2']", r.stdout
