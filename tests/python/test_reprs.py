"""How a device and a frame print: the device's node, name, running state and, while it runs, its
mode; the frame's size, format, sequence number and timestamp, each the value its attribute
gives."""

import pytest

import korvex


def test_a_device_shows_its_node_name_whether_it_runs_and_its_mode(fake):
    dev = korvex.open(fake.camera(card="Fake Camera"))
    assert repr(dev) == "Device(node='/dev/video0', name='Fake Camera', running=False)"
    dev.start(640, 480, 25, korvex.Format.YUY2)
    assert repr(dev) == ("Device(node='/dev/video0', name='Fake Camera', running=True, "
                         "mode=Mode(640x480 YUY2 25 fps, interval 1/25))")
    assert repr(dev).endswith(f"mode={dev.mode!r})")
    dev.stop()
    assert str(dev) == "Device(node='/dev/video0', name='Fake Camera', running=False)"


def test_a_dead_stream_shows_why_until_the_next_start(fake):
    dev = fake.stream(rate=100)
    assert dev.wait_frame(10) is not None
    fake.stream_error("video0")
    with pytest.raises(RuntimeError):
        while dev.wait_frame(10) is not None:  # a frame still waiting is handed out first
            pass
    assert repr(dev).endswith(f", error={dev.error!r})") and "running=True, mode=" in repr(dev)
    dev.stop()
    assert repr(dev) == (f"Device(node='/dev/video0', name={dev.info.name!r}, running=False, "
                         f"error={dev.error!r})")
    dev.start(640, 480, 30, korvex.Format.YUY2)
    assert "error=" not in repr(dev)


@pytest.mark.parametrize("card, shown", [
    ("Cam's \"front\"", "name='Cam\\'s \"front\"'"),  # quoted as Python quotes a str
    ("Kamera f\xfcr Flur", "name='Kamera f\xfcr Flur'"),
])
def test_a_device_name_is_quoted_as_a_python_string(fake, card, shown):
    dev = korvex.open(fake.camera(card=card))
    assert repr(dev) == f"Device(node='/dev/video0', {shown}, running=False)"


def test_a_device_name_that_is_not_utf8_is_shown_escaped(fake):
    dev = korvex.open(fake.camera(card=b"Bad \xff name"))
    assert repr(dev) == "Device(node='/dev/video0', name='Bad \\udcff name', running=False)"
    with pytest.raises(UnicodeDecodeError):  # where the name itself is asked for
        dev.info.name


@pytest.mark.parametrize("fmt, size", [(korvex.Format.YUY2, (640, 480)),
                                       (korvex.Format.NV12, (320, 180))])
def test_a_frame_shows_its_size_format_and_timestamp(fake, fmt, size):
    dev = fake.stream(width=size[0], height=size[1], fmt=fmt)
    frame = fake.next_frame(dev)
    assert repr(frame) == (f"Frame({frame.width}x{frame.height} {fmt.name}, "
                           f"sequence={frame.sequence}, timestamp={frame.timestamp})")
    assert (frame.width, frame.height) == size and frame.timestamp > 0
    later = fake.next_frame(dev)
    assert f"sequence={later.sequence}," in repr(later) and later.sequence == frame.sequence + 1
