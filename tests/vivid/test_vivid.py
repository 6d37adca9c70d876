"""The real-driver tier: boots one VM with the kernel's vivid driver and runs the guest suite
(tests/guest) and vivid's own guest tests (tests/vivid/guest) in it, as root, with this
interpreter (the guest sees this machine's files read-only, so the venv with korvex installed is
there at the same path).

vivid's parameters give, in one boot, everything the guest tests need:
  instance 0: a capture node, a video output node, a metadata capture and a metadata output node
              (node_types 0x60101: bits 0, 8, 17, 18), single-planar;
  instance 1: a capture node only (0x1), single-planar: a second camera;
  instance 2: a capture node only, multi-planar (multiplanar=2): a camera korvex streams through
              the multi-planar API, listed after the single-planar ones.
All three hang off the one platform device vivid.0, so the hot-plug tests run last. Camera
groups of three and four cameras need more capture instances: a second boot (VIVID_GROUPS) runs
tests/vivid/guest/test_camera_group.py over four.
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

sys.path.insert(0, str(ROOT / "tests" / "behaviour"))
import readme  # noqa: E402

VIVID = "n_devs=3 node_types=0x60101,0x1,0x1 multiplanar=1,1,2"
# Camera groups of up to four cameras: four single-planar capture instances, nothing else.
VIVID_GROUPS = "n_devs=4 node_types=0x1,0x1,0x1,0x1"
# The README's examples run where `./run-main` runs a user's script: one vivid capture node.
RUN_MAIN_VIVID = "n_devs=1 node_types=0x1"
README_EXAMPLES = "tests/guest/test_readme.py"
# The guest run takes about 35 s under TCG (boot included), the fault cases (test_faults.py) about
# a minute more; this only bounds a hang.
GUEST_TIMEOUT_S = 420
# A test still running after this long has its threads' stacks printed, before the VM is killed.
STACKS_AFTER_S = 60


def test_guest_tier_passes_against_vivid(capsys):
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rfEs",
               "-o", f"faulthandler_timeout={STACKS_AFTER_S}", "tests/guest", "tests/vivid/guest",
               # The README's examples print what one camera gives: their own VM runs them.
               f"--ignore={README_EXAMPLES}"]
    started = time.monotonic()
    rc, out, err = v4l2_vm.run(command, vivid=VIVID, timeout=GUEST_TIMEOUT_S,
                               env={"PYTHONUNBUFFERED": "1", "KORVEX_V4L2_BACKEND": "vivid"})
    took = time.monotonic() - started
    if rc == v4l2_vm.EXIT_VM:
        # Only a machine where no VM starts at all may skip; a VM that boots and then fails
        # (vivid refusing its parameters, say) is a failure like any other.
        ok, why = v4l2_vm.available()
        if not ok:
            msg = f"REAL-DRIVER TIER NOT RUN: no VM can start here ({why})"
            warnings.warn(pytest.PytestWarning(msg))
            with capsys.disabled():
                print(f"\n*** {msg} ***", file=sys.stderr, flush=True)
            pytest.skip(msg)
    with capsys.disabled():
        print(f"\n--- guest run ({took:.1f} s, exit {rc}) ---\n{out}", end="")
        if err.strip():
            print(f"--- guest stderr ---\n{err}", end="")
    assert rc == 0, f"the guest tests failed (exit {rc}); their output is above"


def test_camera_groups_over_four_vivid_instances(capsys):
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rfEs",
               "-o", f"faulthandler_timeout={STACKS_AFTER_S}",
               "tests/vivid/guest/test_camera_group.py"]
    rc, out, err = v4l2_vm.run(command, vivid=VIVID_GROUPS, timeout=GUEST_TIMEOUT_S,
                               env={"PYTHONUNBUFFERED": "1", "KORVEX_V4L2_BACKEND": "vivid"})
    if rc == v4l2_vm.EXIT_VM:
        ok, why = v4l2_vm.available()
        if not ok:
            pytest.skip(f"no VM can start here ({why})")
    with capsys.disabled():
        print(f"\n--- camera groups over four instances (exit {rc}) ---\n{out}", end="")
        if err.strip():
            print(f"--- guest stderr ---\n{err}", end="")
    assert rc == 0, f"the camera group tests failed (exit {rc}); their output is above"
    assert " skipped" not in out.splitlines()[-1], "with four instances no case may skip"


def test_run_main_lands_the_snapshot_on_this_machine(tmp_path):
    # The user's own way in: ./run-main from some folder of theirs, a path relative to it. The VM
    # throws away what it writes anywhere else.
    (tmp_path / "pics").mkdir()
    ok, why = v4l2_vm.available()
    if not ok:
        pytest.skip(f"no VM can start here ({why})")
    r = subprocess.run([str(ROOT / "run-main"), "grab", "--frames", "3", "--snapshot",
                        "pics/shot.png"], cwd=tmp_path, capture_output=True, text=True,
                       timeout=GUEST_TIMEOUT_S + v4l2_vm.SETUP_ALLOWANCE)
    assert r.returncode == 0, r.stdout + r.stderr
    assert re.search(r"^Snapshot: pics/shot\.png \(640x480, ", r.stdout, re.M), r.stdout
    assert (tmp_path / "pics" / "shot.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["pics", "shot.png"]


def test_readme_examples_run_as_pasted(capsys):
    ok, why = v4l2_vm.available()
    if not ok:
        pytest.skip(f"no VM can start here ({why})")
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rfEs",
               "-o", f"faulthandler_timeout={STACKS_AFTER_S}", README_EXAMPLES]
    rc, out, err = v4l2_vm.run(command, vivid=RUN_MAIN_VIVID, timeout=GUEST_TIMEOUT_S,
                               env={"PYTHONUNBUFFERED": "1", "KORVEX_V4L2_BACKEND": "vivid"})
    with capsys.disabled():
        print(f"\n--- README examples (exit {rc}) ---\n{out}", end="")
        if err.strip():
            print(f"--- guest stderr ---\n{err}", end="")
    assert rc == 0, f"the README's examples failed (exit {rc}); their output is above"


@pytest.mark.parametrize("sample", readme.command_outputs(), ids=lambda c: f"README.md:{c.line}")
def test_readme_samples_of_commands_have_the_shape_of_their_runs(sample, tmp_path):
    ok, why = v4l2_vm.available()
    if not ok:
        pytest.skip(f"no VM can start here ({why})")
    assert sample.command.startswith("./run-main"), sample.command
    r = subprocess.run([str(ROOT / "run-main"), *sample.command.split()[1:]], cwd=tmp_path,
                       capture_output=True, text=True,
                       timeout=GUEST_TIMEOUT_S + v4l2_vm.SETUP_ALLOWANCE)
    assert r.returncode == 0, r.stdout + r.stderr
    why = readme.shape_mismatch(sample.output, r.stdout.splitlines())
    assert why is None, f"{why}\n--- sample\n" + "\n".join(sample.output) + f"\n--- printed\n{r.stdout}"


def test_run_main_runs_a_users_script_with_korvex_installed(tmp_path):
    ok, why = v4l2_vm.available()
    if not ok:
        pytest.skip(f"no VM can start here ({why})")
    (tmp_path / "mine.py").write_text(
        "import sys\nimport korvex\n"
        "print(sys.argv[1:], [d.unique_id for d in korvex.list_devices()])\n")
    r = subprocess.run([str(ROOT / "run-main"), "python", "mine.py", "a", "b c"], cwd=tmp_path,
                       capture_output=True, text=True,
                       timeout=GUEST_TIMEOUT_S + v4l2_vm.SETUP_ALLOWANCE)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines()[-1] == "['a', 'b c'] ['/dev/video0']", r.stdout
    r = subprocess.run([str(ROOT / "run-main"), "python"], cwd=tmp_path, capture_output=True,
                       text=True, timeout=GUEST_TIMEOUT_S)
    assert r.returncode == 2 and "wants a script" in r.stderr
