"""Code as a strictly typed user writes it, checked (never run) against the shipped stub by
mypy --strict --warn-unreachable. A line marked `type: ignore[...]` is code the stub must refuse:
mypy --strict reports an ignore that is no longer needed, so a stub that accepted it would fail."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

import korvex


def newest(dev: korvex.Device) -> korvex.Frame | None:
    frame = dev.get_frame()
    if frame is None:  # no frame waits: this branch must be reachable
        return None
    return frame


def pixels(frame: korvex.Frame) -> NDArray[np.uint8]:
    if frame.format is korvex.Format.NV12:
        y, _uv = frame.to_nv12()
        return y
    return frame.to_yuy2()


def infrared(frame: korvex.Frame) -> tuple[NDArray[np.uint16], int]:
    if frame.format is korvex.Format.GREY:
        grey: NDArray[np.uint8] = frame.to_grey()
        return grey.astype(np.uint16), frame.significant_bits
    return frame.to_y16(), frame.significant_bits


def chroma(frame: korvex.Frame) -> NDArray[np.uint8]:
    if frame.format is korvex.Format.UYVY:
        return frame.to_uyvy()
    _y, u, _v = frame.to_i420()
    return u


def unplugged() -> None:
    print("camera unplugged")


def counter() -> int:  # a callback's result is ignored, whatever it is
    return 0


def open_with_callbacks(info: korvex.DeviceInfo) -> korvex.Device:
    first = korvex.open(0, on_connected=counter, on_disconnected=unplugged)
    first.stop()
    return korvex.open(info, on_disconnected=lambda: None)


def takes_an_argument(reason: str) -> None:
    print(reason)


def refused() -> None:
    korvex.open(0, on_disconnected=takes_an_argument)  # type: ignore[arg-type]
    korvex.open(0, on_connected="not callable")  # type: ignore[call-overload]


def stream(info: korvex.DeviceInfo) -> tuple[int, int, int]:
    with korvex.open(info) as dev:
        running: bool = dev.is_running
        dev.start(640, 480, 30, korvex.Format.YUY2)
        modes: list[korvex.FormatInfo] = dev.get_supported_formats()
        frame = newest(dev)
        if frame is None or not running or not modes:
            return (0, 0, 0)
        return (frame.width, frame.height, frame.timestamp)


def modes_compare(a: korvex.Mode, b: object) -> bool:
    fps: float = a.fps
    numerator, denominator = a.interval
    return a == b and fps > 0 and numerator * denominator > 0 and hash(a) != 0


def busy(info: korvex.DeviceInfo) -> str | None:
    dev = korvex.open(info)
    try:
        dev.start(640, 480, 30, korvex.Format.YUY2)
    except korvex.DeviceError as exc:
        code: int | None = exc.errno
        if code == 16:  # EBUSY: another program holds the camera
            return exc.strerror
        raise
    return None


def waiting(dev: korvex.Device) -> int:
    seen = 0
    frame = dev.wait_frame(0.5)
    if frame is None:  # a time-out: this branch must be reachable
        return -1
    seen += frame.dropped + (1 if frame.complete else 0) + frame.sequence
    for f in dev.frames(timeout=2):
        seen += f.width
    error: str | None = dev.error
    mode: korvex.Mode | None = dev.mode
    dev.resume_on_reconnect = True
    resume: bool = dev.resume_on_reconnect
    dev.zero_copy = True
    zero_copy: bool = dev.zero_copy
    dev.wait_frame("soon")  # type: ignore[arg-type]
    return seen if error is None and mode is not None and resume and zero_copy else 0


def after_a_moment(dev: korvex.Device) -> int:
    moment: int = korvex.now()
    frame = dev.wait_frame(1.0, after=moment)
    later = [f.timestamp for f in dev.frames(timeout=1, after=moment)]
    dev.wait_frame(after=0.5)  # type: ignore[arg-type]
    return (frame.timestamp if frame is not None else 0) + len(later)


async def waiting_async(dev: korvex.Device) -> int:
    frame = await dev.wait_frame_async(0.5, after=korvex.now())
    if frame is None:  # a time-out: this branch must be reachable
        return -1
    seen = frame.sequence
    async for f in dev.aframes(timeout=2):
        seen += f.width
    await dev.wait_frame_async("soon")  # type: ignore[arg-type]
    return seen


def mjpeg_pictures(dev: korvex.Device) -> tuple[NDArray[np.uint8], NDArray[np.uint8]] | None:
    listed: list[korvex.Mode] = dev.modes()
    if not any(m.format is korvex.Format.MJPEG for m in listed):
        return None
    dev.start(1920, 1080, 30, korvex.Format.MJPEG, output_format=korvex.Format.RGB)
    frame = newest(dev)
    if frame is None:
        return None
    raw: NDArray[np.uint8] = frame.to_jpeg()
    rgb: NDArray[np.uint8] = frame.to_rgb()
    bgr: NDArray[np.uint8] = frame.convert_to_bgr()
    return (rgb if raw.size else frame.convert_to_rgb(), bgr)


def conversion_pool() -> int:
    saved: int = korvex.conversion_threads()
    korvex.set_conversion_threads(1)
    korvex.set_conversion_threads(saved)
    korvex.set_conversion_threads("4")  # type: ignore[arg-type]
    return saved


def bgr_previews(dev: korvex.Device) -> NDArray[np.uint8] | None:
    dev.start(1920, 1080, 30, korvex.Format.MJPEG, output_format=korvex.Format.BGR)
    frame = newest(dev)
    if frame is None:
        return None
    bgr: NDArray[np.uint8] = frame.to_bgr()
    preview: NDArray[np.uint8] = frame.convert_to_bgr(scale=0.25)
    frame.convert_to_rgb(scale="half")  # type: ignore[arg-type]
    return bgr if bgr.size else preview


def jpeg_snapshot(frame: korvex.Frame, path: str) -> int:
    jpeg: bytes = frame.convert_to_jpeg(quality=90)
    frame.convert_to_jpeg(quality="high")  # type: ignore[arg-type]
    with open(path, "wb") as f:
        return f.write(jpeg)


def recording(dev: korvex.Device, path: str) -> int:
    with korvex.Recorder(dev, keep_seconds=5.0, keep_bytes=64 << 20, codec="ffv1") as rec:
        kept: tuple[int, int] = rec.kept
        rec.save(path)
        ended: bool = rec.wait(1.0)
        error: BaseException | None = rec.error
        korvex.Recorder(dev, keep_seconds="5")  # type: ignore[arg-type]
        korvex.Recorderr  # type: ignore[attr-defined]
    return rec.frames_written + rec.frames_taken + kept[0] if ended and error is None else 0


def first_hour(dev: korvex.Device) -> NDArray[np.uint8] | None:
    listed: list[korvex.Mode] = dev.modes()
    if not listed:
        return None
    dev.start_mode(listed[0])
    dev.start_mode(listed[0], output_format=korvex.Format.RGB)
    dev.start_mode((640, 480, 30))  # type: ignore[arg-type]
    frame = dev.wait_frame(1.0)
    dev.close()
    if frame is None:
        return None
    pixels: NDArray[np.uint8] = np.asarray(frame)
    heading: str | None = dev.controls()[0].class_name if dev.controls() else None
    warning: type[UserWarning] = korvex.PermissionWarning
    return pixels if heading is not None or warning else None


def stereo(left: korvex.Device, right: korvex.Device) -> float | None:
    group = korvex.CameraGroup([left, right], tolerance=1 / 60)
    korvex.CameraGroup([left, "right"])  # type: ignore[list-item]
    devices: tuple[korvex.Device, ...] = group.devices
    found = group.wait(1.0)
    if found is None:  # a time-out or a stop: this branch must be reachable
        return None
    first, second = found
    frames: tuple[korvex.Frame, ...] = found.frames
    counts: tuple[int, ...] = found.passed_over
    for frame_set in group.frames(timeout=2.0):
        newest: korvex.Frame = frame_set[-1]
        if newest.timestamp > first.timestamp + second.timestamp and counts and frames and devices:
            break
    return found.skew + group.tolerance if found.matched_by == "timestamp" else None
