"""Frames as NumPy arrays: views of the frame's own bytes, in the layouts of each format, alive for
as long as any array is. The exact messages of the format and plane checks are pinned in
test_contract.py."""

import gc
import sys

import numpy as np
import pytest

import korvex
from fake_v4l2 import pattern

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")


@pytest.mark.parametrize("w, h", [(640, 480), (640, 481), (64, 48), (33, 17), (2, 1)])
def test_nv12_planes_shapes_strides_and_pixels(fake, w, h):
    dev = fake.stream(width=w, height=h, fmt=F.NV12)
    frame = fake.next_frame(dev)
    planes = frame.to_nv12()
    assert type(planes) is tuple and len(planes) == 2
    y, uv = planes
    assert (y.shape, y.strides) == ((h, w), (w, 1))
    assert (uv.shape, uv.strides) == ((h // 2, w), (w, 1))
    for a in planes:
        assert a.dtype == np.uint8 and a.flags.writeable and a.flags.c_contiguous
    # The first element is the luma plane: the image's first W x H bytes; chroma follows it.
    expected = pattern(0, w * h + (h // 2) * w, "NV12")
    assert y.tobytes() == expected[:w * h]
    assert uv.tobytes() == expected[w * h:]
    assert uv.ctypes.data - y.ctypes.data == w * h


@pytest.mark.parametrize("w, h", [(640, 480), (640, 481), (33, 17), (1, 1)])
def test_yuy2_array_shape_strides_and_pixels(fake, w, h):
    dev = fake.stream(width=w, height=h, fmt=F.YUY2)
    frame = fake.next_frame(dev)
    a = frame.to_yuy2()
    assert (a.shape, a.strides) == ((h, w, 2), (2 * w, 2, 1))
    assert a.dtype == np.uint8 and a.flags.writeable and a.flags.c_contiguous
    assert a.tobytes() == pattern(0, w * h * 2, "YUYV")
    # Pixel (r, c) is the byte pair at r * 2W + 2c of the image, as the driver wrote it.
    flat = pattern(0, w * h * 2, "YUYV")
    r, c = h - 1, w - 1
    assert bytes(a[r, c]) == flat[r * 2 * w + 2 * c:r * 2 * w + 2 * c + 2]


@pytest.mark.parametrize("fmt, views", [
    (F.YUY2, lambda frame: [frame.to_yuy2()]),
    (F.NV12, lambda frame: list(frame.to_nv12())),
], ids=["YUY2", "NV12"])
def test_repeated_calls_view_the_same_bytes(fake, fmt, views):
    dev = fake.stream(width=64, height=48, fmt=fmt)
    frame = fake.next_frame(dev)
    first, second = views(frame), views(frame)
    for a, b in zip(first, second):
        assert a is not b
        assert np.shares_memory(a, b)
        assert a.ctypes.data == b.ctypes.data
        a[-1, -1] = 0x5A  # writes reach the frame's bytes, so every other view sees them
        assert (b[-1, -1] == 0x5A).all()
    assert all((c[-1, -1] == 0x5A).all() for c in views(frame))
    if fmt is F.NV12:
        assert not np.shares_memory(first[0], first[1])


def test_an_array_outlives_its_frame_and_the_device(fake):
    dev = fake.stream(width=320, height=240, fmt=F.YUY2)
    frame = fake.next_frame(dev)
    a = frame.to_yuy2()
    refs = sys.getrefcount(frame)
    b = frame.to_yuy2()
    assert sys.getrefcount(frame) > refs  # the new array holds the frame
    del b
    del frame
    dev.stop()
    del dev
    fake.release()
    gc.collect()
    # New frames of the same size would reuse the old frame's memory had it been freed.
    dev = fake.stream("video1", width=320, height=240, fmt=F.YUY2)
    others = [fake.next_frame(dev, "video1").to_yuy2() for _ in range(6)]
    assert a.tobytes() == pattern(0, 320 * 240 * 2, "YUYV")
    assert a.shape == (240, 320, 2)
    assert [fake.check_pattern(o.tobytes())[0] for o in others] == list(range(6))


def test_nv12_planes_outlive_their_frame(fake):
    dev = fake.stream(width=64, height=49, fmt=F.NV12)
    y, uv = fake.next_frame(dev).to_nv12()
    dev.stop()
    del dev
    fake.release()
    gc.collect()
    expected = pattern(0, 64 * 49 + 24 * 64, "NV12")
    assert y.tobytes() + uv.tobytes() == expected


EXPORTS = {
    "YUY2": "[frame.to_yuy2(), np.asarray(frame), frame.convert_to_rgb()]",
    "NV12": "list(frame.to_nv12())",
}


@pytest.mark.parametrize("fmt", EXPORTS)
def test_arrays_are_made_without_the_import_system(run_python, fmt):
    # An import takes sys.modules' lock; at a script's end a daemon thread parked while holding it
    # keeps the finalizing thread waiting for good, so handing out a frame never imports, not even
    # the first time in a fresh interpreter.
    out = run_python(f"""
import builtins, time
import korvex
import numpy as np
FAKE.add_node("video0")
FAKE.set_fmt_mode("video0", fake_v4l2.FMT_ACCEPT)
FAKE.set_rate("video0", 200)
dev = korvex.open(0)
dev.start(64, 48, 30, korvex.Format.{fmt})
imported = []
real_import = builtins.__import__
builtins.__import__ = lambda name, *args, **kwargs: imported.append(name) or real_import(
    name, *args, **kwargs)
arrays = []
deadline = time.monotonic() + 10
while len(arrays) < 9 and time.monotonic() < deadline:
    frame = dev.get_frame()
    if frame is None:
        time.sleep(0.001)
    else:
        arrays += {EXPORTS[fmt]}
builtins.__import__ = real_import
dev.stop()
assert arrays and all(type(a) is np.ndarray and a.size for a in arrays), arrays
print(imported)
""", timeout=30)
    assert (out.returncode, out.stdout, out.stderr) == (0, "[]\n", "")


def test_a_failed_export_leaves_no_reference_to_the_frame(fake):
    dev = fake.stream(width=64, height=48, fmt=F.YUY2)
    frame = fake.next_frame(dev)
    refs = sys.getrefcount(frame)
    for method in ("to_nv12", "to_rgb", "to_rgba"):
        with pytest.raises(RuntimeError):
            getattr(frame, method)()
    assert sys.getrefcount(frame) == refs


def test_a_frame_of_exactly_the_image_size_has_its_planes(fake):
    dev = fake.stream(width=640, height=480, fmt=F.NV12)
    fake.fill("video0", short_by=0)
    y, uv = fake.next_frame(dev, fill=False).to_nv12()
    assert y.shape == (480, 640) and uv.shape == (240, 640)


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_native_buffer_is_none(fake, fmt):
    dev = fake.stream(width=64, height=48, fmt=fmt)
    frame = fake.next_frame(dev)
    assert frame.native_buffer() is None
    fake.fill("video0", short_by=1)
    assert fake.next_frame(dev, fill=False).native_buffer() is None


def test_methods_take_no_arguments(fake):
    dev = fake.stream(width=64, height=48)
    frame = fake.next_frame(dev)
    for method in ("to_nv12", "to_yuy2", "to_rgb", "to_rgba", "native_buffer"):
        with pytest.raises(TypeError):
            getattr(frame, method)(1)
        with pytest.raises(TypeError):
            getattr(korvex.Frame, method)(dev)


# ---- np.asarray(frame): the frame's one natural array --------------------------------------------

def test_asarray_of_a_yuy2_frame_is_its_yuy2_view(fake):
    dev = fake.stream(width=64, height=48, fmt=F.YUY2)
    frame = fake.next_frame(dev)
    a = np.asarray(frame)
    assert (a.shape, a.dtype) == ((48, 64, 2), np.uint8)
    assert np.shares_memory(a, frame.to_yuy2()) and a.tobytes() == frame.to_yuy2().tobytes()
    # NumPy's dtype and copy requests are kept.
    as_float = np.asarray(frame, dtype=np.float32)
    assert as_float.dtype == np.float32 and (as_float == a).all()
    copied = np.array(frame, copy=True)
    assert not np.shares_memory(copied, a) and (copied == a).all()
    assert np.shares_memory(np.asarray(frame, dtype=np.uint8), a)
    with pytest.raises(ValueError):
        np.array(frame, dtype=np.float32, copy=False)


def test_asarray_of_an_nv12_frame_points_at_to_nv12(fake):
    dev = fake.stream(width=64, height=48, fmt=F.NV12)
    frame = fake.next_frame(dev)
    with pytest.raises(TypeError, match=r"two planes .*frame\.to_nv12\(\)"):
        np.asarray(frame)


@pytest.mark.parametrize("fmt", [F.YUY2, F.NV12])
def test_asarray_of_a_frame_without_planes_is_a_type_error(fake, fmt):
    dev = fake.stream(width=64, height=48, fmt=fmt)
    fake.fill("video0", short_by=1)
    frame = fake.next_frame(dev, fill=False)
    assert not frame.complete
    with pytest.raises(TypeError, match=r"no pixels .*Frame\.complete is False"):
        np.asarray(frame)
