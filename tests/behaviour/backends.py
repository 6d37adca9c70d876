"""The two kernels the behaviour tests run against: our fake (preloaded into this interpreter) set
up like vivid's first instance, and the real vivid driver in the VM.

KORVEX_V4L2_BACKEND picks one: "fake" (the default, for the host) or "vivid" (the guest's run sets
it). Both offer the same few things: the path of a capture node and of a metadata capture node of
one device, descriptors that are closed when the test ends, and an unplug and replug of the device.
"""

from __future__ import annotations

import glob
import os
import pathlib
import sys
import time

import v4l2

HERE = pathlib.Path(__file__).resolve().parent
FAKE_DIR = HERE.parent / "fake"

# What vivid's capture and metadata capture nodes report as device_caps (Linux 6.1, measured):
# the fake's capture node has to answer the same, and its metadata node is set up with it.
VIVID_CAPTURE_CAPS = 0x05230005
VIVID_META_CAPS = 0x05A30000

VIVID_DRIVER = pathlib.Path("/sys/bus/platform/drivers/vivid")
VIVID_DEVICE = "vivid.0"
VIVID_BUS = "platform:vivid-000"

# The bind brings the nodes back within milliseconds; this only turns a hang into a failure.
REPLUG_PATIENCE = 10.0


class Backend:
    kind = ""
    capture = ""
    meta = ""

    def __init__(self):
        self._nodes: list[v4l2.Node] = []
        self._watches: list[v4l2.Inotify] = []

    def open(self, path: str, nonblock: bool = True) -> v4l2.Node:
        node = v4l2.Node(path, nonblock)
        self._nodes.append(node)
        return node

    def watch(self, path: str) -> v4l2.Inotify:
        w = v4l2.Inotify(path)
        self._watches.append(w)
        return w

    def close_all(self) -> None:
        for n in self._nodes:
            n.close()
        self._nodes.clear()
        for w in self._watches:
            w.close()
        self._watches.clear()

    def finish(self) -> None:
        self.close_all()

    def unplug(self) -> None:
        raise NotImplementedError

    def replug(self) -> None:
        raise NotImplementedError


class FakeBackend(Backend):
    """The fake kernel with a capture node as vivid's (its defaults, filling buffers at the rate in
    force as vivid's generator does) and a metadata capture node beside it."""

    kind = "fake"

    def __init__(self):
        super().__init__()
        if str(FAKE_DIR) not in sys.path:
            sys.path.insert(0, str(FAKE_DIR))
        import fake_v4l2
        self.fake = fake_v4l2.FakeV4L2()
        self.fake.reset()
        self.fake.add_node("video0", card="vivid")
        self.fake.set_rate("video0", -1)
        # vivid's device-wide set holds every node's bits, the capture bit among them.
        self.fake.add_node("video2", card="vivid", device_caps=VIVID_META_CAPS,
                           capabilities=VIVID_CAPTURE_CAPS | VIVID_META_CAPS | v4l2.CAP_DEVICE_CAPS)
        self.capture, self.meta = "/dev/video0", "/dev/video2"

    def finish(self) -> None:
        super().finish()
        self.fake.reset()

    def unplug(self) -> None:
        for name in ("video0", "video2"):
            self.fake.unplug(name)

    def replug(self) -> None:
        for name in ("video0", "video2"):
            self.fake.replug(name)


def vivid_nodes(bus: str = VIVID_BUS) -> dict[str, int]:
    """{path: device_caps} of the video nodes whose bus_info is `bus`."""
    found = {}
    for path in sorted(glob.glob("/dev/video*")):
        try:
            with v4l2.Node(path) as n:
                cap = n.querycap()
        except OSError:
            continue
        if cap.bus_info.decode(errors="replace") == bus:
            found[path] = cap.device_caps
    return found


def vivid_bound() -> bool:
    return (VIVID_DRIVER / VIVID_DEVICE).exists()


def vivid_write(what: str) -> None:
    with open(VIVID_DRIVER / what, "w") as f:
        f.write(VIVID_DEVICE)


def vivid_bind_and_wait(timeout: float = REPLUG_PATIENCE) -> dict[str, int]:
    """Binds vivid.0 if it is not bound and waits for its first instance's nodes."""
    if not vivid_bound():
        vivid_write("bind")
    deadline = time.monotonic() + timeout
    while True:
        nodes = vivid_nodes()
        if any(c & v4l2.CAP_VIDEO_CAPTURE for c in nodes.values()):
            return nodes
        if time.monotonic() > deadline:
            raise AssertionError(f"vivid's nodes did not come back within {timeout} s")
        time.sleep(0.02)


class VividBackend(Backend):
    """vivid's first instance (bus platform:vivid-000): its single-planar capture node and its
    metadata capture node, found by their capabilities rather than by number."""

    kind = "vivid"

    def __init__(self):
        super().__init__()
        if not VIVID_DRIVER.is_dir():
            raise RuntimeError("vivid is not loaded (this backend runs in the VM)")
        nodes = vivid_bind_and_wait()
        caps = [p for p, c in nodes.items() if c & v4l2.CAP_VIDEO_CAPTURE]
        metas = [p for p, c in nodes.items() if c & v4l2.CAP_META_CAPTURE]
        assert len(caps) == 1 and len(metas) == 1, f"vivid-000 has nodes {nodes}"
        self.capture, self.meta = caps[0], metas[0]

    def finish(self) -> None:
        super().finish()
        # A test that failed between unbind and bind must not take the device from the next one.
        vivid_bind_and_wait()

    def unplug(self) -> None:
        vivid_write("unbind")

    def replug(self) -> None:
        vivid_write("bind")


def make_backend() -> Backend:
    kind = os.environ.get("KORVEX_V4L2_BACKEND", "fake")
    if kind == "fake":
        return FakeBackend()
    if kind == "vivid":
        return VividBackend()
    raise RuntimeError(f"KORVEX_V4L2_BACKEND={kind!r}: expected 'fake' or 'vivid'")
