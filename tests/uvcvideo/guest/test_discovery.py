"""korvex's view of the gadget camera, held against uvcvideo's own answers (QUERYCAP) and
v4l-utils' view of the same nodes.

The VM has three video nodes: the gadget's own output node (driver g_uvc, the camera's side of the
wire), and uvcvideo's capture node and metadata node for the camera. Only the capture node is a
camera korvex can stream from.
"""

import re

import pytest

import korvex
import v4l2
from v4l2ctl import listed_video_nodes, modes_of, v4l2_ctl

NAMES = {korvex.Format.NV12: "NV12", korvex.Format.YUY2: "YUYV"}


def driver_info(path: str) -> dict:
    """Driver, bus and the node's own capabilities as `v4l2-ctl -d PATH -D` prints them, and the
    card name as QUERYCAP gives it (v4l2-ctl prints it, but a line break in it would be lost)."""
    out = v4l2_ctl("-d", path, "-D")
    fields = {k: re.search(rf"^\s*{k}\s*: (.*)$", out, re.M)
              for k in ("Driver name", "Card type", "Bus info", "Device Caps")}
    assert all(fields.values()), f"unexpected -D output for {path}:\n{out}"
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


def test_list_devices_gives_uvcvideos_capture_node_alone(nodes, uvc_nodes):
    capture, meta = uvc_nodes["capture"], uvc_nodes["metadata"]
    assert nodes[capture]["driver"] == "uvcvideo"
    assert nodes[capture]["device_caps"] == nodes[capture]["querycap_caps"]
    assert nodes[capture]["device_caps"] & v4l2.CAP_VIDEO_CAPTURE
    # The nodes that must stay out are really there, or leaving them out proves nothing.
    assert nodes[meta]["driver"] == "uvcvideo" and nodes[meta]["bus"] == nodes[capture]["bus"]
    assert nodes[meta]["device_caps"] & v4l2.CAP_META_CAPTURE
    assert not nodes[meta]["device_caps"] & v4l2.CAP_VIDEO_CAPTURE
    outputs = [p for p, n in nodes.items() if n["device_caps"] & v4l2.CAP_VIDEO_OUTPUT]
    assert outputs, f"the gadget's output node is not there: {nodes}"

    devices = korvex.list_devices()
    assert [d.index for d in devices] == list(range(len(devices)))
    assert [(d.unique_id, d.name) for d in devices] == [(capture, nodes[capture]["card"])]
    # uvcvideo names a camera "<product>: <function>" from its USB strings.
    assert devices[0].name == "korvex test camera: korvex uvc"
    with pytest.raises(RuntimeError, match="Device index out of range"):
        korvex.open(len(devices))


def test_supported_formats_are_the_modes_v4l2_ctl_lists(uvc_camera):
    want = modes_of(uvc_camera.unique_id)
    # What vm/uvc's gadget offers; a parser that found less would make the comparison hollow.
    assert want == [(w, h, fps, f) for f in ("NV12", "YUYV") for w, h in ((640, 480), (1280, 720))
                    for fps in (30, 15, 10)], want
    dev = korvex.open(uvc_camera)
    got = [(f.width, f.height, f.fps, NAMES[f.format]) for f in dev.get_supported_formats()]
    assert got == want
    # uvcvideo answers the enumeration on a second descriptor while the first streams.
    dev.start(640, 480, 30, korvex.Format.YUY2)
    try:
        assert [(f.width, f.height, f.fps, NAMES[f.format])
                for f in dev.get_supported_formats()] == want
    finally:
        dev.stop()
