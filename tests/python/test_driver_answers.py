"""What start makes of the driver's answers: failures with the kernel's errno as DeviceError, formats
and field orders that differ from the ones asked, padded rows, and a capture thread that cannot
be started."""

import errno
import os
import threading
import traceback

import pytest

import fake_v4l2
import korvex

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")


def test_device_error_is_a_runtime_error_with_errno_and_strerror():
    assert issubclass(korvex.DeviceError, RuntimeError)
    assert korvex.DeviceError.__module__ == "korvex"
    assert korvex.DeviceError.__doc__
    plain = korvex.DeviceError("raised by hand")
    assert (plain.errno, plain.strerror, str(plain)) == (None, None, "raised by hand")


@pytest.mark.parametrize("call, error, message", [
    ("open", errno.EBUSY, "Failed to open device: /dev/video0"),
    ("open", errno.EACCES, "Failed to open device: /dev/video0"),
    ("open", errno.ENODEV, "Failed to open device: /dev/video0"),
    ("s_fmt", errno.EBUSY, "Failed to set format"),
    ("reqbufs", errno.EBUSY, "Failed to request buffers"),
    ("querybuf", errno.EINVAL, "Failed to query buffer"),
    ("mmap", errno.ENOMEM, "Failed to mmap buffer"),
    ("qbuf", errno.EIO, "Failed to queue buffer"),
    ("streamon", errno.ENODEV, "Failed to start stream"),
])
def test_a_failed_step_raises_device_error_with_the_same_message(fake, call, error, message):
    dev = korvex.open(fake.camera())
    fake.fail("video0", call, nth=1, error=error)
    with pytest.raises(korvex.DeviceError) as caught:
        dev.start(640, 480, 30, F.YUY2)
    exc = caught.value
    assert str(exc) == message and exc.args == (message,)
    assert (exc.errno, exc.strerror) == (error, os.strerror(error))
    errno_text = f"[Errno {error}] {os.strerror(error)}"
    # Led by the cause in plain words where there is one; the kernel's words always.
    note = {errno.EBUSY: f"another program is using the camera ({errno_text})",
            errno.EACCES: f"{errno_text}: /dev/video0 is not open to this user: ask whoever "
                          "administers the machine for access (cameras usually belong to group "
                          "'video')"}.get(error, errno_text)
    assert exc.__notes__ == [note]
    # The traceback tells the cause.
    shown = "".join(traceback.format_exception(exc))
    assert f"korvex.DeviceError: {message}\n{note}\n" in shown
    assert not dev.is_running
    dev.start(640, 480, 30, F.YUY2)
    assert dev.is_running
    dev.stop()


def test_a_camera_held_by_another_program_says_busy(fake):
    info = fake.camera()
    holder = korvex.open(info)
    holder.start(640, 480, 30, F.YUY2)
    other = korvex.open(info)
    with pytest.raises(korvex.DeviceError) as caught:
        other.start(640, 480, 30, F.YUY2)
    assert str(caught.value) == "Failed to set format"
    assert caught.value.errno == errno.EBUSY
    assert caught.value.__notes__ == [
        "another program is using the camera ([Errno 16] Device or resource busy)"]
    holder.stop()


@pytest.mark.parametrize("offered, field, asked", [
    (["YUYV"], fake_v4l2.FIELD_NONE, F.NV12),  # another format granted, as drivers do
    (["NV12"], fake_v4l2.FIELD_NONE, F.YUY2),
    (["YUYV"], fake_v4l2.FIELD_ALTERNATE, F.YUY2),  # vivid's HDMI input at 1080i
    (["NV12"], fake_v4l2.FIELD_INTERLACED, F.NV12),
])
def test_a_granted_format_or_field_order_other_than_asked_is_refused(fake, offered, field, asked):
    dev = korvex.open(fake.camera())
    fake.set_formats("video0", offered)
    fake.set_field("video0", field)
    with pytest.raises(RuntimeError, match="^Failed to set format$") as caught:
        dev.start(640, 480, 30, asked)
    assert type(caught.value) is RuntimeError, "the driver failed nothing: no errno to tell"
    assert not dev.is_running
    assert fake.calls("video0", "reqbufs") == 0
    assert fake.stats("video0")["open_fds"] == 0


@pytest.mark.parametrize("fmt, width, height, pad", [
    (F.YUY2, 640, 480, 64), (F.NV12, 640, 480, 64), (F.NV12, 320, 181, 7)])
def test_padded_rows_give_the_same_arrays_as_packed_ones(fake, fmt, width, height, pad):
    fake.camera()
    fake.set_row_padding("video0", pad)
    dev = korvex.open(fake.info())
    dev.start(width, height, 30, fmt)
    frame = fake.next_frame(dev)
    seq, wrong = fake.pattern_of(frame)
    assert wrong is None, f"pixels sheared from offset {wrong}"
    assert seq == 0
    if fmt == F.NV12:
        y, uv = frame.to_nv12()
        assert (y.shape, y.strides, uv.shape, uv.strides) == (
            (height, width), (width, 1), (height // 2, width), (width, 1))
    else:
        assert frame.to_yuy2().strides == (width * 2, 2, 1)
    dev.stop()


def test_a_capture_thread_that_cannot_start_leaves_the_device_stopped(fake):
    dev = korvex.open(fake.camera())
    threads = threading.active_count()
    tasks = len(os.listdir("/proc/self/task"))
    fake.fail_thread_start(1, errno.EAGAIN)
    with pytest.raises(korvex.DeviceError) as caught:
        dev.start(640, 480, 30, F.YUY2)
    assert str(caught.value) == "Failed to start capture thread"
    assert caught.value.errno == errno.EAGAIN
    assert not dev.is_running
    assert dev.get_frame() is None
    assert len(os.listdir("/proc/self/task")) == tasks and threading.active_count() == threads
    assert fake.leftovers() == dict.fromkeys(fake.leftovers(), 0)
    assert fake.stats("video0")["streaming"] == 0
    dev.start(640, 480, 30, F.YUY2)
    assert fake.next_frame(dev) is not None
    dev.stop()
