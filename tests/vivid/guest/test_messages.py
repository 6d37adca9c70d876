"""Errors that name their cause, met on vivid as a user meets them, the CLI's output included: a
camera another program streams from (v4l2-ctl --stream-mmap), a node an unprivileged user may not
open, start's MJPEG default, and an index past the cameras present."""

import errno
import os
import pathlib
import select
import subprocess
import sys
import time

import pytest

import korvex

F = korvex.Format
# A CLI run or a child takes a couple of seconds under TCG; this only turns a hang into a failure.
PATIENCE_S = 120
# Nobody, as most systems call uid and gid 65534: in no group that may open the node.
NOBODY = 65534


def korvex_cli(*args, user=None):
    command = [sys.executable, "-m", "korvex", *args]
    r = subprocess.run(as_user(command) if user else command, capture_output=True, text=True,
                       timeout=PATIENCE_S)
    assert "Traceback" not in r.stderr, r.stderr
    return r.returncode, r.stdout, r.stderr


def as_user(command):
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--", *command]


@pytest.fixture
def held(vivid_camera):
    """vivid's camera streamed by another program, as a user's camera app would hold it."""
    path = vivid_camera.unique_id
    holder = subprocess.Popen(["v4l2-ctl", "-d", path, "--stream-mmap"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # It prints a '<' per frame on stderr: once one is out, it holds the camera.
    ready, _, _ = select.select([holder.stderr], [], [], PATIENCE_S)
    if not ready or holder.stderr.read(1) != b"<":
        holder.kill()
        holder.wait(PATIENCE_S)
        pytest.fail(f"v4l2-ctl --stream-mmap did not stream from {path}")
    yield path, holder
    holder.terminate()
    holder.wait(PATIENCE_S)


def test_a_camera_another_program_streams_from_says_so(held, vivid_camera):
    held, _ = held
    dev = korvex.open(vivid_camera)
    with pytest.raises(korvex.DeviceError) as caught:
        dev.start(640, 480, 25, F.YUY2)
    exc = caught.value
    assert exc.errno == errno.EBUSY
    assert str(exc) == "Failed to set format"
    assert exc.__notes__ == ["another program is using the camera ([Errno 16] Device or resource "
                             "busy)"]
    code, out, err = korvex_cli("grab", held, "--frames", "1")
    assert code == 1
    assert err.strip() == (f"python -m korvex grab: error: cannot start {held} at 640x480 30 fps "
                           f"YUY2: Failed to set format: another program is using the camera "
                           f"([Errno 16] Device or resource busy)")


def test_the_camera_is_usable_once_the_other_program_lets_go(held, vivid_camera):
    _, holder = held
    dev = korvex.open(vivid_camera)
    with pytest.raises(korvex.DeviceError):
        dev.start(640, 480, 25, F.YUY2)
    holder.terminate()
    holder.wait(PATIENCE_S)
    deadline = time.monotonic() + PATIENCE_S
    while True:
        try:
            dev.start(640, 480, 25, F.YUY2)
            break
        except korvex.DeviceError:
            assert time.monotonic() < deadline, "the camera stayed busy"
            time.sleep(0.1)
    assert dev.wait_frame(PATIENCE_S) is not None
    dev.close()


@pytest.fixture
def locked(vivid_camera):
    """vivid's capture node open to group video only, as udev leaves a camera, and the root of
    this guest (a throw-away overlay) open to other users so that they can run the interpreter."""
    path = vivid_camera.unique_id
    st = os.stat(path)
    roots = [p for p in map(pathlib.Path, ("/root", "/root/.cache")) if p.exists()]
    modes = [(p, p.stat().st_mode) for p in roots]
    os.chown(path, 0, 44)  # group video
    os.chmod(path, 0o660)
    for p, mode in modes:
        p.chmod(mode | 0o005)
    yield path
    os.chown(path, st.st_uid, st.st_gid)
    os.chmod(path, st.st_mode & 0o7777)
    for p, mode in modes:
        p.chmod(mode & 0o7777)


CHILD = """
import warnings, korvex
with warnings.catch_warnings(record=True) as seen:
    warnings.simplefilter("always")
    listed = [d.unique_id for d in korvex.list_devices()]
    korvex.list_devices()
print("listed", {path!r} in listed)
for w in seen:
    if {path!r} in str(w.message):
        print(w.category.__name__, w.message)
try:
    korvex.open({path!r})
except korvex.DeviceError as e:
    print("open", e.errno, e, "|", *e.__notes__)
try:
    korvex.open(len(listed))
except RuntimeError as e:
    print("index", e, "|", *e.__notes__)
"""


def test_a_node_an_unprivileged_user_may_not_open_is_named_with_its_group(locked):
    hint = f"{locked} belongs to group 'video': add the user to it (sudo usermod -aG video $USER) and log in again"
    r = subprocess.run(as_user([sys.executable, "-c", CHILD.format(path=locked)]),
                       capture_output=True, text=True, timeout=PATIENCE_S)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "listed False"
    # Warned once, however often the list is made.
    assert lines[1:2] == [f"PermissionWarning list_devices() passed over {locked} (Permission "
                          f"denied), which may be a camera: {hint}"]
    assert not any(ln.startswith("PermissionWarning") for ln in lines[2:])
    assert f"open 13 Failed to open device: {locked} | [Errno 13] Permission denied: {hint}" in lines
    index = [ln for ln in lines if ln.startswith("index ")]
    assert len(index) == 1 and index[0].startswith("index Device index out of range | ")
    assert f"passed over {locked} (Permission denied): {hint}" in index[0]

    # The CLI, as the same user.
    code, out, err = korvex_cli("grab", locked, "--frames", "1", user=True)
    assert code == 1
    assert err.strip() == (f"python -m korvex grab: error: cannot open {locked}: Failed to open "
                           f"device: {locked}: [Errno 13] Permission denied: {hint}")
    code, out, err = korvex_cli("list", user=True)
    assert "PermissionWarning" not in err  # the CLI says it in its own words
    assert f"permission denied opening {locked}" in out + err
    assert "group 'video'" in out + err


def test_starting_without_a_capture_format_says_how_to_stream(vivid_camera):
    dev = korvex.open(vivid_camera)
    with pytest.raises(RuntimeError) as caught:
        dev.start(1280, 720, 30)
    assert str(caught.value) == "MJPEG is not supported on Linux. Use NV12 or YUY2."
    assert "output_format=korvex.Format.RGB" in caught.value.__notes__[0]
    # The raw frames the note offers.
    dev.start(1280, 720, 30, capture_format=F.YUY2)
    assert dev.wait_frame(PATIENCE_S).format == F.YUY2
    dev.close()


def test_an_index_past_the_cameras_says_how_many_there_are():
    n = len(korvex.list_devices())
    with pytest.raises(RuntimeError) as caught:
        korvex.open(n)
    assert str(caught.value) == "Device index out of range"
    present = "1 camera is present: index 0" if n == 1 else \
        f"{n} cameras are present: indexes 0 to {n - 1}"
    assert caught.value.__notes__ == [present]
    code, out, err = korvex_cli("grab", str(n))
    assert code == 1 and "Device index out of range" in err
