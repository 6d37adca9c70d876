"""korvex's view of the devices and their modes, held against the driver's own answers (QUERYCAP)
and v4l-utils' view of the same nodes.

Beside its cameras the VM holds nodes that are not cameras (drivers.py: other_nodes): vivid's
output, metadata and multi-planar-only nodes, the gadget's output node (driver g_uvc, the camera's
side of the wire) and uvcvideo's metadata node. korvex lists the capture nodes alone, the
multi-planar ones after every single-planar one.
"""

import re

import pytest

import korvex
import v4l2
from v4l2ctl import listed_video_nodes, modes_of, v4l2_ctl

NAMES = {korvex.Format.NV12: "NV12", korvex.Format.YUY2: "YUYV"}


def driver_info(path: str) -> dict:
    """Driver, card, bus and the node's own capabilities as `v4l2-ctl -d PATH --info` prints them,
    the card name as QUERYCAP gives it (v4l2-ctl prints it, but a line break in it would be lost)
    and QUERYCAP's device_caps."""
    out = v4l2_ctl("-d", path, "--info")
    fields = {k: re.search(rf"^\s*{k}\s*: (.*)$", out, re.M)
              for k in ("Driver name", "Card type", "Bus info", "Device Caps")}
    assert all(fields.values()), f"unexpected --info output for {path}:\n{out}"
    with v4l2.Node(path) as n:
        cap = n.querycap()
    card = cap.card.split(b"\0", 1)[0].decode()
    assert card.strip() == fields["Card type"].group(1).strip(), (card, out)
    return {"driver": fields["Driver name"].group(1), "bus": fields["Bus info"].group(1),
            "device_caps": int(fields["Device Caps"].group(1), 16), "card": card,
            "querycap_caps": cap.device_caps}


@pytest.fixture(scope="module")
def nodes():
    found = {p: driver_info(p) for p in listed_video_nodes()}
    assert found, "v4l2-ctl lists no video node"
    return found


def test_list_devices_gives_exactly_the_capture_nodes_multi_planar_last(driver, nodes,
                                                                         camera_nodes):
    cameras = {p: n for p, n in nodes.items() if n["device_caps"] & v4l2.CAP_VIDEO_CAPTURE}
    planar = {p: n for p, n in nodes.items()
              if n["device_caps"] & v4l2.CAP_VIDEO_CAPTURE_MPLANE and p not in cameras}
    for n in nodes.values():
        assert n["device_caps"] == n["querycap_caps"], n
    # The nodes that must stay out are really there, or leaving them out proves nothing.
    for kind, bit in driver.other_nodes.items():
        assert any(n["device_caps"] & bit and not n["device_caps"] & v4l2.CAP_VIDEO_CAPTURE
                   for n in nodes.values()), f"{driver.name} came up without a {kind} node: {nodes}"
    single_buses, planar_buses = driver.camera_buses
    assert sorted(n["bus"] for n in cameras.values()) == single_buses
    assert [n["bus"] for n in planar.values()] == planar_buses
    assert all(n["driver"] == driver.name for n in [*cameras.values(), *planar.values()])
    # The first camera's metadata node is the same driver's, on the camera's bus.
    capture, meta = nodes[camera_nodes["capture"]], nodes[camera_nodes["metadata"]]
    assert capture["device_caps"] & v4l2.CAP_VIDEO_CAPTURE
    assert meta["driver"] == driver.name and meta["bus"] == capture["bus"]
    assert meta["device_caps"] & v4l2.CAP_META_CAPTURE
    assert not meta["device_caps"] & v4l2.CAP_VIDEO_CAPTURE

    devices = korvex.list_devices()
    assert [d.index for d in devices] == list(range(len(devices)))
    # Multi-planar nodes come after every single-planar one, whatever their node numbers.
    assert sorted((d.unique_id, d.name) for d in devices[:len(cameras)]) == \
        sorted((p, n["card"]) for p, n in cameras.items())
    assert [(d.unique_id, d.name) for d in devices[len(cameras):]] == \
        [(p, n["card"]) for p, n in planar.items()]
    if driver.first_camera_name is not None:
        [first] = [d for d in devices if d.unique_id == camera_nodes["capture"]]
        assert first.name == driver.first_camera_name
    with pytest.raises(RuntimeError, match="Device index out of range"):
        korvex.open(len(devices))


def test_supported_formats_are_the_nv12_and_yuyv_modes_v4l2_ctl_lists(driver, camera):
    devices = korvex.list_devices()
    assert camera.unique_id in [d.unique_id for d in devices]
    for d in devices:
        want = modes_of(d.unique_id)
        assert len(want) >= driver.min_modes, f"{d.unique_id}: v4l2-ctl shows only {want}"
        if driver.modes is not None:
            assert want == driver.modes, want
        for mode in driver.modes_include:
            assert mode in want, want
        dev = korvex.open(d)
        got = [(f.width, f.height, f.fps, NAMES[f.format]) for f in dev.get_supported_formats()]
        assert got == want, d.unique_id
        # The enumeration uses a descriptor of its own, which a streaming queue does not refuse.
        dev.start(640, 480, driver.fps, korvex.Format.YUY2)
        try:
            assert [(f.width, f.height, f.fps, NAMES[f.format])
                    for f in dev.get_supported_formats()] == want
        finally:
            dev.stop()
