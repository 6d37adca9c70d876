"""Device.zero_copy: arrays that are views of the driver's own buffers. A view keeps its buffer
from the driver (its pixels never change under it) and mapped (it stays valid after stop, the
device's end or an unplug); the buffer goes back once the frame and every view are let go."""

import gc
import hashlib
import io
import time

import numpy as np
import pytest
from PIL import Image

import korvex
from conftest import PATIENCE, QUIET, wait_until
from fake_v4l2 import pattern

F = korvex.Format


def zero_copy_stream(fake, fmt=F.YUY2, width=640, height=480, rate=0):
    fake.camera(rate=rate)
    dev = korvex.open(fake.info())
    dev.zero_copy = True
    dev.start(width, height, 30, fmt)
    fake._devices.append(dev)
    return dev


def digest(array):
    return hashlib.sha256(np.ascontiguousarray(array)).hexdigest()


def sequence_shown(fake, array):
    sequence, bad = fake.check_pattern(np.ascontiguousarray(array).tobytes())
    assert bad is None, f"not the fake's image from byte {bad}"
    return sequence


def test_is_off_by_default_and_refused_while_running_as_resume_on_reconnect_is(fake):
    dev = korvex.open(fake.camera())
    assert dev.zero_copy is False
    dev.start(640, 480, 30, F.YUY2)
    errors = {}
    for name in ("resume_on_reconnect", "zero_copy"):
        with pytest.raises(RuntimeError) as caught:
            setattr(dev, name, True)
        errors[name] = str(caught.value).replace(name, "NAME")
    assert errors["zero_copy"] == errors["resume_on_reconnect"]
    assert dev.zero_copy is False
    dev.stop()
    dev.zero_copy = True
    assert dev.zero_copy is True
    dev.zero_copy = False
    assert dev.zero_copy is False


def test_held_view_stays_unchanged_while_300_frames_stream_and_goes_back_after(fake, no_leaks):
    dev = zero_copy_stream(fake)
    assert fake.state("video0", "queued") == 8
    view = fake.next_frame(dev).to_yuy2()  # the frame itself is let go at once
    gc.collect()
    before = digest(view)
    assert sequence_shown(fake, view) == 0
    assert fake.state("video0", "queued") == 7
    for n in range(1, 301):
        frame = fake.next_frame(dev)
        assert frame.sequence == n and frame.dropped == 0
        del frame
    assert digest(view) == before, "the driver wrote under a view"
    assert sequence_shown(fake, view) == 0
    del view
    assert wait_until(lambda: fake.state("video0", "queued") == 8)


def test_frame_and_each_view_keep_the_buffer_until_the_last_goes(fake, no_leaks):
    dev = zero_copy_stream(fake, F.NV12)
    frame = fake.next_frame(dev)
    y, uv = frame.to_nv12()
    whole = np.asarray(frame.convert_to_rgb())
    for holder in ("frame", "y"):
        if holder == "frame":
            del frame
        else:
            del y
        gc.collect()
        assert fake.state("video0", "queued") == 7, f"given back while {holder} was let go"
    del uv
    assert wait_until(lambda: fake.state("video0", "queued") == 8)
    # The conversion made its own array: it does not hold the buffer.
    assert whole.shape == (480, 640, 3)


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_views_and_conversions_equal_a_copying_devices(fake, no_leaks, fmt):
    fake.camera()
    results = {}
    for zero_copy in (False, True):
        dev = korvex.open(fake.info())
        dev.zero_copy = zero_copy
        dev.start(320, 240, 30, fmt)
        frame = fake.next_frame(dev)
        assert frame.sequence == 0
        arrays = frame.to_nv12() if fmt == F.NV12 else (frame.to_yuy2(),)
        results[zero_copy] = ([a.tobytes() for a in arrays], frame.convert_to_bgr().tobytes(),
                              frame.convert_to_rgb().tobytes())
        del frame, arrays
        dev.stop()
    assert results[True] == results[False]


def test_caller_holding_every_buffer_makes_the_driver_drop_and_dropped_counts_it(fake, no_leaks):
    dev = zero_copy_stream(fake)
    held = [fake.next_frame(dev) for _ in range(8)]
    assert fake.state("video0", "queued") == 0
    assert not fake.fill("video0"), "the driver had a buffer to fill"
    # The driver thread's frames find nowhere to go while every buffer is held.
    fake.set_rate("video0", 200)
    assert wait_until(lambda: fake.state("video0", "frames_dropped") >= 3)
    fake.set_rate("video0", 0)
    lost = fake.state("video0", "frames_dropped")
    digests = [digest(f.to_yuy2()) for f in held]
    del held[0]
    assert wait_until(lambda: fake.state("video0", "queued") == 1)
    frame = fake.next_frame(dev)
    assert frame.dropped == lost and frame.sequence == 8 + lost
    assert [digest(f.to_yuy2()) for f in held] == digests[1:]
    del held, frame


def stop(fake, dev):
    dev.stop()


def destroy(fake, dev):
    fake.release()
    del dev
    gc.collect()


def unplug(fake, dev):
    fake.unplug("video0")
    # The capture thread lets go of the dead stream on its own.
    assert wait_until(lambda: fake.state("video0", "open_fds") == 0)


@pytest.mark.parametrize("end", [stop, destroy, unplug])
def test_views_stay_valid_after_the_stream_ends_and_unmap_when_let_go(fake, no_leaks, end):
    dev = zero_copy_stream(fake)
    views = [fake.next_frame(dev).to_yuy2() for _ in range(3)]
    gc.collect()
    digests = [digest(v) for v in views]
    end(fake, dev)
    del dev
    gc.collect()
    assert fake.state("video0", "open_fds") == 0
    # The buffers nobody holds are unmapped at once; the held ones stay mapped.
    assert fake.state("video0", "mappings") == 3
    assert [digest(v) for v in views] == digests
    assert [sequence_shown(fake, v) for v in views] == [0, 1, 2]
    assert int(views[2].astype(np.uint32).sum()) >= 0  # reads every byte of the mapping
    del views
    gc.collect()
    assert fake.state("video0", "mappings") == 0


def test_restart_while_old_views_are_held(fake, no_leaks):
    dev = zero_copy_stream(fake)
    old = fake.next_frame(dev).to_yuy2()
    old_digest = digest(old)
    dev.stop()
    dev.start(640, 480, 30, F.YUY2)
    assert fake.state("video0", "queued") == 8
    assert fake.next_frame(dev).sequence == 0
    assert digest(old) == old_digest
    assert wait_until(lambda: fake.state("video0", "queued") == 8)
    qbufs = fake.calls("video0", "qbuf")
    del old
    gc.collect()
    time.sleep(QUIET)
    assert fake.calls("video0", "qbuf") == qbufs, "an old stream's buffer was queued"
    dev.stop()


def test_mjpeg_frames_decode_from_their_own_copy(fake, no_leaks):
    fake.camera()
    fake.set_formats("video0", ["MJPG", "YUYV"])
    dev = korvex.open(fake.info())
    dev.zero_copy = True
    dev.start(32, 16, 30, F.MJPEG, output_format=F.BGR)
    fake._devices.append(dev)
    picture = np.zeros((16, 32, 3), np.uint8)
    picture[:, :, 0] = 200  # red in RGB order
    out = io.BytesIO()
    Image.fromarray(picture).save(out, "JPEG", quality=95)
    jpeg = out.getvalue()
    assert fake.fill("video0", data=jpeg, bytesused=len(jpeg))
    frame = fake.next_frame(dev, fill=False)
    # The JPEG's buffer went back at once: the frame decodes from its own copy.
    assert wait_until(lambda: fake.state("video0", "queued") == 4)
    bgr = frame.to_bgr()
    assert bgr.shape == (16, 32, 3)
    assert abs(int(bgr[8, 16, 2]) - 200) <= 8 and int(bgr[8, 16, 0]) <= 8
    del frame, bgr


def test_held_views_never_starve_a_reader_that_lets_go(fake, no_leaks):
    dev = zero_copy_stream(fake, rate=300)
    held = []
    seen = 0
    while seen < 60:
        frame = dev.wait_frame(PATIENCE)
        assert frame is not None, "the stream stalled"
        seen += 1
        if len(held) < 5:
            held.append(frame.to_yuy2())
        del frame
    assert fake.state("video0", "mappings") == 8
    dev.stop()
    del held
    gc.collect()
    assert fake.state("video0", "mappings") == 0


MPLANE = 0x00001000 | 0x04000000  # V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING


@pytest.mark.parametrize("fmt, fourcc", [(F.NV12, "NM12"), (F.I420, "YM12")], ids=["NV12M", "YU12M"])
def test_multi_planar_camera_copies_its_frames_as_before(fake, no_leaks, fmt, fourcc):
    w, h = 64, 36
    fake.camera("video0")
    fake.set_caps("video0", MPLANE)
    fake.set_formats("video0", [fourcc])
    fake.set_row_padding("video0", 10)
    fake.set_data_offset("video0", 96)
    dev = korvex.open(fake.info("video0"))
    dev.zero_copy = True
    dev.start(w, h, 30, fmt)
    fake._devices.append(dev)
    assert dev.zero_copy
    held = []
    for n in range(6):  # more frames than the copying stream's 4 buffers
        frame = fake.next_frame(dev)
        assert (frame.sequence, frame.complete, frame.dropped) == (n, True, 0)
        arrays = frame.to_nv12() if fmt is F.NV12 else frame.to_i420()
        # The packed image in the frame's own block, not views of the padded, offset planes.
        for a, b in zip(arrays, arrays[1:]):
            assert b.ctypes.data - a.ctypes.data == a.nbytes
        image = b"".join(a.tobytes() for a in arrays)
        assert image == pattern(n, len(image), fourcc)
        held.append(arrays)
        del frame
    # Six frames' arrays live, yet the driver has every one of its 4 buffers back: none is lent.
    assert wait_until(lambda: fake.state("video0", "queued") == 4)
    assert [b"".join(a.tobytes() for a in arrays) for arrays in held] == [
        pattern(n, len(image), fourcc) for n in range(6)]
