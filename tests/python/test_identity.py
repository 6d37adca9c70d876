"""A camera's identity on DeviceInfo (driver, bus, USB ids, serial, udev links, stable id) and
opening a camera by the text that names it, against the fake's sysfs and /dev/v4l folders laid
out as the kernel and udev lay them out."""

import os
import pathlib

import pytest

import korvex

IDENTITY = ["driver", "bus_info", "vendor_id", "product_id", "serial", "by_id", "by_path",
            "stable_id"]


def usb_device_dir(fake, port):
    """The fake's sysfs folder of the USB device in that port (set_usb made it)."""
    sys_root = pathlib.Path(fake.sysfs_dir).parents[1]
    return sys_root / "devices/pci0000:00/0000:00:14.0/usb1" / f"1-{port}"


def by_node(name="video0"):
    [info] = [d for d in korvex.list_devices() if d.unique_id == "/dev/" + name]
    return info


def test_a_platform_camera_has_driver_and_bus_but_no_usb_identity(fake):
    fake.camera()
    info = by_node()
    assert (info.driver, info.bus_info) == ("fake_v4l2", "platform:fake-video0")
    assert [info.vendor_id, info.product_id, info.serial, info.by_id, info.by_path] == [None] * 5
    assert info.stable_id == "fake_v4l2:platform:fake-video0"
    # The original members are untouched.
    assert (info.name, info.unique_id, info.index) == ("Fake Camera", "/dev/video0", 0)
    assert repr(info) == "DeviceInfo(name='Fake Camera', index=0)"


def test_a_usb_camera_shows_what_sysfs_and_udev_say(fake):
    fake.camera()
    fake.set_usb("video0", 0x046D, 0x0825, "ABC123", port="1.2", interface=0)
    info = by_node()
    assert (info.driver, info.bus_info) == ("uvcvideo", "usb-0000:00:14.0-1.2")
    assert (info.vendor_id, info.product_id, info.serial) == (0x046D, 0x0825, "ABC123")
    assert info.by_id == "/dev/v4l/by-id/usb-Fake_Camera_ABC123-video-index0"
    assert info.by_path == "/dev/v4l/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-video-index0"
    assert info.stable_id == "usb:046d:0825:serial=ABC123:if=00:index=0"


def test_identity_properties_are_read_only_and_documented(fake):
    fake.camera()
    info = by_node()
    for name in IDENTITY:
        prop = vars(korvex.DeviceInfo)[name]
        assert isinstance(prop, property) and prop.fset is None
        assert prop.__doc__, name
        with pytest.raises(AttributeError):
            setattr(info, name, None)


def test_stable_id_with_a_serial_follows_the_camera_to_another_port(fake):
    fake.camera()
    fake.set_usb("video0", 0x1234, 0x5678, "SN1", port="1")
    before = by_node().stable_id
    fake.unplug("video0")
    fake.set_usb("video0", 0x1234, 0x5678, "SN1", port="3.1")
    fake.replug("video0")
    after = by_node()
    assert after.bus_info == "usb-0000:00:14.0-3.1"
    assert after.stable_id == before


def test_stable_id_without_a_serial_holds_in_the_same_port_and_tells_ports_apart(fake):
    fake.camera("video0")
    fake.camera("video1")
    fake.set_usb("video0", 0x1234, 0x5678, None, port="1")
    fake.set_usb("video1", 0x1234, 0x5678, None, port="2")
    first, second = by_node("video0").stable_id, by_node("video1").stable_id
    assert first == "usb:1234:5678:port=0000:00:14.0-1:if=00:index=0"
    assert second != first
    fake.unplug("video0")
    fake.replug("video0")
    assert by_node("video0").stable_id == first


def test_identical_cameras_sharing_a_serial_are_told_apart_by_port(fake):
    # Cheap cameras often carry the same serial number.
    fake.camera("video0")
    fake.camera("video1")
    fake.set_usb("video0", 0x1234, 0x5678, "0001", port="1")
    fake.set_usb("video1", 0x1234, 0x5678, "0001", port="2")
    ids = {by_node("video0").stable_id, by_node("video1").stable_id}
    assert ids == {"usb:1234:5678:port=0000:00:14.0-1:if=00:index=0",
                   "usb:1234:5678:port=0000:00:14.0-2:if=00:index=0"}


@pytest.mark.parametrize("attribute, text, expect", [
    ("idVendor", b"zzzz\n", {"vendor_id": None, "product_id": None, "serial": None}),
    ("idVendor", b"12345\n", {"vendor_id": None}),
    ("idVendor", b"", {"vendor_id": None}),
    ("serial", b"x" * 600 + b"\n", {"serial": None, "vendor_id": 0x1234}),
    ("serial", b"a\tb\x01c\xc3\xa9\n", {"serial": "a_b_c__"}),
    ("serial", b"\n", {"serial": None}),
])
def test_malformed_sysfs_attributes_are_refused_not_trusted(fake, attribute, text, expect):
    fake.camera()
    fake.set_usb("video0", 0x1234, 0x5678, "SN", port="1")
    (usb_device_dir(fake, "1") / attribute).write_bytes(text)
    info = by_node()
    for name, value in expect.items():
        assert getattr(info, name) == value, name
    assert info.stable_id  # always something to open it by


def test_a_node_off_a_non_usb_parent_has_no_usb_ids(fake):
    fake.camera()
    fake.set_usb("video0", 0x1234, 0x5678, "SN", port="1")
    # A parent without bInterfaceNumber is no USB interface, whatever lies beside it.
    (usb_device_dir(fake, "1") / "1-1:1.0" / "bInterfaceNumber").unlink()
    info = by_node()
    assert (info.vendor_id, info.product_id, info.serial) == (None, None, None)
    assert info.stable_id == "uvcvideo:usb-0000:00:14.0-1:index=0"


def test_links_to_other_nodes_or_nowhere_are_not_the_nodes_links(fake):
    fake.camera("video0")
    fake.camera("video1")
    by_id = pathlib.Path(fake.dev_dir) / "v4l" / "by-id"
    by_id.mkdir(parents=True)
    os.symlink("../../video1", by_id / "usb-other-video-index0")
    os.symlink("../../video7", by_id / "usb-gone-video-index0")
    os.symlink("/dev/video0", by_id / "usb-absolute-video-index0")
    assert by_node("video0").by_id == "/dev/v4l/by-id/usb-absolute-video-index0"
    assert by_node("video1").by_id == "/dev/v4l/by-id/usb-other-video-index0"
    assert by_node("video0").by_path is None


class TestOpenByText:
    @pytest.fixture
    def cameras(self, fake):
        fake.camera("video0")
        fake.camera("video1")
        fake.set_usb("video1", 0x046D, 0x0825, "ABC123", port="2")
        return by_node("video1")

    @pytest.mark.parametrize("kind", ["unique_id", "by_id", "by_path", "stable_id"])
    def test_each_kind_of_text_opens_that_camera(self, fake, cameras, no_leaks, kind):
        text = getattr(cameras, kind)
        dev = korvex.open(text)
        assert dev.info.unique_id == "/dev/video1"
        assert dev.info.stable_id == cameras.stable_id
        dev.start(64, 48, 30, korvex.Format.YUY2)
        assert fake.state("video1", "streaming") == 1
        dev.stop()

    def test_a_path_spelled_differently_still_matches(self, cameras):
        assert korvex.open("/dev//video1").info.unique_id == "/dev/video1"
        assert korvex.open("/dev/v4l/by-id/../by-id/usb-Fake_Camera_ABC123-video-index0"
                           ).info.unique_id == "/dev/video1"

    def test_callbacks_are_taken_as_with_the_other_overloads(self, fake, cameras):
        seen = []
        dev = korvex.open("/dev/video1", on_disconnected=lambda: seen.append(1))
        dev.start(64, 48, 30, korvex.Format.YUY2)
        fake.unplug("video1")
        from conftest import wait_until
        # Once seen missing on a loaded host and never again: what the device and the fake knew
        # then is in the message. Without its two folders watched (a host out of inotify
        # instances) the device hears of no unplug.
        assert wait_until(lambda: seen), (
            "the callback given with the text was not called; "
            f"watches {fake.state(None, 'watches')}, running {dev.is_running}, "
            f"error {dev.error!r}; the fake's log ends:\n" + "\n".join(fake.log().splitlines()[-20:]))
        dev.stop()

    @pytest.mark.parametrize("text", ["/dev/video9", "usb:0000:0000:serial=x", "", "café",
                                      "/dev/v4l/by-id/nothing"])
    def test_an_unknown_text_raises_naming_it_and_leaves_nothing_open(self, fake, cameras,
                                                                      no_leaks, text):
        with pytest.raises(ValueError, match="No camera matches '" + text.replace("é", "_")):
            korvex.open(text)

    def test_a_camera_unplugged_since_the_scan_is_not_found(self, fake, cameras):
        text = cameras.stable_id
        fake.unplug("video1")
        with pytest.raises(ValueError, match="No camera matches"):
            korvex.open(text)

    def test_a_numeric_string_is_still_an_index(self, cameras):
        # The index overload comes first and converts "1" as int() does.
        assert korvex.open("1").info.index == 1
