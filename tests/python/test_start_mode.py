"""Starting a listed mode exactly (Device.start_mode), what it refuses, and the warning of a start
that does nothing because the device runs in another mode."""

import errno
import warnings

import pytest

import korvex

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")

# Sizes and intervals as a camera states them, 12.5 fps (2/25) among them.
TABLE = [("YUYV", 640, 480, [(1, 30), (2, 25)]), ("YUYV", 320, 240, [(1, 15)]),
         ("NV12", 1280, 720, [(2, 25), (1, 5)])]


def camera(fake, name="video0", table=TABLE):
    fake.add_node(name)
    fake.clear_tables(name)
    fake.set_formats(name, list(dict.fromkeys(fourcc for fourcc, *_ in table)))
    for fourcc, w, h, intervals in table:
        fake.add_size(name, fourcc, w, h)
        for num, den in intervals:
            fake.add_interval(name, fourcc, w, h, num, den)
    return korvex.open(fake.info(name))


def test_every_listed_mode_is_granted_as_asked(fake):
    dev = camera(fake)
    modes = dev.modes()
    assert len(modes) == 5
    for mode in modes:
        dev.start_mode(mode)
        try:
            assert dev.mode == mode, (mode, dev.mode)
            # Asked of the driver as its own fraction, not as a whole number of frames per second.
            asked = (fake.state("video0", "last_parm_num"), fake.state("video0", "last_parm_den"))
            assert asked == mode.interval
        finally:
            dev.close()
    assert [m.fps for m in modes if m.interval == (2, 25)] == [12.5, 12.5]


@pytest.mark.parametrize("bad, error, text", [
    (None, TypeError, "start_mode() takes a korvex.Mode as Device.modes() lists them, not NoneType"),
    ((640, 480, 30), TypeError, "not tuple"),
    ("640x480", TypeError, "not str"),
])
def test_anything_but_a_mode_is_a_type_error(fake, bad, error, text):
    dev = camera(fake)
    with pytest.raises(error) as caught:
        dev.start_mode(bad)
    assert text in str(caught.value)
    assert not dev.is_running


def test_a_mode_the_camera_does_not_list_is_a_value_error_naming_it(fake):
    dev = camera(fake)
    other = camera(fake, "video1", [("YUYV", 800, 600, [(1, 20)])]).modes()[0]
    with pytest.raises(ValueError) as caught:
        dev.start_mode(other)
    assert str(caught.value) == ("Mode(800x600 YUY2 20 fps, interval 1/20) is not a mode "
                                 "/dev/video0 offers (Device.modes() lists them)")
    assert not dev.is_running


def test_a_mode_the_driver_does_not_grant_raises_and_leaves_the_device_stopped(fake):
    dev = camera(fake)
    mode = next(m for m in dev.modes() if m.interval == (2, 25))
    # The driver refuses the rate: the stream keeps the one in force.
    fake.fail("video0", "s_parm", 1, errno.EINVAL)
    with pytest.raises(RuntimeError) as caught:
        dev.start_mode(mode)
    text = str(caught.value)
    assert text.startswith("The driver did not grant Mode(640x480 YUY2 12.5 fps, interval 2/25): "
                           "it gave Mode(640x480 YUY2 "), text
    assert "12.5" not in text.partition("it gave")[2]
    assert not dev.is_running


def test_an_mjpeg_mode_streams_decoded_or_raises_as_start_does(fake):
    dev = camera(fake, table=[("MJPG", 640, 480, [(1, 30)])])
    (mode,) = dev.modes()
    with pytest.raises(RuntimeError) as caught:
        dev.start_mode(mode)
    assert str(caught.value) == "MJPEG is not supported on Linux. Use NV12 or YUY2."
    assert "output_format=korvex.Format.RGB" in caught.value.__notes__[0]
    dev.start_mode(mode, output_format=F.RGB)
    assert dev.mode == mode
    dev.stop()


def test_failures_of_the_start_itself_raise_as_start_does(fake):
    dev = camera(fake)
    fake.fail("video0", "s_fmt", 1, errno.EBUSY)
    with pytest.raises(korvex.DeviceError) as caught:
        dev.start_mode(dev.modes()[0])
    assert str(caught.value) == "Failed to set format"
    assert caught.value.__notes__[0].startswith("another program is using the camera")


@pytest.mark.parametrize("again, warns", [
    (lambda dev, m: dev.start_mode(m[0]), False),
    (lambda dev, m: dev.start(640, 480, 30, F.YUY2), False),
    (lambda dev, m: dev.start_mode(m[1]), True),
    (lambda dev, m: dev.start(320, 240, 15, F.YUY2), True),
    (lambda dev, m: dev.start(640, 480, 30, F.NV12), True),
    (lambda dev, m: dev.start(640, 480, 12, F.YUY2), True),
])
def test_a_start_on_a_running_device_does_nothing_and_warns_when_the_mode_differs(fake, again, warns):
    dev = camera(fake)
    modes = dev.modes()
    dev.start_mode(modes[0])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        again(dev, modes)
    assert dev.mode == modes[0]
    texts = [str(w.message) for w in seen if issubclass(w.category, RuntimeWarning)]
    if warns:
        assert len(texts) == 1, texts
        assert texts[0].endswith("does nothing while the device runs: the mode in force is "
                                 "Mode(640x480 YUY2 30 fps, interval 1/30); call stop() first to "
                                 "start another")
        assert seen[0].filename == __file__  # pointed at the caller's line
    else:
        assert texts == []
    dev.stop()


def test_close_is_stop(fake):
    dev = camera(fake)
    dev.start(640, 480, 30, F.YUY2)
    before = fake.state("video0", "open_fds")
    dev.close()
    assert not dev.is_running and dev.mode is None
    assert fake.state("video0", "open_fds") < before
    dev.close()  # as stop: nothing to do
    dev.start(640, 480, 30, F.YUY2)
    assert dev.is_running
    dev.close()
