"""Identity on vivid's capture nodes: what the driver says (v4l2-ctl --info) and sysfs hold, a
stable id that survives an unbind and bind, and opening a camera by each kind of text.

vivid hangs off a platform device: no USB ids and no serial. The guest has no udev, so the
/dev/v4l links a test needs it makes itself, named as udev names them.
"""

import os
import pathlib
import re

import pytest

import backends
import korvex
from v4l2ctl import v4l2_ctl


def bus_of(path: str) -> str:
    m = re.search(r"^\s*Bus info\s*: (.*)$", v4l2_ctl("-d", path, "--info"), re.M)
    assert m, f"no bus info for {path}"
    return m.group(1)


def node_index(path: str) -> int:
    name = os.path.basename(path)
    return int(pathlib.Path(f"/sys/class/video4linux/{name}/index").read_text())


@pytest.fixture
def cameras(vivid_camera):
    found = korvex.list_devices()
    # The two single-planar capture nodes, then the multi-planar one.
    assert len(found) == 3, f"vivid's three capture nodes: {found}"
    return found


@pytest.fixture
def links(cameras):
    """udev-style links to the first camera, removed again afterwards."""
    node = os.path.basename(cameras[0].unique_id)
    made = [pathlib.Path("/dev/v4l/by-id") / f"platform-korvex-{node}-video-index0",
            pathlib.Path("/dev/v4l/by-path") / f"platform-vivid.0-{node}-video-index0"]
    for link in made:
        link.parent.mkdir(parents=True, exist_ok=True)
        os.symlink(f"../../{node}", link)
    yield [str(p) for p in made]
    for link in made:
        link.unlink()


def test_identity_is_what_the_driver_and_sysfs_say(cameras):
    for info in cameras:
        bus = bus_of(info.unique_id)
        assert (info.driver, info.bus_info) == ("vivid", bus)
        # A platform device: nothing USB, and no udev in the guest.
        assert [info.vendor_id, info.product_id, info.serial, info.by_id, info.by_path] == [None] * 5
        assert info.stable_id == f"vivid:{bus}:index={node_index(info.unique_id)}"
    assert len({c.stable_id for c in cameras}) == len(cameras)


def test_links_made_to_a_node_are_its_own(cameras, links):
    by_id, by_path = links
    first, *others = korvex.list_devices()
    assert (first.by_id, first.by_path) == (by_id, by_path)
    assert [(o.by_id, o.by_path) for o in others] == [(None, None)] * len(others)


@pytest.mark.parametrize("kind", ["unique_id", "by_id", "by_path", "stable_id"])
def test_each_kind_of_text_opens_the_camera_and_it_streams(cameras, links, kind):
    text = getattr(korvex.list_devices()[0], kind)
    dev = korvex.open(text)
    assert dev.info.unique_id == cameras[0].unique_id
    with dev:
        dev.start(640, 480, 25, korvex.Format.YUY2)
        assert dev.is_running


def test_an_unknown_text_names_itself(cameras):
    with pytest.raises(ValueError, match="No camera matches '/dev/video99'"):
        korvex.open("/dev/video99")


@pytest.mark.unplugs
def test_stable_ids_survive_an_unbind_and_bind(cameras):
    before = {c.stable_id: c.bus_info for c in cameras}
    backends.vivid_write("unbind")
    try:
        assert korvex.list_devices() == []
    finally:
        backends.vivid_bind_and_wait()
    after = {c.stable_id: c.bus_info for c in korvex.list_devices()}
    assert after == before
    for stable_id in before:
        assert korvex.open(stable_id).info.stable_id == stable_id
