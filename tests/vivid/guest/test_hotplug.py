"""A real unplug while korvex streams: vivid's platform device unbound and bound again.

The unbind removes every vivid instance's nodes with korvex's stream still open; its descriptor is
dead from then on (every poll ready at once, every DQBUF ENODEV). korvex must say so once, keep
running without spinning on the dead descriptor, and let go of it, so that the bind brings the
node back under its own name and a new start streams again.
"""

import os
import threading
import time

import pytest

import backends
import korvex
import v4l2

# The notices come within milliseconds of the unbind and the bind; these only bound a hang, with
# room for a guest that a loaded host stalls for a second or more.
NOTICE_WAIT_S = 10.0
FRAME_WAIT_S = 10.0
# A second notice of the same event would come within this.
QUIET_S = 0.3
# A thread asleep in poll uses no CPU however long the window lasts; one spinning on the dead
# descriptor uses all of it.
CPU_WINDOW_S = 1.0
CPU_LIMIT_S = 0.1
INTERVAL_US = 40_000


def now_us() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def cpu_ns(tid: str) -> int:
    """Time the thread has spent on a CPU, from the scheduler's own count."""
    with open(f"/proc/self/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


def wait_frame(dev, newer_than_us: int = 0):
    deadline = time.monotonic() + FRAME_WAIT_S
    while time.monotonic() < deadline:
        f = dev.get_frame()
        if f is not None and f.timestamp > newer_than_us:
            return f
        time.sleep(0.005)
    pytest.fail(f"no frame within {FRAME_WAIT_S} s")


class Notices:
    def __init__(self):
        self.times: list[float] = []
        self.event = threading.Event()

    def __call__(self):
        self.times.append(time.monotonic())
        self.event.set()


@pytest.mark.unplugs
def test_unbind_while_streaming_is_noticed_once_and_the_camera_comes_back(vivid_camera, capsys):
    path = vivid_camera.unique_id
    connected, disconnected = Notices(), Notices()
    dev = korvex.open(vivid_camera, connected, disconnected)
    threads_before = set(os.listdir("/proc/self/task"))
    dev.start(640, 480, 25, korvex.Format.YUY2)
    try:
        capture_threads = set(os.listdir("/proc/self/task")) - threads_before
        assert len(capture_threads) == 1, capture_threads
        tid = capture_threads.pop()
        wait_frame(dev)

        backends.vivid_write("unbind")
        assert disconnected.event.wait(NOTICE_WAIT_S), "no on_disconnected after the unbind"
        assert not os.path.exists(path)
        # A frame captured before the node went may still wait (stamped up to one interval ahead);
        # nothing after it. The notice comes after the node is gone, however long the unbind took.
        noticed_at_us = int(disconnected.times[0] * 1e6)
        late = dev.get_frame()
        assert late is None or late.timestamp <= noticed_at_us + INTERVAL_US

        cpu_before = cpu_ns(tid)
        time.sleep(CPU_WINDOW_S)
        cpu = (cpu_ns(tid) - cpu_before) / 1e9
        with capsys.disabled():
            print(f"\ncapture thread CPU time over {CPU_WINDOW_S} s after the unplug: {cpu:.4f} s")
        assert cpu < CPU_LIMIT_S, f"the capture thread spins on the dead stream: {cpu:.3f} s"
        assert dev.is_running
        assert dev.get_frame() is None
        assert (len(disconnected.times), len(connected.times)) == (1, 0)

        bound_at = now_us()
        backends.vivid_write("bind")
        assert connected.event.wait(NOTICE_WAIT_S), "no on_connected after the bind"
        time.sleep(QUIET_S)
        assert (len(disconnected.times), len(connected.times)) == (1, 1)
        # korvex held nothing of the old node, so the node is back under its own name.
        with v4l2.Node(path) as n:
            cap = n.querycap()
        assert cap.bus_info == b"platform:vivid-000"
        assert cap.device_caps & v4l2.CAP_VIDEO_CAPTURE
        assert dev.is_running, "a notice does not stop the device"

        dev.stop()
        assert not dev.is_running
        dev.start(640, 480, 25, korvex.Format.YUY2)
        frame = wait_frame(dev, bound_at)
        assert (frame.width, frame.height) == (640, 480)
        white = int(frame.to_yuy2()[240, 40, 0])
        assert abs(white - 179) <= 3, f"luma {white}: not vivid's white bar at the left"
        dev.stop()
        assert (len(disconnected.times), len(connected.times)) == (1, 1)
    finally:
        dev.stop()
        if not backends.vivid_bound():
            backends.vivid_write("bind")
