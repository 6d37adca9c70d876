"""Device and Frame as Python sees them: the start call and its argument checks, the context
manager, get_frame's hand-out rule, and what frames and descriptors keep after their device has
stopped or gone. Docstrings and the start signature are pinned in test_contract.py."""

import gc
import sys

import pytest

import korvex
from conftest import image_bytes, wait_until
from fake_v4l2 import fourcc

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")


def test_start_without_capture_format_asks_for_mjpeg_and_opens_nothing(fake):
    info = fake.camera()
    dev = korvex.open(info)
    opens = fake.calls(None, "open")
    with pytest.raises(RuntimeError) as caught:
        dev.start(640, 480, 30)
    assert str(caught.value) == "MJPEG is not supported on Linux. Use NV12 or YUY2."
    assert fake.calls(None, "open") == opens
    assert dev.is_running is False


@pytest.mark.parametrize("args, kwargs, fmt", [
    ((F.YUY2,), {}, F.YUY2),
    ((), {"capture_format": 1}, F.YUY2),
    ((F.YUY2, None), {}, F.YUY2),
    ((), {"capture_format": F.YUY2, "output_format": None}, F.YUY2),
    ((F.YUY2, F.NV12), {}, F.YUY2),  # the output format is not acted on: frames keep the capture format
    ((2,), {}, F.NV12),
    ((F.NV12,), {"output_format": 2}, F.NV12),
])
def test_equivalent_ways_to_start_the_same_stream(fake, args, kwargs, fmt):
    dev = korvex.open(fake.camera())
    dev.start(640, 480, 30, *args, **kwargs)
    try:
        assert dev.is_running is True
        assert fake.state("video0", "pixelformat") == fourcc("YUYV" if fmt is F.YUY2 else "NV12")
        frame = fake.next_frame(dev)
        assert (frame.width, frame.height, frame.format) == (640, 480, fmt)
        assert fake.pattern_of(frame) == (0, None)
    finally:
        dev.stop()


def test_start_takes_every_parameter_by_keyword(fake):
    dev = korvex.open(fake.camera())
    dev.start(width=320, height=240, fps=15, capture_format=F.NV12, output_format=None)
    frame = fake.next_frame(dev)
    assert (frame.width, frame.height, frame.format) == (320, 240, F.NV12)
    assert fake.state("video0", "last_parm_den") == 15
    dev.stop()


@pytest.mark.parametrize("args", [
    (-640, 480, 30, F.NV12),
    (640, -480, 30, F.NV12),
    (640, 480, -1, F.NV12),
    (2**32, 480, 30, F.NV12),
    (640.0, 480, 30, F.NV12),
    (640, 480, 30, len(F)),  # one past the last member
    (640, 480, 30, -1),
    (640, 480, 30, 2.0),
    (640, 480, 30, None),
    (640, 480, 30, "NV12"),
    (640, 480, 30, F.NV12, len(F)),
    (640, 480, 30, F.NV12, 2.0),
    (640, 480),
    (640, 480, 30, F.NV12, None, None),
])
def test_arguments_that_do_not_convert_raise_type_error_before_the_library_is_called(fake, args):
    dev = korvex.open(fake.camera())
    opens = fake.calls(None, "open")
    with pytest.raises(TypeError):
        dev.start(*args)
    assert fake.calls(None, "open") == opens
    assert dev.is_running is False


def test_is_running_is_a_property_that_follows_start_and_stop(fake):
    dev = korvex.open(fake.camera())
    assert dev.is_running is False
    with pytest.raises(TypeError):
        dev.is_running()
    dev.start(640, 480, 30, F.YUY2)
    assert dev.is_running is True
    dev.stop()
    assert dev.is_running is False
    dev.stop()
    assert dev.is_running is False


def test_properties_refuse_assignment_and_deletion(fake):
    dev = fake.stream()
    frame = fake.next_frame(dev)
    for obj, name in [(dev, "info"), (dev, "is_running"), (frame, "width"), (frame, "height"),
                      (frame, "format"), (frame, "timestamp")]:
        before = getattr(obj, name)
        with pytest.raises(AttributeError):
            setattr(obj, name, before)
        with pytest.raises(AttributeError):
            delattr(obj, name)
    assert frame.width == 640 and dev.is_running is True


class TestContextManager:
    def test_enter_returns_the_very_object_open_returned(self, fake):
        dev = korvex.open(fake.camera())
        with dev as target:
            assert target is dev
        assert dev.__enter__() is dev

    def test_leaving_the_block_stops_a_running_device(self, fake):
        dev = korvex.open(fake.camera())
        with dev:
            dev.start(640, 480, 30, F.YUY2)
            assert fake.state("video0", "streaming") == 1
        assert dev.is_running is False
        assert fake.state("video0", "streaming") == 0
        assert fake.state("video0", "open_fds") == 0

    def test_leaving_the_block_does_nothing_to_a_stopped_device(self, fake):
        dev = korvex.open(fake.camera())
        before = [fake.calls("video0", c) for c in ("open", "streamoff", "close")]
        with dev:
            pass
        assert [fake.calls("video0", c) for c in ("open", "streamoff", "close")] == before
        assert dev.is_running is False

    def test_an_exception_in_the_block_propagates_after_the_stop(self, fake):
        dev = korvex.open(fake.camera())
        with pytest.raises(ZeroDivisionError):
            with dev:
                dev.start(640, 480, 30, F.YUY2)
                1 / 0
        assert dev.is_running is False
        assert fake.state("video0", "open_fds") == 0

    def test_the_device_can_be_started_again_after_the_block(self, fake):
        dev = korvex.open(fake.camera())
        with dev:
            dev.start(640, 480, 30, F.YUY2)
        with dev:
            dev.start(320, 240, 30, F.NV12)
            frame = fake.next_frame(dev)
            assert (frame.width, frame.format) == (320, F.NV12)
        assert dev.is_running is False


class TestGetFrame:
    def test_none_on_a_device_that_was_never_started(self, fake):
        dev = korvex.open(fake.camera())
        assert dev.get_frame() is None

    def test_none_while_no_frame_waits(self, fake):
        dev = fake.stream()
        assert dev.get_frame() is None
        fake.next_frame(dev)
        assert dev.get_frame() is None

    def test_each_frame_is_handed_out_once_in_order(self, fake):
        dev = fake.stream(width=64, height=48)
        seqs = []
        for _ in range(20):
            seqs.append(fake.pattern_of(fake.next_frame(dev))[0])
            assert dev.get_frame() is None
        assert seqs == list(range(20))

    def test_a_frame_not_taken_is_replaced_by_the_newer_one(self, fake):
        dev = fake.stream(width=64, height=48)
        assert fake.fill("video0") and fake.fill("video0")
        # Both buffers are back with the driver once the capture thread has dealt with them.
        assert wait_until(lambda: fake.state("video0", "queued") == 4 and
                          fake.state("video0", "done") == 0)
        frame = dev.get_frame()
        assert fake.pattern_of(frame) == (1, None)
        assert dev.get_frame() is None

    def test_none_after_stop_even_when_a_frame_was_waiting(self, fake):
        dev = fake.stream(width=64, height=48)
        assert fake.fill("video0")
        assert wait_until(lambda: fake.state("video0", "queued") == 4 and
                          fake.state("video0", "done") == 0)
        dev.stop()
        assert dev.get_frame() is None

    def test_timestamp_is_the_buffers_capture_time_in_microseconds(self, fake):
        dev = fake.stream(width=64, height=48)
        fake.fill("video0", timestamp=(12, 345))
        frame = wait_until(dev.get_frame)
        assert frame.timestamp == 12 * 1_000_000 + 345


class TestFramesOutliveTheirDevice:
    @pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
    def test_after_stop_and_after_the_device_is_gone(self, fake, fmt):
        dev = fake.stream(width=320, height=240, fmt=fmt)
        fake.fill("video0", timestamp=(3, 4))
        frame = wait_until(dev.get_frame)
        first = (frame.width, frame.height, frame.format, frame.timestamp, image_bytes(frame))
        assert first[:4] == (320, 240, fmt, 3_000_004)

        dev.stop()
        assert fake.state("video0", "mappings") == 0  # the frame holds no kernel buffer
        assert (frame.width, frame.height, frame.format, frame.timestamp,
                image_bytes(frame)) == first

        del dev
        fake.release()
        gc.collect()
        assert (frame.width, frame.height, frame.format, frame.timestamp,
                image_bytes(frame)) == first
        assert fake.pattern_of(frame) == (0, None)

    def test_a_held_frame_does_not_change_while_the_driver_refills_its_buffer(self, fake):
        dev = fake.stream(width=64, height=48)
        held = fake.next_frame(dev)
        for _ in range(8):  # twice round the four buffers
            fake.next_frame(dev)
        assert fake.pattern_of(held) == (0, None)


class TestInfo:
    def test_index_and_path_are_those_of_open(self, fake):
        for n in range(3):
            fake.camera(f"video{n}")
        dev = korvex.open(2)
        assert (dev.info.index, dev.info.unique_id, dev.info.name) == (2, "/dev/video2", "Fake Camera")

    def test_info_keeps_working_after_every_other_reference_is_dropped(self, fake):
        fake.camera("video0")
        fake.camera("video1")
        info = korvex.open(1).info
        gc.collect()
        korvex.list_devices()  # allocations that would reuse freed memory
        assert (info.name, info.unique_id, info.index) == ("Fake Camera", "/dev/video1", 1)
        assert repr(info) == "DeviceInfo(name='Fake Camera', index=1)"

    def test_info_keeps_its_device_alive(self, fake):
        dev = fake.stream()
        fake.release()  # the helper's own reference
        dev.start(640, 480, 30, F.YUY2)
        info = dev.info
        del dev
        gc.collect()
        assert fake.state("video0", "streaming") == 1
        assert info.unique_id == "/dev/video0"
        del info
        gc.collect()
        assert fake.state("video0", "streaming") == 0
        assert fake.state("video0", "open_fds") == 0

    def test_the_info_of_a_device_opened_by_descriptor_is_that_descriptor(self, fake):
        fake.camera("video0")
        fake.camera("video1")
        listed = korvex.list_devices()[1]
        dev = korvex.open(listed)
        assert (dev.info.index, dev.info.unique_id) == (1, "/dev/video1")


class TestSupportedFormats:
    # The fake's default tables: six sizes, each offering the first 2 * (6 - i) of twelve
    # intervals, NV12 listed before YUY2.
    SIZES = [(320, 180), (640, 360), (640, 480), (1280, 720), (1920, 1080), (3840, 2160)]
    RATES = [1, 2, 4, 5, 10, 12, 15, 25, 30, 40, 50, 60]

    def expected(self):
        return [(w, h, fps, fmt) for fmt in (F.NV12, F.YUY2)
                for i, (w, h) in enumerate(self.SIZES) for fps in self.RATES[:2 * (6 - i)]]

    @staticmethod
    def fields(formats):
        return [(f.width, f.height, f.fps, f.format) for f in formats]

    def test_the_list_and_its_repr_texts(self, fake):
        fake.add_node("video0")
        dev = korvex.open(0)
        formats = dev.get_supported_formats()
        assert type(formats) is list
        assert self.fields(formats) == self.expected()
        assert all(type(f) is korvex.FormatInfo for f in formats)
        assert repr(formats[0]) == "320x180@1fps (NV12)"
        texts = [repr(f) for f in formats]
        assert texts[:3] == ["320x180@1fps (NV12)", "320x180@2fps (NV12)", "320x180@4fps (NV12)"]
        assert texts[-2:] == ["3840x2160@1fps (YUY2)", "3840x2160@2fps (YUY2)"]
        assert "640x480@12fps (YUY2)" in texts
        assert str(formats[0]) == repr(formats[0])

    def test_the_same_while_streaming_and_as_new_objects_each_call(self, fake):
        dev = fake.stream()
        a = dev.get_supported_formats()
        b = dev.get_supported_formats()
        assert self.fields(a) == self.fields(b) == self.expected()
        assert a is not b
        assert not {id(x) for x in a} & {id(x) for x in b}

    def test_empty_when_the_camera_cannot_be_reached(self, fake):
        info = fake.camera()
        dev = korvex.open(info)
        fake.unplug("video0")
        assert dev.get_supported_formats() == []


@pytest.mark.free_threaded
def test_the_interpreter_keeps_the_gil_off_while_streaming(fake):
    dev = fake.stream()
    fake.next_frame(dev).to_yuy2()
    assert sys._is_gil_enabled() is False


def test_a_stopped_device_streams_nothing_and_releases_everything(fake):
    dev = fake.stream(width=64, height=48)
    dev.stop()
    assert fake.state("video0", "open_fds") == 0
    assert fake.state("video0", "mappings") == 0
    assert fake.state(None, "watches") == 0
    assert fake.state("video0", "streaming") == 0
    dev.start(64, 48, 30, F.YUY2)
    frame = fake.next_frame(dev)
    assert fake.pattern_of(frame) == (0, None)  # a new stream numbers its frames afresh
