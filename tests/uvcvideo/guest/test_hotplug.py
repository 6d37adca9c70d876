"""A real USB unplug while korvex streams from uvcvideo, and the camera plugged back in, a few times
over (uvcvideo ends a stream in one of several orders, which vary from run to run).

The detach makes uvcvideo fail the stream: a last good buffer whose re-queue fails, buffers given
back flagged as errors with nothing in them, or a descriptor that is ready at once and answers
ENODEV. Whatever the order, korvex must hand out only whole frames, say once that the camera went,
stop polling the dead descriptor, and let go of it, so that the attach brings the node back under
its own name, says once that it came, and a new start streams again.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest

import backends
import korvex
import picture

ROUNDS = 3
FRAMES_BEFORE = 5
# The driver sees the detach 0.1-0.2 s after it starts, the script returns when the nodes are gone
# (about 0.5 s); the node is back about 1.4 s after the attach starts. These only bound a hang.
NOTICE_WAIT_S = 10.0
FRAME_WAIT_S = 20.0
# A second notice of the same event would come within this.
QUIET_S = 0.3
# A thread asleep in poll uses no CPU however long the window lasts; one spinning on the dead
# descriptor uses all of it.
CPU_WINDOW_S = 1.0
CPU_LIMIT_S = 0.1
# Only turns a stop that hangs into a failure: stops take 50-150 ms here, and a guest that a loaded
# host stalls takes longer now and then.
STOP_PATIENCE_S = 10.0


def now_us() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def cpu_ns(tid: str) -> int:
    """Time the thread has spent on a CPU, from the scheduler's own count."""
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


class Notices:
    def __init__(self):
        self.count = 0
        self.event = threading.Event()

    def __call__(self):
        self.count += 1
        self.event.set()


def start(dev) -> str:
    """Starts 640x480 YUY2 at 30 fps; returns the capture thread's id."""
    before = set(os.listdir("/proc/self/task"))
    dev.start(640, 480, 30, korvex.Format.YUY2)
    new = set(os.listdir("/proc/self/task")) - before
    assert len(new) == 1, f"threads started with the stream: {new}"
    return new.pop()


def whole_frames(dev, count: int, newer_than_us: int) -> list[int]:
    """The counters of `count` frames newer than the given stamp, each checked byte for byte."""
    counters = []
    deadline = time.monotonic() + FRAME_WAIT_S
    while len(counters) < count:
        assert time.monotonic() < deadline, f"{len(counters)} frames within {FRAME_WAIT_S} s"
        f = dev.get_frame()
        if f is None:
            time.sleep(0.002)
            continue
        assert f.timestamp > newer_than_us, "a frame from before the stream started"
        counters.append(picture.counter(f))
    return counters


def script(name: str) -> subprocess.Popen:
    return subprocess.Popen(["sh", str(backends.UVC_SCRIPTS / name)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# What the unplug and replug scripts reported beyond their usual progress: the emulated link's own
# trouble (usbip-vudc holding on to a closed connection, with the kernel's log), shown with the
# figures so that it is seen even when the round passes.
chain_notes: list[str] = []


def finish(proc: subprocess.Popen) -> None:
    out, err = proc.communicate(timeout=backends.UVC_SCRIPT_PATIENCE)
    name = os.path.basename(proc.args[-1])
    assert proc.returncode == 0, f"vm/uvc/{name} failed ({proc.returncode}): {err.strip()}"
    chain_notes.extend(line for line in err.splitlines()
                       if any(k in line for k in ("still holds", "kernel log", "kernel threads",
                                                  "tcp on 3240")))


@pytest.mark.unplugs
def test_unplug_while_streaming_is_noticed_once_each_time_and_the_camera_streams_again(
        uvc_camera, capsys):
    path = uvc_camera.unique_id
    connected, disconnected = Notices(), Notices()
    dev = korvex.open(uvc_camera, connected, disconnected)
    figures = []
    since = 0
    try:
        for rnd in range(1, ROUNDS + 1):
            tid = start(dev)
            counters = whole_frames(dev, FRAMES_BEFORE, since)

            # Frames go on being taken, and checked, while the camera goes.
            disconnected.event.clear()
            unplug = script("unplug")
            deadline = time.monotonic() + NOTICE_WAIT_S
            while not disconnected.event.is_set():
                assert time.monotonic() < deadline, f"round {rnd}: no on_disconnected"
                f = dev.get_frame()
                if f is None:
                    time.sleep(0.002)
                else:
                    counters.append(picture.counter(f))
            noticed_at = now_us()
            finish(unplug)
            # A frame captured before the unplug may still wait; nothing after it.
            late = dev.get_frame()
            if late is not None:
                assert late.timestamp <= noticed_at
                counters.append(picture.counter(late))
            assert all(b > a for a, b in zip(counters, counters[1:])), counters
            assert not os.path.exists(path)

            cpu_before = cpu_ns(tid)
            time.sleep(CPU_WINDOW_S)
            cpu = (cpu_ns(tid) - cpu_before) / 1e9
            figures.append(cpu)
            assert cpu < CPU_LIMIT_S, f"round {rnd}: the capture thread spins: {cpu:.3f} s CPU"
            assert dev.is_running, "an unplug does not stop the device"
            assert dev.get_frame() is None
            assert (disconnected.count, connected.count) == (rnd, rnd - 1)

            connected.event.clear()
            replug = script("replug")
            assert connected.event.wait(NOTICE_WAIT_S), f"round {rnd}: no on_connected"
            finish(replug)
            time.sleep(QUIET_S)
            assert (disconnected.count, connected.count) == (rnd, rnd)
            # korvex held nothing of the old node, so it is back under its own name.
            assert backends.uvc_nodes().get("capture") == path
            assert dev.is_running, "a notice does not stop the device"

            t0 = time.monotonic()
            dev.stop()
            stop_s = time.monotonic() - t0
            assert stop_s < STOP_PATIENCE_S, f"round {rnd}: stop took {stop_s:.3f} s"
            assert not dev.is_running
            since = now_us()

        start(dev)
        whole_frames(dev, FRAMES_BEFORE, since)
        dev.stop()
        assert (disconnected.count, connected.count) == (ROUNDS, ROUNDS)
    finally:
        with capsys.disabled():
            print("\ncapture thread CPU over %.1f s after each unplug: %s" % (
                CPU_WINDOW_S, ", ".join(f"{c:.4f} s" for c in figures)))
            for line in chain_notes:
                print("emulated link:", line)
        dev.stop()
        backends.uvc_plug_in()


BAD_HOST = pathlib.Path(__file__).resolve().parents[3] / "vm" / "uvc" / "vudc" / "bad_host.py"
# Each case is released within a tenth of a second; a held one waits 10 s, then the hand-close.
# This only bounds a hang.
BAD_HOST_PATIENCE_S = 300.0


@pytest.mark.unplugs
def test_the_emulated_link_lets_go_of_the_camera_whatever_the_host_sent(uvc_camera):
    """The usbip-vudc under the test camera ends a connection on every way its receive path can
    fail (vm/uvc/vudc/bad_host.py plays a host that takes each, then closes), so that an unplug
    never leaves the camera held and the next attach refused; and the camera streams after."""
    backends.uvc_script("unplug")
    try:
        r = subprocess.run([sys.executable, str(BAD_HOST)], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=BAD_HOST_PATIENCE_S)
    finally:
        nodes = backends.uvc_plug_in()
    assert r.returncode == 0 and "bad_host: 0 of 5 connections left the camera held" in r.stdout, \
        r.stdout + r.stderr
    with korvex.open(nodes["capture"]) as dev:
        dev.start(640, 480, 30, korvex.Format.YUY2)
        assert dev.wait_frame(FRAME_WAIT_S) is not None


# A stand-in for usbip, first on replug's PATH, that makes the first attach fail after it imported
# the camera: the real attach, then a failure (an attach that times out after vhci took the
# socket), or `usbip port` listing nothing until the second attach (a listing later than replug
# waits for: one call of `usbip port` took up to 8.4 s on a starved host).
FAILING_USBIP = """#!/bin/sh
tries=$(cat "$MARK" 2>/dev/null || echo 0)
if [ "$1" = attach ]; then
	echo $((tries + 1)) > "$MARK"
	"$REAL_USBIP" "$@" || exit
	[ "$tries" = 0 ] && [ "$FAIL" = attach ] && { echo "usbip: error: made to fail" >&2; exit 1; }
	exit 0
fi
[ "$1" = port ] && [ "$FAIL" = port ] && [ "$tries" -lt 2 ] &&
	{ echo "usbip: error: list imported devices" >&2; exit 1; }
exec "$REAL_USBIP" "$@"
"""


def hand_closes() -> int:
    try:
        return len(backends.UVC_STATE.joinpath("hand-closes").read_text().splitlines())
    except FileNotFoundError:
        return 0


@pytest.mark.unplugs
@pytest.mark.parametrize("fail", ["attach", "port"])
def test_a_failed_attach_that_imported_the_camera_is_let_go_of(uvc_camera, tmp_path, fail):
    """A try of replug's that fails after vhci took the camera must detach that import before it
    tries again: its connection would otherwise keep usbip-vudc "in use", and the next attach is
    refused until the camera is closed by hand."""
    busid = backends.uvc_camera_dir().joinpath("state").read_text().split("BUSID=")[1].split()[0]
    stand_in = tmp_path / "usbip"
    stand_in.write_text(FAILING_USBIP)
    stand_in.chmod(0o755)
    env = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}", FAIL=fail,
               MARK=str(tmp_path / "tries"), REAL_USBIP=shutil.which("usbip"),
               KORVEX_UVC_LIST_S="2")
    before = hand_closes()
    backends.uvc_script("unplug")
    try:
        r = subprocess.run(["sh", str(backends.UVC_SCRIPTS / "replug")], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, env=env,
                           timeout=backends.UVC_SCRIPT_PATIENCE)
    finally:
        nodes = backends.uvc_plug_in()
    assert r.returncode == 0, r.stderr
    assert "retrying" in r.stderr and "dropping the import" in r.stderr, r.stderr
    assert "HAND-CLOSE" not in r.stderr and hand_closes() == before, r.stderr
    assert (tmp_path / "tries").read_text().split() == ["2"]
    # One import of the camera is left: the one on the port replug recorded.
    listed = subprocess.run(["usbip", "port"], capture_output=True, text=True).stdout
    assert listed.count(f"/{busid}") == 1, listed
    with korvex.open(nodes["capture"]) as dev:
        dev.start(640, 480, 30, korvex.Format.YUY2)
        assert dev.wait_frame(FRAME_WAIT_S) is not None
