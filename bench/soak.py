"""Soak: vivid's platform device unbound and bound again (or, with --uvc, the UVC gadget camera
unplugged from uvcvideo and plugged back in), over and over, while korvex streams with hot-plug
callbacks and a thread waiting for frames. Not a test: it prints what it measured, as a markdown
table for bench/results.md, and exits 1 when a count grew or a notice went missing.

Run in the VM, as root, with vivid loaded (one capture node), or after vm/uvc/gadget-up:

    vm/v4l2-vm --vivid "n_devs=1 node_types=0x1" --timeout 900 -- \\
        "$(./provision/setup.sh)" bench/soak.py --cycles 100
    vm/v4l2-vm --uvc --timeout 1800 -- "$(./provision/setup.sh)" bench/soak.py --uvc --cycles 100

Each cycle: unbind (wait for on_disconnected), bind (wait for on_connected), stop and start again,
wait for a frame from the new stream. Before the first cycle and after the last one (after one
warm-up cycle, whose allocations are the interpreter's and the allocator's, not leaks), it counts
this process's descriptors, mappings of video nodes, threads and resident memory, and it measures
the process's CPU over a second of the camera being gone (a spin would show as a whole core).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import korvex

DRIVER = Path("/sys/bus/platform/drivers/vivid")
DEVICE = "vivid.0"
UVC_SCRIPTS = Path(__file__).resolve().parents[1] / "vm" / "uvc"
UVC_NODES = Path("/run/korvex-uvc/nodes")
# Only turns a notice that never comes into a failure (a USB replug takes about 1.5 s).
PATIENCE_S = 10.0


class Vivid:
    name = "vivid (unbind/bind of its platform device)"

    def unplug(self) -> None:
        (DRIVER / "unbind").write_text(DEVICE)

    def plug(self) -> None:
        (DRIVER / "bind").write_text(DEVICE)

    def wanted(self, d: korvex.DeviceInfo) -> bool:
        return d.name.startswith("vivid")


class Gadget:
    name = "uvcvideo (usbip detach/attach of the UVC gadget camera)"

    def _run(self, script: str) -> None:
        subprocess.run(["sh", str(UVC_SCRIPTS / script)], check=True, timeout=60,
                       stdin=subprocess.DEVNULL, capture_output=True)

    def unplug(self) -> None:
        self._run("unplug")

    def plug(self) -> None:
        self._run("replug")

    def wanted(self, d: korvex.DeviceInfo) -> bool:
        nodes = dict(line.split("=", 1) for line in UVC_NODES.read_text().split())
        return d.unique_id == nodes.get("capture")


def capture_node(camera) -> korvex.DeviceInfo:
    deadline = time.monotonic() + PATIENCE_S
    while time.monotonic() < deadline:
        found = [d for d in korvex.list_devices() if camera.wanted(d)]
        if found:
            return found[0]
        time.sleep(0.02)
    raise SystemExit(f"no capture node of {camera.name}")


def resources() -> dict:
    with open("/proc/self/maps") as f:
        maps = sum(1 for line in f if "/dev/video" in line)
    with open("/proc/self/statm") as f:
        rss_pages = int(f.read().split()[1])
    return {"fds": len(os.listdir("/proc/self/fd")), "video mappings": maps,
            "threads": len(os.listdir("/proc/self/task")),
            "RSS KiB": rss_pages * os.sysconf("SC_PAGE_SIZE") // 1024}


def process_cpu() -> float:
    t = os.times()
    return t.user + t.system


class Notices:
    def __init__(self):
        self.count = 0
        self.cond = threading.Condition()

    def __call__(self):
        with self.cond:
            self.count += 1
            self.cond.notify_all()

    def wait_for(self, n: int) -> bool:
        with self.cond:
            return self.cond.wait_for(lambda: self.count >= n, PATIENCE_S)


class Waiter(threading.Thread):
    """Takes every frame it can, as an application's reader would."""

    def __init__(self, dev):
        super().__init__(daemon=True)
        self.dev, self.frames, self.done = dev, 0, threading.Event()
        self.newest = 0

    def run(self):
        while not self.done.is_set():
            f = self.dev.wait_frame(0.5)
            if f is None:
                # Gone, or between a stop and the next start: a wait would end at once again.
                self.done.wait(0.005)
            else:
                self.frames += 1
                self.newest = f.timestamp


def frame_after(waiter: Waiter, stamp: int) -> bool:
    deadline = time.monotonic() + PATIENCE_S
    while time.monotonic() < deadline:
        if waiter.newest > stamp:
            return True
        time.sleep(0.01)
    return False


def now_us() -> int:
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cycles", type=int, default=100)
    ap.add_argument("--uvc", action="store_true", help="the UVC gadget camera through uvcvideo")
    args = ap.parse_args()
    camera = Gadget() if args.uvc else Vivid()
    fps = 30 if args.uvc else 25

    connected, disconnected = Notices(), Notices()
    dev = korvex.open(capture_node(camera), connected, disconnected)
    dev.start(640, 480, fps, korvex.Format.YUY2)
    waiter = Waiter(dev)
    waiter.start()
    problems: list[str] = []
    cycle_times: list[float] = []
    gone_cpu: list[float] = []

    def cycle(i: int, measure_cpu: bool) -> None:
        started = time.monotonic()
        camera.unplug()
        if not disconnected.wait_for(i):
            problems.append(f"cycle {i}: no on_disconnected")
        if measure_cpu:
            cpu = process_cpu()
            time.sleep(1.0)
            gone_cpu.append(process_cpu() - cpu)
        camera.plug()
        if not connected.wait_for(i):
            problems.append(f"cycle {i}: no on_connected")
        bound = now_us()
        dev.stop()
        dev.start(640, 480, fps, korvex.Format.YUY2)
        if not frame_after(waiter, bound):
            problems.append(f"cycle {i}: no frame after the bind")
        cycle_times.append(time.monotonic() - started)

    cycle(1, measure_cpu=True)  # warm-up
    time.sleep(0.5)
    before = resources()
    for i in range(2, args.cycles + 1):
        cycle(i, measure_cpu=i == args.cycles)
    time.sleep(0.5)
    after = resources()
    frames = waiter.frames
    waiter.done.set()
    waiter.join()
    dev.stop()
    # Every notice arrives once: a second one of the same event would come within this.
    time.sleep(0.5)
    counts = (disconnected.count, connected.count)
    if counts != (args.cycles, args.cycles):
        problems.append(f"notices (disconnected, connected) {counts}, cycles {args.cycles}")
    for key in ("fds", "video mappings", "threads"):
        if after[key] != before[key]:
            problems.append(f"{key}: {before[key]} after the warm-up, {after[key]} at the end")
    # The allocator keeps what it once used; a leak of one frame per cycle would be 60 MB.
    if after["RSS KiB"] - before["RSS KiB"] > 8 * 1024:
        problems.append(f"RSS grew by {after['RSS KiB'] - before['RSS KiB']} KiB")

    cycle_times.sort()
    print(f"### Soak: {args.cycles} unplug/replug cycles of {camera.name} while streaming "
          f"640x480 YUY2 at {fps} fps, with hot-plug callbacks and a reader waiting with wait_frame (VM)\n")
    print("| | after the warm-up cycle | after the last cycle |")
    print("|---|---|---|")
    for key in before:
        print(f"| {key} | {before[key]} | {after[key]} |")
    print(f"\n- notices: {counts[0]} on_disconnected, {counts[1]} on_connected for {args.cycles} "
          f"cycles; frames taken: {frames}")
    print(f"- process CPU over 1 s with the camera gone: first cycle {gone_cpu[0]:.3f} s, last "
          f"{gone_cpu[-1]:.3f} s")
    print(f"- one cycle (unplug, notice, replug, notice, restart, first frame): median "
          f"{cycle_times[len(cycle_times) // 2]:.2f} s, max {cycle_times[-1]:.2f} s")
    print("- problems: " + ("; ".join(problems) if problems else "none"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
