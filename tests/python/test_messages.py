"""Errors that name their cause, as a new user meets them: the MJPEG refusal of start's default
with how to stream MJPEG and raw frames, a node this user may not open (open, list_devices'
PermissionWarning), an index out of range with the number of cameras, a camera another program
holds, and a control class named by the driver. The CLI's side is in test_cli.py."""

import errno

import pytest

import korvex

F = korvex.Format

NO_ACCESS = ("/dev/video0 is not open to this user: ask whoever administers the machine for "
             "access (cameras usually belong to group 'video')")


def test_start_without_a_capture_format_says_how_to_stream_mjpeg_and_raw_frames(fake):
    dev = korvex.open(fake.camera())
    with pytest.raises(RuntimeError) as caught:
        dev.start(1280, 720, 30)
    exc = caught.value
    assert type(exc) is RuntimeError
    assert str(exc) == "MJPEG is not supported on Linux. Use NV12 or YUY2."
    (note,) = exc.__notes__
    assert "start(width, height, fps, korvex.Format.MJPEG, output_format=korvex.Format.RGB)" in note
    assert "capture_format=korvex.Format.YUY2 or korvex.Format.NV12" in note
    # Each piece of advice works as given.
    dev.start(1280, 720, 30, capture_format=korvex.Format.YUY2)
    assert dev.is_running
    dev.stop()


@pytest.mark.parametrize("cameras, refused, note", [
    (0, 0, "No camera is present"),
    (1, 0, "1 camera is present: index 0"),
    (3, 0, "3 cameras are present: indexes 0 to 2"),
    (1, 1, f"1 camera is present: index 0; passed over /dev/video1 (Permission denied): "
           f"{NO_ACCESS.replace('video0', 'video1')}"),
])
def test_an_index_out_of_range_says_how_many_cameras_there_are(fake, cameras, refused, note):
    for i in range(cameras + refused):
        fake.add_node(f"video{i}")
    for i in range(cameras, cameras + refused):
        fake.fail(f"video{i}", "open", 0, errno.EACCES)
    with pytest.raises(RuntimeError) as caught:
        korvex.open(cameras + refused + 2)
    assert str(caught.value) == "Device index out of range"
    assert caught.value.__notes__ == [note]


@pytest.mark.parametrize("error", [errno.EACCES, errno.EPERM])
def test_opening_a_node_this_user_may_not_open_names_the_cause(fake, error):
    fake.add_node("video0")
    fake.fail("video0", "open", 0, error)
    with pytest.raises(korvex.DeviceError) as caught:
        korvex.open("/dev/video0")
    exc = caught.value
    assert str(exc) == "Failed to open device: /dev/video0"
    assert (exc.errno, exc.strerror) == (error, __import__("os").strerror(error))
    assert exc.__notes__ == [f"[Errno {error}] {exc.strerror}: {NO_ACCESS}"]
    # A node that is not there, or opens but is no camera, still matches nothing.
    with pytest.raises(ValueError, match="No camera matches '/dev/video7'"):
        korvex.open("/dev/video7")


def test_a_descriptor_of_a_node_refused_later_says_so_at_start(fake):
    info = fake.camera()
    dev = korvex.open(info)
    fake.fail("video0", "open", 0, errno.EACCES)
    with pytest.raises(korvex.DeviceError) as caught:
        dev.start(640, 480, 30, F.YUY2)
    assert caught.value.__notes__ == [f"[Errno 13] Permission denied: {NO_ACCESS}"]


def test_list_devices_warns_once_per_node_of_what_it_passed_over(run_python):
    # In a process of its own: the warnings are once per node and process.
    done = run_python("""
        import errno, warnings
        import korvex
        assert issubclass(korvex.PermissionWarning, UserWarning) and korvex.PermissionWarning.__doc__
        for name in ("video0", "video1", "video2"):
            FAKE.add_node(name)
        FAKE.fail("video1", "open", 0, errno.EACCES)
        FAKE.fail("video2", "open", 0, errno.EIO)  # no permission matter: passed over in silence
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            first = korvex.list_devices()
            second = korvex.list_devices()
            FAKE.fail("video0", "open", 0, errno.EPERM)
            third = korvex.list_devices()
        print([d.unique_id for d in first], [d.unique_id for d in second], third)
        for w in seen:
            print(w.category.__name__, w.filename == "<string>", w.message)
        # A filter that makes warnings errors makes this one an error too.
        FAKE.add_node("video3")
        FAKE.fail("video3", "open", 0, errno.EACCES)
        warnings.simplefilter("error", korvex.PermissionWarning)
        try:
            korvex.list_devices()
        except korvex.PermissionWarning as e:
            print("raised", e)
        """)
    assert done.returncode == 0, done.stderr
    hint = NO_ACCESS.replace("video0", "video1")
    assert done.stdout.splitlines() == [
        "['/dev/video0'] ['/dev/video0'] []",
        f"PermissionWarning True list_devices() passed over /dev/video1 (Permission denied), "
        f"which may be a camera: {hint}",
        f"PermissionWarning True list_devices() passed over /dev/video0 (Operation not "
        f"permitted), which may be a camera: {NO_ACCESS}",
        f"raised list_devices() passed over /dev/video3 (Permission denied), which may be a "
        f"camera: {NO_ACCESS.replace('video0', 'video3')}",
    ]


def test_a_camera_held_by_another_device_leads_with_the_cause(fake):
    info = fake.camera()
    holder = korvex.open(info)
    holder.start(640, 480, 30, F.YUY2)
    other = korvex.open(info)
    with pytest.raises(korvex.DeviceError) as caught:
        other.start(640, 480, 30, F.YUY2)
    assert caught.value.__notes__[0].startswith("another program is using the camera")
    holder.stop()
    other.start(640, 480, 30, F.YUY2)
    other.stop()


def test_controls_carry_the_drivers_class_name(fake):
    fake.add_node("video0")
    fake.add_camera_controls("video0")
    # A driver's own class, named as it likes (vivid has "Vivid Controls").
    fake.add_control("video0", 0x00F00001, "ctrl_class", "Vivid Controls")
    fake.add_control("video0", 0x00F00002, "integer", "Own Thing", maximum=3)
    fake.add_control("video0", 0x00F10002, "integer", "Classless", maximum=3)
    controls = korvex.open(fake.info()).controls()
    names = {c.name: c.class_name for c in controls}
    assert names["brightness"] == "User Controls"
    assert names["own_thing"] == "Vivid Controls"
    assert names["classless"] is None
    assert {c.class_name for c in controls if c.id & 0x0FFF0000 == 0x009A0000} == {"Camera Controls"}
    from korvex.cli import controls as cli_controls

    lines = cli_controls.listing_lines(controls)
    assert "Vivid Controls" in lines and "Controls of class 0x00f10000" in lines
