"""MJPEG streaming handed out as RGB, decoded on first read; the bad frames a camera sends; RGB
and BGR conversions of any frame; and Device.modes(). JPEGs are made, and decoded for reference,
by Pillow."""

import io
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

import korvex
import fake_v4l2

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")

W, H = 320, 240


def picture(seed=0, w=W, h=H):
    """Colour bars with a gradient and a moving square: every channel and position matters."""
    img = np.zeros((h, w, 3), np.uint8)
    bars = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]
    for i, colour in enumerate(bars):
        img[:, i * w // 4:(i + 1) * w // 4] = colour
    img[h // 2:, :, 1] = np.linspace(0, 255, w, dtype=np.uint8)
    x = (seed * 17) % (w - 32)
    img[8:40, x:x + 32] = (255, 128, 0)
    return img


def jpeg_of(img, quality=85, comment=None):
    buf = io.BytesIO()
    Image.fromarray(img).save(buf, "JPEG", quality=quality, subsampling=1,  # 4:2:2, as UVC sends
                              **({"comment": comment} if comment else {}))
    return buf.getvalue()


def pillow_decode(jpeg):
    return np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB"))


def without_huffman_tables(jpeg):
    out = fake_v4l2.without_huffman_tables(jpeg)
    assert b"\xff\xc4" not in out
    return out


def truncated(jpeg):
    """Cut half-way through the entropy-coded data, as after lost USB packets."""
    sos = jpeg.index(b"\xff\xda")
    return jpeg[:(sos + len(jpeg)) // 2]


def mjpeg_camera(fake, name="video0", rate=0):
    info = fake.camera(name, rate=rate)
    fake.set_formats(name, ["MJPG", "YUYV", "NV12"])
    return info


def mjpeg_stream(fake, name="video0", rate=0, w=W, h=H):
    dev = korvex.open(mjpeg_camera(fake, name, rate))
    dev.start(w, h, 30, F.MJPEG, output_format=F.RGB)
    fake._devices.append(dev)
    return dev


def send(fake, dev, jpeg, name="video0"):
    assert fake.fill(name, data=jpeg, bytesused=len(jpeg))
    return fake.next_frame(dev, name, fill=False)


@pytest.mark.parametrize("kwargs", [
    {}, {"output_format": None}, {"output_format": F.MJPEG}, {"output_format": F.YUY2},
    {"output_format": F.NV12}, {"output_format": F.RGBA},
], ids=["default", "none", "mjpeg", "yuy2", "nv12", "rgba"])
def test_mjpeg_without_rgb_output_keeps_the_refusal(fake, kwargs):
    dev = korvex.open(mjpeg_camera(fake))
    opens = fake.calls("video0", "open")
    with pytest.raises(RuntimeError) as err:
        dev.start(W, H, 30, F.MJPEG, **kwargs)
    assert str(err.value) == "MJPEG is not supported on Linux. Use NV12 or YUY2."
    assert not dev.is_running
    with pytest.raises(RuntimeError, match="^MJPEG is not supported on Linux"):
        dev.start(W, H, 30)  # MJPEG is the default capture format
    assert fake.calls("video0", "open") == opens  # refused before the node is opened


def test_a_camera_without_mjpeg_is_refused(fake):
    dev = korvex.open(fake.camera())
    with pytest.raises(RuntimeError, match="^Failed to set format: the camera offers no MJPEG$"):
        dev.start(W, H, 30, F.MJPEG, F.RGB)
    assert not dev.is_running


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_output_format_is_ignored_for_uncompressed_formats(fake, fmt):
    info = mjpeg_camera(fake)
    dev = korvex.open(info)
    dev.start(64, 48, 30, fmt, output_format=F.RGB)
    fake._devices.append(dev)
    frame = fake.next_frame(dev)
    assert frame.format == fmt
    with pytest.raises(RuntimeError, match="^Frame has no JPEG data$"):
        frame.to_jpeg()


def test_frames_are_rgb_pictures_equal_to_a_reference_decode(fake):
    dev = mjpeg_stream(fake)
    for seed, quality in [(0, 85), (3, 50), (5, 95)]:
        jpeg = jpeg_of(picture(seed), quality)
        frame = send(fake, dev, jpeg)
        assert (frame.format, frame.width, frame.height) == (F.RGB, W, H)
        rgb = frame.to_rgb()
        assert rgb.shape == (H, W, 3) and rgb.dtype == np.uint8
        diff = np.abs(rgb.astype(int) - pillow_decode(jpeg).astype(int))
        assert diff.max() <= 2
        # The JPEG as the camera sent it: its own length, not the buffer's; read-only, as a
        # decode on another thread may be reading it.
        raw = frame.to_jpeg()
        assert raw.tobytes() == jpeg and raw.dtype == np.uint8 and not raw.flags.writeable
        # Decoded once: every read views the same picture.
        assert np.shares_memory(rgb, frame.to_rgb())


def test_frames_without_huffman_tables_decode_as_complete_ones(fake):
    dev = mjpeg_stream(fake)
    jpeg = jpeg_of(picture(1))
    full = send(fake, dev, jpeg).to_rgb()
    stripped = send(fake, dev, without_huffman_tables(jpeg)).to_rgb()
    assert np.array_equal(full, stripped)


@pytest.mark.parametrize("make, message", [
    (truncated, "Premature end of JPEG file"),
    (lambda j: j[:-2], "Premature end of JPEG file"),  # no end-of-image marker
    (lambda j: bytes((i * 131 + 7) % 256 for i in range(len(j))), "Not a JPEG file"),
    (lambda j: b"", "no bytes"),
    (lambda j: jpeg_of(picture(0, 160, 120)), "the picture is 160x120, the frame 320x240"),
], ids=["truncated", "no_end_marker", "garbage", "empty", "other_size"])
def test_a_bad_frame_never_passes_for_a_picture(fake, make, message):
    dev = mjpeg_stream(fake)
    bad = make(jpeg_of(picture(2)))
    frame = send(fake, dev, bad)
    assert frame.format == F.RGB
    for read in (frame.to_rgb, frame.convert_to_rgb, frame.convert_to_bgr, frame.to_rgb):
        with pytest.raises(RuntimeError) as err:
            read()
        assert str(err.value).startswith("Failed to decode JPEG: ")
        assert message in str(err.value)
    assert frame.to_jpeg().tobytes() == bad  # what arrived stays readable as bytes
    # The stream goes on.
    good = jpeg_of(picture(3))
    assert np.abs(send(fake, dev, good).to_rgb().astype(int)
                  - pillow_decode(good).astype(int)).max() <= 2


def test_a_frame_decodes_after_stop_and_after_its_device_is_gone(fake):
    dev = mjpeg_stream(fake)
    jpeg = jpeg_of(picture(4))
    frame = send(fake, dev, jpeg)
    dev.stop()
    fake.release()
    del dev
    import gc
    gc.collect()
    assert fake.state("video0", "open_fds") == 0
    assert np.abs(frame.to_rgb().astype(int) - pillow_decode(jpeg).astype(int)).max() <= 2


def test_an_rgb_array_keeps_its_frame_alive(fake):
    dev = mjpeg_stream(fake)
    jpeg = jpeg_of(picture(6))
    frame = send(fake, dev, jpeg)
    rgb = frame.to_rgb()
    refs = sys.getrefcount(frame)
    raw = frame.to_jpeg()
    assert sys.getrefcount(frame) > refs
    del frame
    assert raw.tobytes() == jpeg
    assert np.abs(rgb.astype(int) - pillow_decode(jpeg).astype(int)).max() <= 2


def test_threads_reading_one_frame_share_one_decode(fake):
    dev = mjpeg_stream(fake)
    frame = send(fake, dev, jpeg_of(picture(7)))
    barrier = threading.Barrier(4)
    arrays = [None] * 4

    def read(i):
        barrier.wait()
        arrays[i] = frame.to_rgb()

    threads = [threading.Thread(target=read, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)  # a hang guard only
    assert all(a is not None for a in arrays)
    assert all(np.shares_memory(a, arrays[0]) for a in arrays)


def test_a_stream_of_varying_frames_with_readers_on_several_threads(fake):
    """The driver thread sends JPEGs of different sizes, some bad; readers on four threads take
    and decode what they get. Every frame is either its reference picture or an error."""
    pictures = [jpeg_of(picture(s), comment=f"frame {s}".encode()) for s in range(6)]
    payloads = pictures[:3] + [truncated(pictures[3]), without_huffman_tables(pictures[4]),
                               b"\x00" * 1000, pictures[5]]
    references = {p: pillow_decode(p) for p in pictures}
    references[payloads[4]] = references[pictures[4]]
    dev = korvex.open(mjpeg_camera(fake))
    fake.set_payloads("video0", payloads)
    fake.set_rate("video0", 200)
    dev.start(W, H, 30, F.MJPEG, F.RGB)
    fake._devices.append(dev)
    results, lock = [], threading.Lock()

    def reader():
        got = 0
        while got < 15:
            frame = dev.get_frame()
            if frame is None:
                time.sleep(0.001)
                continue
            raw = frame.to_jpeg().tobytes()
            try:
                rgb = frame.to_rgb()
                ok = np.abs(rgb.astype(int) - references[raw].astype(int)).max() <= 2
            except RuntimeError as exc:
                ok = str(exc).startswith("Failed to decode JPEG: ") and raw not in references
            with lock:
                results.append((raw in payloads, ok))
            got += 1

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)  # a hang guard only
    assert len(results) == 60
    assert all(known and ok for known, ok in results)


class TestConvert:
    """convert_to_rgb / convert_to_bgr: new arrays, BT.601 limited range."""

    # BT.601 limited-range values of pure red, green, blue and white.
    BARS = [(81, 90, 240), (145, 54, 34), (41, 240, 110), (235, 128, 128)]
    RGB = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255)]

    @staticmethod
    def yuy2_bytes(w, h, colours):
        row = bytearray()
        for x in range(w):
            y, u, v = colours[x * len(colours) // w]
            row += bytes((y, u if x % 2 == 0 else v))
        return bytes(row) * h

    @staticmethod
    def nv12_bytes(w, h, colours):
        luma = bytes(colours[x * len(colours) // w][0] for x in range(w)) * h
        chroma_row = bytearray()
        for x in range(0, w, 2):
            _, u, v = colours[x * len(colours) // w]
            chroma_row += bytes((u, v))
        return luma + bytes(chroma_row[:w]) * (h // 2)

    @pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
    def test_known_colours_in_both_byte_orders(self, fake, fmt):
        w, h = 64, 8
        dev = fake.stream(width=w, height=h, fmt=fmt)
        data = (self.yuy2_bytes if fmt == F.YUY2 else self.nv12_bytes)(w, h, self.BARS)
        fake.fill("video0", data=data)
        frame = fake.next_frame(dev, fill=False)
        rgb, bgr = frame.convert_to_rgb(), frame.convert_to_bgr()
        for a in (rgb, bgr):
            assert a.shape == (h, w, 3) and a.dtype == np.uint8
            assert a.flags.c_contiguous and a.flags.writeable and a.flags.owndata is False
        assert np.array_equal(bgr, rgb[:, :, ::-1])
        for i, want in enumerate(self.RGB):
            got = rgb[4, i * w // 4 + 3].astype(int)
            assert np.abs(got - want).max() <= 4, (i, got)
        assert tuple(bgr[4, 3]) == tuple(rgb[4, 3][::-1])  # red lands in BGR's last channel
        assert bgr[4, 3, 2] > 250 and bgr[4, 3, 0] < 5

    @staticmethod
    def reference(frame):
        """BT.601 limited range in floating point, chroma repeated over its pixels; an odd width's
        last pixel takes the V before it (grey for a width of 1), one row of NV12 is grey."""
        h, w = frame.height, frame.width
        if frame.format == F.YUY2:
            packed = frame.to_yuy2().astype(float)
            y, chroma, rows = packed[:, :, 0], packed[:, :, 1], np.arange(h)
        else:
            y_plane, uv = frame.to_nv12()
            y, chroma = y_plane.astype(float), uv.astype(float)
            rows = np.minimum(np.arange(h) // 2, max(h // 2 - 1, 0))
            if h // 2 == 0:
                chroma = np.full((1, w), 128.0)
        u = chroma[:, 0::2]
        v = chroma[:, 1::2]
        if v.shape[1] < u.shape[1]:
            v = np.concatenate([v, v[:, -1:] if v.shape[1] else np.full((len(v), 1), 128.0)], 1)
        cols = np.arange(w) // 2
        u, v = u[rows][:, cols] - 128, v[rows][:, cols] - 128
        yy = 1.164 * (y - 16)
        rgb = np.stack([yy + 1.596 * v, yy - 0.392 * u - 0.813 * v, yy + 2.017 * u], axis=-1)
        return np.clip(np.rint(rgb), 0, 255)

    @pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
    @pytest.mark.parametrize("w, h", [(640, 480), (33, 17), (1, 1)])
    def test_agrees_with_a_numpy_reference_on_the_fakes_pattern(self, fake, fmt, w, h):
        dev = fake.stream(width=w, height=h, fmt=fmt)
        frame = fake.next_frame(dev)
        diff = np.abs(frame.convert_to_rgb() - self.reference(frame))
        assert diff.max() <= 3

    def test_copies_that_outlive_the_frame_and_share_nothing(self, fake):
        dev = fake.stream(width=64, height=48, fmt=F.YUY2)
        frame = fake.next_frame(dev)
        a, b = frame.convert_to_rgb(), frame.convert_to_rgb()
        assert not np.shares_memory(a, b)
        assert not np.shares_memory(a, frame.to_yuy2())
        refs = sys.getrefcount(frame)
        c = frame.convert_to_bgr()
        assert sys.getrefcount(frame) == refs  # the copy holds no reference to the frame
        del frame
        a[:] = 0
        assert c.any() and b.any()

    def test_decoded_mjpeg_frames_convert_too(self, fake):
        dev = mjpeg_stream(fake)
        frame = send(fake, dev, jpeg_of(picture(8)))
        rgb = frame.convert_to_rgb()  # decodes first
        assert np.array_equal(rgb, frame.to_rgb())
        assert not np.shares_memory(rgb, frame.to_rgb())
        assert np.array_equal(frame.convert_to_bgr(), rgb[:, :, ::-1])

    @pytest.mark.parametrize("fmt, message", [
        (F.YUY2, "Packed plane not set"), (F.NV12, "NV12 planes not set")])
    def test_a_frame_without_pixels_says_so(self, fake, fmt, message):
        dev = fake.stream(width=64, height=48, fmt=fmt)
        fake.fill("video0", short_by=1)
        frame = fake.next_frame(dev, fill=False)
        for method in (frame.convert_to_rgb, frame.convert_to_bgr):
            with pytest.raises(RuntimeError) as err:
                method()
            assert str(err.value) == message


class TestModes:
    def test_every_mode_as_mode_objects_mjpeg_included(self, fake):
        fake.add_node("video0")
        fake.set_formats("video0", ["MJPG", "YUYV"])
        fake.clear_tables("video0")
        fake.add_size("video0", "MJPG", 1280, 720)
        fake.add_interval("video0", "MJPG", 1280, 720, 1001, 30000)
        fake.add_size("video0", "YUYV", 640, 480)
        fake.add_interval("video0", "YUYV", 640, 480, 2, 25)
        dev = korvex.open(fake.info())
        modes = dev.modes()
        assert all(type(m) is korvex.Mode for m in modes)
        assert [(m.width, m.height, m.format, m.interval) for m in modes] == [
            (1280, 720, F.MJPEG, (1001, 30000)), (640, 480, F.YUY2, (2, 25))]
        assert modes[0].fps == pytest.approx(29.97002997)
        assert modes[1].fps == 12.5
        # get_supported_formats is unchanged: no MJPEG, whole rates.
        assert [(f.width, f.height, f.fps, f.format) for f in dev.get_supported_formats()] == [
            (640, 480, 12, F.YUY2)]

    def test_a_stepwise_range_is_described_by_its_ends_and_the_common_sizes_on_it(self, fake):
        fake.add_node("video0")
        fake.set_formats("video0", ["MJPG"])
        fake.clear_tables("video0")
        fake.add_size_range("video0", "MJPG", fake_v4l2.STEPWISE, 160, 1280, 160, 120, 960, 120)
        fake.add_interval("video0", "MJPG", 0, 0, 1, 30)
        sizes = [(m.width, m.height) for m in korvex.open(fake.info()).modes()]
        assert sizes == [(160, 120), (320, 240), (640, 360), (640, 480), (800, 600), (1280, 720),
                         (1280, 960)]

    def test_the_default_camera_lists_what_get_supported_formats_lists(self, fake):
        fake.add_node("video0")
        dev = korvex.open(fake.info())
        modes = dev.modes()
        assert sorted((m.width, m.height, int(m.fps), m.format.value) for m in modes) == sorted(
            (f.width, f.height, f.fps, f.format.value) for f in dev.get_supported_formats())

    def test_an_unreachable_camera_has_no_modes(self, fake):
        fake.add_node("video0")
        info = fake.info()
        fake.unplug("video0")
        assert korvex.open(info).modes() == []


def test_asarray_of_an_mjpeg_frame_is_its_decoded_picture(fake):
    dev = mjpeg_stream(fake)
    jpeg = jpeg_of(picture())
    frame = send(fake, dev, jpeg)
    a = np.asarray(frame)  # decodes, as to_rgb does
    assert (a.shape, a.dtype) == ((H, W, 3), np.uint8)
    assert np.shares_memory(a, frame.to_rgb())
    assert np.abs(a.astype(int) - pillow_decode(jpeg).astype(int)).max() <= 2
    bad = send(fake, dev, truncated(jpeg))
    with pytest.raises(RuntimeError, match="^Failed to decode JPEG"):
        np.asarray(bad)


def test_asarray_of_a_bgr_frame_is_its_bgr_view(fake):
    dev = korvex.open(mjpeg_camera(fake))
    dev.start(W, H, 30, F.MJPEG, output_format=F.BGR)
    fake._devices.append(dev)
    frame = send(fake, dev, jpeg_of(picture()))
    a = np.asarray(frame)
    assert a.shape == (H, W, 3) and np.shares_memory(a, frame.to_bgr())
