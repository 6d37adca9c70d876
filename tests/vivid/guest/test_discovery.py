"""korvex's view of the devices and their modes, held against v4l-utils' view of the same driver.

vivid is loaded with an instance that has output and metadata nodes besides its capture node, a
plain capture instance, and a multi-planar instance: the three capture nodes are cameras, the
multi-planar one listed after the two single-planar ones.
"""

import re

import pytest

import korvex
import v4l2
from v4l2ctl import listed_video_nodes, modes_of, v4l2_ctl


def info(path: str) -> dict:
    """Card, bus and the node's own capabilities, as `v4l2-ctl -d PATH --info` prints them."""
    out = v4l2_ctl("-d", path, "--info")
    card = re.search(r"^\s*Card type\s*: (.*)$", out, re.M)
    bus = re.search(r"^\s*Bus info\s*: (.*)$", out, re.M)
    caps = re.search(r"^\s*Device Caps\s*: (0x[0-9a-fA-F]+)", out, re.M)
    assert card and bus and caps, f"unexpected --info output for {path}:\n{out}"
    return {"card": card.group(1), "bus": bus.group(1), "device_caps": int(caps.group(1), 16)}


@pytest.fixture(scope="module")
def nodes():
    found = {p: info(p) for p in listed_video_nodes()}
    assert found, "v4l2-ctl lists no video node"
    return found


def test_list_devices_gives_exactly_the_capture_nodes_multi_planar_last(nodes):
    cameras = {p: n for p, n in nodes.items() if n["device_caps"] & v4l2.CAP_VIDEO_CAPTURE}
    planar = {p: n for p, n in nodes.items()
              if n["device_caps"] & v4l2.CAP_VIDEO_CAPTURE_MPLANE and p not in cameras}
    # The nodes that must stay out are really there, or leaving them out proves nothing.
    kinds = {"output": v4l2.CAP_VIDEO_OUTPUT, "metadata": v4l2.CAP_META_CAPTURE,
             "multi-planar": v4l2.CAP_VIDEO_CAPTURE_MPLANE}
    for kind, bit in kinds.items():
        assert any(n["device_caps"] & bit and not n["device_caps"] & v4l2.CAP_VIDEO_CAPTURE
                   for n in nodes.values()), f"vivid was loaded without a {kind} node: {nodes}"
    assert sorted(n["bus"] for n in cameras.values()) == ["platform:vivid-000",
                                                          "platform:vivid-001"]

    assert [n["bus"] for n in planar.values()] == ["platform:vivid-002"]

    devices = korvex.list_devices()
    assert [d.index for d in devices] == list(range(len(devices)))
    # Multi-planar nodes come after every single-planar one, whatever their node numbers.
    assert sorted((d.unique_id, d.name) for d in devices[:len(cameras)]) == \
        sorted((p, n["card"]) for p, n in cameras.items())
    assert [(d.unique_id, d.name) for d in devices[len(cameras):]] == \
        [(p, n["card"]) for p, n in planar.items()]
    with pytest.raises(RuntimeError, match="Device index out of range"):
        korvex.open(len(devices))


def test_supported_formats_are_the_nv12_and_yuyv_modes_v4l2_ctl_lists(nodes):
    names = {korvex.Format.NV12: "NV12", korvex.Format.YUY2: "YUYV"}
    devices = korvex.list_devices()
    assert devices
    for d in devices:
        want = modes_of(d.unique_id)
        assert len(want) > 12, f"{d.unique_id}: v4l2-ctl shows only {want}"
        dev = korvex.open(d)
        got = [(f.width, f.height, f.fps, names[f.format]) for f in dev.get_supported_formats()]
        assert got == want, d.unique_id
        # The enumeration uses a descriptor of its own, which a streaming queue does not refuse.
        dev.start(640, 480, 25, korvex.Format.YUY2)
        try:
            assert [(f.width, f.height, f.fps, names[f.format])
                    for f in dev.get_supported_formats()] == want
        finally:
            dev.stop()
    # The 12.5 fps of 1280x720 (an unreduced 2/25) is reported as 12.
    assert (1280, 720, 12, "YUYV") in want
