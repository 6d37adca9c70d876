"""Identity of the driver's cameras: what the driver says (v4l2-ctl --info) and sysfs hold, the
USB ids and serial number vm/uvc/gadget-up gives the gadget camera, a stable id that survives an
unplug and replug (vivid: an unbind and bind; uvcvideo: a real USB detach and attach), and opening
a camera by each kind of text.

vivid hangs off a platform device: no USB ids and no serial. The guest has no udev, so the
/dev/v4l links a test needs it makes itself, named as udev names them (drivers.py: link_names).
"""

import os
import pathlib
import re

import pytest

import korvex
from drivers import node_index
from v4l2ctl import v4l2_ctl


def bus_of(path: str) -> str:
    m = re.search(r"^\s*Bus info\s*: (.*)$", v4l2_ctl("-d", path, "--info"), re.M)
    assert m, f"no bus info for {path}"
    return m.group(1)


@pytest.fixture
def cameras(driver, camera):
    found = korvex.list_devices()
    # vivid: the two single-planar capture nodes, then the multi-planar one; uvcvideo: one.
    single, planar = driver.camera_buses
    assert len(found) == len(single) + len(planar), f"{driver.name}'s capture nodes: {found}"
    return found


@pytest.fixture
def links(driver, cameras):
    """udev-style links to the first camera, removed again afterwards."""
    node = os.path.basename(cameras[0].unique_id)
    by_id, by_path = driver.link_names(node)
    made = [pathlib.Path("/dev/v4l/by-id") / by_id, pathlib.Path("/dev/v4l/by-path") / by_path]
    for link in made:
        link.parent.mkdir(parents=True, exist_ok=True)
        if link.is_symlink():
            link.unlink()
        os.symlink(f"../../{node}", link)
    yield [str(p) for p in made]
    for link in made:
        link.unlink()


def test_identity_is_what_the_driver_and_sysfs_say(driver, cameras):
    for info in cameras:
        bus = bus_of(info.unique_id)
        assert (info.driver, info.bus_info) == (driver.name, bus)
        assert (info.vendor_id, info.product_id, info.serial) == (driver.usb_ids or (None,) * 3)
        assert (info.by_id, info.by_path) == (None, None)  # no udev in the guest
        assert info.stable_id == driver.stable_id(bus, node_index(info.unique_id))
    assert len({c.stable_id for c in cameras}) == len(cameras)


def test_links_made_to_a_node_are_its_own(cameras, links):
    by_id, by_path = links
    first, *others = korvex.list_devices()
    assert first.unique_id == cameras[0].unique_id
    assert (first.by_id, first.by_path) == (by_id, by_path)
    assert [(o.by_id, o.by_path) for o in others] == [(None, None)] * len(others)


@pytest.mark.parametrize("kind", ["unique_id", "by_id", "by_path", "stable_id"])
def test_each_kind_of_text_opens_the_camera_and_it_streams(driver, cameras, links, kind):
    [info] = [d for d in korvex.list_devices() if d.unique_id == cameras[0].unique_id]
    assert [info.by_id, info.by_path] == links
    dev = korvex.open(getattr(info, kind))
    assert dev.info.unique_id == cameras[0].unique_id
    with dev:
        dev.start(640, 480, driver.fps, korvex.Format.YUY2)
        assert dev.is_running


def test_an_unknown_text_names_itself(cameras):
    with pytest.raises(ValueError, match="No camera matches '/dev/video99'"):
        korvex.open("/dev/video99")


@pytest.mark.unplugs
def test_stable_ids_survive_an_unplug_and_replug(driver, cameras):
    before = {c.stable_id: c.bus_info for c in cameras}
    driver.unplug()
    try:
        assert korvex.list_devices() == []
        for stable_id in before:
            with pytest.raises(ValueError, match="No camera matches"):
                korvex.open(stable_id)
    finally:
        nodes = driver.plug_in()
    after = {c.stable_id: c for c in korvex.list_devices()}
    assert set(after) == set(before)
    assert nodes["capture"] in [c.unique_id for c in after.values()]
    if driver.replug_keeps_bus:
        assert {s: c.bus_info for s, c in after.items()} == before
    for stable_id, info in after.items():
        opened = korvex.open(stable_id).info
        assert (opened.stable_id, opened.unique_id) == (stable_id, info.unique_id)
