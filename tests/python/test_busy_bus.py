"""STREAMON's ENOSPC on a USB bus that other cameras fill: the DeviceError keeps its message and
errno and carries a second note built from what the fake's sysfs shows (fixture descriptors of
two or three cameras); sysfs that is cut short or inconsistent gives no note at all."""

import errno
import os

import pytest

import korvex

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")

MESSAGE = "Failed to start stream"
ERRNO_NOTE = f"[Errno {errno.ENOSPC}] {os.strerror(errno.ENOSPC)}"


def descriptors(packets):
    """A sysfs `descriptors` file of a UVC camera whose streaming interface 1 has one alternate
    setting per wMaxPacketSize field (setting 0 has no endpoint)."""
    def interface(number, alternate, endpoints, subclass):
        return bytes([9, 4, number, alternate, endpoints, 0x0E, subclass, 0, 0])

    body = interface(0, 0, 1, 0x01) + bytes([7, 5, 0x83, 0x03, 16, 0, 6])
    body += interface(1, 0, 0, 0x02)
    for alt, packet in enumerate(packets, start=1):
        body += interface(1, alt, 1, 0x02) + bytes([7, 5, 0x81, 0x05, packet & 0xFF, packet >> 8, 1])
    total = 9 + len(body)
    config = bytes([9, 2, total & 0xFF, total >> 8, 2, 1, 0, 0x80, 250]) + body
    device = bytes([18, 1, 0, 2, 0xEF, 2, 1, 64, 0x6D, 0x04, 0x25, 0x08, 0x10, 0, 1, 2, 3, 1])
    return device + config


# 128, 512, 1024, 2 x 1024 and 3 x 1024 bytes per microframe.
PACKETS = [0x0080, 0x0200, 0x0400, 0x0C00, 0x1400]


def usb_camera(fake, name, port, product, *, alternate=0, raw=None, speed="480"):
    """A USB camera on bus 1 whose sysfs shows `product`, its speed, its descriptors and the
    setting its streaming interface is in."""
    fake.add_node(name)
    fake.set_fmt_mode(name, 1)
    fake.set_formats(name, ["YUYV", "MJPG"])
    fake.set_usb(name, 0x046D, 0x0825, None, port=port)
    intf = os.path.realpath(os.path.join(fake.sysfs_dir, name, "device"))
    dev = os.path.dirname(intf)

    def put(path, data):
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    put(os.path.join(dev, "busnum"), "1\n")
    put(os.path.join(dev, "speed"), speed + "\n")
    put(os.path.join(dev, "bConfigurationValue"), "1\n")
    put(os.path.join(dev, "product"), product + "\n")
    put(os.path.join(dev, "descriptors"), descriptors(PACKETS) if raw is None else raw)
    streaming = os.path.join(dev, os.path.basename(dev) + ":1.1")
    os.makedirs(streaming, exist_ok=True)
    for attr, value in (("bInterfaceClass", "0e"), ("bInterfaceSubClass", "02"),
                        ("bInterfaceNumber", "01"), ("bAlternateSetting", f"{alternate:>2}")):
        put(os.path.join(streaming, attr), value + "\n")
    for attr, value in (("bInterfaceClass", "0e"), ("bInterfaceSubClass", "01")):
        put(os.path.join(intf, attr), value + "\n")
    return dev


def refused_start(fake, name="video0", fmt=F.YUY2, size=(640, 480), fps=30):
    info = fake.info(name)
    dev = korvex.open(info)
    fake.fail(name, "streamon", nth=1, error=errno.ENOSPC)
    with pytest.raises(korvex.DeviceError) as caught:
        dev.start(*size, fps, fmt)
    exc = caught.value
    # The message and errno are the step's, whatever the note says.
    assert (str(exc), exc.errno) == (MESSAGE, errno.ENOSPC)
    assert exc.__notes__[0] == ERRNO_NOTE
    assert not dev.is_running
    return exc.__notes__[1:]


def test_the_note_names_the_cameras_holding_the_bus_and_what_would_fit(fake):
    usb_camera(fake, "video0", "1", "Asked Camera")
    fake.clear_tables("video0")
    fake.add_size("video0", "MJPG", 1280, 720)
    fake.add_interval("video0", "MJPG", 1280, 720, 1, 30)
    fake.add_size("video0", "YUYV", 640, 480)
    fake.add_interval("video0", "YUYV", 640, 480, 1, 30)  # 2304: more than is left
    usb_camera(fake, "video2", "2", "Front Camera", alternate=5)   # 3 x 1024
    usb_camera(fake, "video4", "3", "Rear Camera", alternate=3)    # 1024
    notes = refused_start(fake)
    assert len(notes) == 1
    note = notes[0]
    assert note.startswith("USB bus 1 on controller 0000:00:14.0, this camera at 480 Mbit/s "
                           "(6000 bytes per microframe for isochronous streams in all). ")
    assert ("Streaming on it: 'Front Camera' (1-2, video2): interface 1 alternate setting 5 "
            "(endpoint 0x81, 1024 x 3 bytes), 3072 bytes per microframe; 'Rear Camera' (1-3, "
            "video4): interface 1 alternate setting 3 (endpoint 0x81, 1024 x 1 bytes), 1024 "
            "bytes per microframe.") in note
    # 640 x 480 x 2 bytes x 30 fps / 8000 microframes; 6000 - 3072 - 1024 are left.
    assert ("640x480 YUY2 at 30 fps needs about 2304 bytes per microframe (this camera's largest "
            "alternate setting reserves 3072); 1904 are left.") in note
    assert note.endswith("What would fit: MJPEG, a port on another USB controller "
                         "(`python -m korvex list` shows each camera's).")


def test_smaller_modes_that_fit_are_offered(fake):
    usb_camera(fake, "video0", "1", "Asked Camera")
    usb_camera(fake, "video2", "2", "Front Camera", alternate=5)
    fake.set_fmt_mode("video0", 0)
    fake.clear_tables("video0")
    for w, h in ((1280, 720), (640, 480), (320, 240)):
        fake.add_size("video0", "YUYV", w, h)
        fake.add_interval("video0", "YUYV", w, h, 1, 30)
        fake.add_interval("video0", "YUYV", w, h, 1, 15)
    [note] = refused_start(fake, size=(1280, 720))
    # 1280x720 at 30 needs 6912 and at 15 3456; 2928 bytes are left: the three largest modes
    # within them are offered, largest first.
    assert "1280x720 YUY2 at 30 fps needs about 6912 bytes per microframe" in note
    assert "2928 are left." in note
    assert ("What would fit: 640x480 YUY2 at 30 fps (about 2304), 640x480 YUY2 at 15 fps (about "
            "1152), 320x240 YUY2 at 30 fps (about 576), a port on another") in note
    assert "No other camera" not in note


def test_a_bus_without_other_streams_says_so(fake):
    usb_camera(fake, "video0", "1", "Asked Camera")
    usb_camera(fake, "video2", "2", "Idle Camera", alternate=0)
    [note] = refused_start(fake)
    assert "No other camera streams on it." in note and "Idle Camera" not in note


WHOLE = descriptors(PACKETS)


@pytest.mark.parametrize("which, raw, alternate", [
    ("own descriptors cut short", WHOLE[:-2], 0),
    ("other's descriptors cut short", WHOLE[:40], 5),
    ("other's setting not in its descriptors", WHOLE, 9),
    ("other's descriptors with a zero length", WHOLE[:27] + b"\x00" + WHOLE[28:], 5),
], ids=["own-cut", "other-cut", "unknown-setting", "zero-length"])
def test_descriptors_that_cannot_be_trusted_give_no_note(fake, which, raw, alternate):
    own = raw if which.startswith("own") else None
    usb_camera(fake, "video0", "1", "Asked Camera", raw=own)
    other = raw if which.startswith("other") else None
    usb_camera(fake, "video2", "2", "Front Camera", alternate=alternate, raw=other)
    assert refused_start(fake) == []


def test_a_camera_not_on_usb_gets_no_note(fake):
    fake.camera("video0")
    assert refused_start(fake) == []


def test_another_errno_gets_no_note(fake):
    usb_camera(fake, "video0", "1", "Asked Camera")
    usb_camera(fake, "video2", "2", "Front Camera", alternate=5)
    dev = korvex.open(fake.info("video0"))
    fake.fail("video0", "streamon", nth=1, error=errno.EIO)
    with pytest.raises(korvex.DeviceError) as caught:
        dev.start(640, 480, 30, F.YUY2)
    assert caught.value.__notes__ == [f"[Errno {errno.EIO}] {os.strerror(errno.EIO)}"]
