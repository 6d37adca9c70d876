"""Recording a device's stream to a file: an MJPEG camera's JPEGs go into the container untouched
(each packet the camera's bytes, stamped with the frame's own timestamp), raw YUY2/NV12 frames are
encoded (lossless FFV1 unless told otherwise). With `keep_seconds` the recorder also keeps the last
seconds of compressed frames in memory, so that `save` writes what came before the call too.

PyAV is the container and encoder library: `pip install korvex[record]`. It is imported when the
first Recorder is made, so that `import korvex` needs only NumPy.
"""

from __future__ import annotations

import collections
import errno
import fractions
import os
import threading
from collections.abc import Mapping
from dataclasses import dataclass
from types import TracebackType
from typing import Any

import korvex

__all__ = ["Recorder"]

# How long one wait for a frame lasts: the recorder's thread looks at its stop flag this often
# while a camera sends nothing (a wait that cannot be woken from outside needs a bound).
WAIT_S = 0.25
DEFAULT_KEEP_BYTES = 256 * 1024 * 1024
US = fractions.Fraction(1, 1_000_000)


def _av() -> Any:
    try:
        import av
    except ImportError:
        raise ImportError("recording needs PyAV: pip install korvex[record]") from None
    return av


@dataclass
class _Packet:
    data: Any  # bytes (a camera's JPEG) or an av.Packet (an encoder's)
    timestamp: int  # the frame's, in microseconds
    size: int
    keyframe: bool


class Recorder:
    """Takes a streaming device's frames on a thread of its own and writes them to a file when
    asked (`save`), until `stop`.

    MJPEG (a device started with `Format.MJPEG`) is written as it came: each packet is the
    camera's JPEG byte for byte, a frame the camera cut short included; raw YUY2 and NV12 frames
    are encoded with `codec` (any video encoder the installed PyAV offers: "ffv1", lossless, by
    default; "libx264" where present), with `codec_options` passed to it. Every packet carries the
    timestamp of its frame, so a dropped frame is a gap in time, never a duplicate. The container
    is the one the file's extension names (.mkv Matroska, .avi AVI, ...).

    `keep_seconds` > 0 keeps the last that many seconds of compressed frames in memory (never more
    than `keep_bytes` bytes of them) from the moment the recorder is made; `save` then writes
    those first, so the file starts at or before the call less `keep_seconds` (as far as the
    memory bound allows). With the default 0 only frames taken after `save` are written.

    The recorder takes every frame the device hands out (each frame goes to one caller), from its
    construction until `stop`. A failure to write (a full disk, an I/O error) stops the recording:
    the file so far is closed, so it stays readable, and `error` gives the OS error; a stream that
    dies stops it the same way, with the device's RuntimeError.

    Threading: every method may be called from any thread; `save` and `stop` take the recorder's
    lock, which its own thread holds only while it writes one packet, so neither waits for the
    camera. The device is never stopped by the recorder.
    """

    def __init__(self, dev: korvex.Device, *, keep_seconds: float = 0.0,
                 keep_bytes: int = DEFAULT_KEEP_BYTES, codec: str = "ffv1",
                 codec_options: Mapping[str, str] | None = None) -> None:
        if not keep_seconds >= 0:
            raise ValueError(f"keep_seconds must be 0 or more, not {keep_seconds!r}")
        if keep_bytes < 0:
            raise ValueError(f"keep_bytes must be 0 or more, not {keep_bytes!r}")
        mode = dev.mode
        if mode is None:
            raise RuntimeError("the device is not streaming: start it before recording")
        self.check_available(codec)
        self._av = _av()
        self._dev = dev
        self._mode = mode
        self._keep_us = int(keep_seconds * 1_000_000)
        self._keep_bytes = keep_bytes
        self._codec = codec
        self._codec_options = dict(codec_options or {})
        self._mjpeg = mode.format == korvex.Format.MJPEG
        self._encoder: Any = None
        self._encoder_lock = threading.Lock()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._ended = threading.Event()
        # Whole groups of packets, each starting at a key frame (every JPEG is one), so that what
        # is kept can always be decoded from its first packet.
        self._kept: collections.deque[list[_Packet]] = collections.deque()
        self._kept_bytes = 0
        self._out: Any = None
        self._stream: Any = None
        self._path: str | None = None
        self._avi = False
        self._first_ts: int | None = None
        self._last_dts: int | None = None
        self._written = 0
        self._taken = 0
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._run, name="korvex-recorder", daemon=True)
        self._thread.start()

    # ---- what a program calls ------------------------------------------------------------

    @staticmethod
    def check_available(codec: str = "ffv1") -> None:
        """Raises ImportError when PyAV is missing and ValueError when it offers no `codec`:
        what a program can ask before it starts a camera."""
        if codec not in _av().codecs_available:
            raise ValueError(f"PyAV offers no codec {codec!r}")

    def save(self, file: str | os.PathLike[str]) -> None:
        """Opens `file` (its extension names the container) and writes what is kept, then every
        frame that follows until `stop`. Raises OSError at once when the file cannot be written,
        RuntimeError when the recorder has already saved, stopped or failed."""
        path = os.fspath(file)
        with self._lock:
            if self._error is not None:
                raise RuntimeError(f"the recorder has stopped: {self._error}")
            if self._stopping.is_set():
                raise RuntimeError("the recorder has stopped")
            if self._out is not None:
                raise RuntimeError(f"the recorder is already saving to {self._path}")
            self._open(path)
            try:
                groups = list(self._kept)
                self._kept.clear()
                self._kept_bytes = 0
                for group in groups:
                    for packet in group:
                        self._write(packet)
            except Exception as e:
                self._fail(e)
                raise self._error_of(e) from None

    def stop(self) -> None:
        """Stops taking frames, writes what the encoder still holds and closes the file. Safe to
        call more than once and after a failure."""
        self._stopping.set()
        if threading.current_thread() is not self._thread:
            self._thread.join()
        with self._lock:
            self._finish()

    def wait(self, timeout: float | None = None) -> bool:
        """Waits until the recorder has ended (stop, or a failure); True if it has."""
        return self._ended.wait(timeout)

    @property
    def error(self) -> BaseException | None:
        """What stopped the recording: the OSError of a failed write (ENOSPC for a full disk),
        the RuntimeError of a stream that died; None while all is well."""
        return self._error

    @property
    def frames_taken(self) -> int:
        """How many frames the recorder has taken from the device (written, kept or dropped)."""
        return self._taken

    @property
    def frames_written(self) -> int:
        """How many frames have gone into the file so far."""
        return self._written

    @property
    def kept(self) -> tuple[int, int]:
        """(frames, bytes) held in memory for the next save."""
        with self._lock:
            return sum(len(g) for g in self._kept), self._kept_bytes

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.stop()

    # ---- the recorder's thread -----------------------------------------------------------

    def _run(self) -> None:
        try:
            while not self._stopping.is_set():
                try:
                    frame = self._dev.wait_frame(WAIT_S)
                except RuntimeError as e:  # the stream died
                    with self._lock:
                        self._fail(e)
                    return
                if frame is None:
                    if not self._dev.is_running:  # stopped or gone: wait_frame returns at once
                        self._stopping.wait(WAIT_S)
                    continue
                if self._out is None and (self._keep_us <= 0 or self._keep_bytes <= 0):
                    self._taken += 1  # neither saved nor kept: not worth compressing
                    continue
                packets = self._compress(frame)
                with self._lock:
                    if self._error is not None:
                        return
                    for packet in packets:
                        if self._out is not None:
                            self._write(packet)
                        else:
                            self._keep(packet)
                    self._taken += 1
        except Exception as e:
            with self._lock:
                self._fail(e)

    def _compress(self, frame: korvex.Frame) -> list[_Packet]:
        if not frame.complete:
            return []
        if (frame.width, frame.height) != (self._mode.width, self._mode.height):
            raise RuntimeError(f"the stream changed size to {frame.width}x{frame.height} "
                               f"from {self._mode.width}x{self._mode.height}")
        if self._mjpeg:
            data = frame.to_jpeg().tobytes()
            return [_Packet(data, frame.timestamp, len(data), True)]
        av = self._av
        if frame.format == korvex.Format.NV12:
            y, uv = frame.to_nv12()
            import numpy
            picture = av.VideoFrame.from_ndarray(numpy.concatenate((y, uv)), format="nv12")
        else:
            picture = av.VideoFrame.from_ndarray(frame.to_yuy2(), format="yuyv422")
        enc = self._encoder_for(picture.format.name)
        if picture.format.name != enc.pix_fmt:
            picture = picture.reformat(format=enc.pix_fmt)
        picture.pts = frame.timestamp
        picture.time_base = US
        return [self._packet_of(p) for p in enc.encode(picture)]

    def _packet_of(self, p: Any) -> _Packet:
        return _Packet(p, int(p.pts), p.size, bool(p.is_keyframe))

    def _encoder_for(self, source_format: str) -> Any:
        # Made by the first frame on the recorder's thread, or by a save that comes first.
        with self._encoder_lock:
            return self._make_encoder(source_format)

    def _make_encoder(self, source_format: str) -> Any:
        if self._encoder is None:
            av = self._av
            enc = av.CodecContext.create(self._codec, "w")
            offered = [f.name for f in (enc.codec.video_formats or [])]
            wanted = ("yuv422p", "yuv420p") if source_format == "yuyv422" else ("yuv420p", "nv12")
            pix_fmt = next((f for f in (source_format,) + wanted if f in offered),
                           offered[0] if offered else source_format)
            enc.width, enc.height, enc.pix_fmt = self._mode.width, self._mode.height, pix_fmt
            enc.time_base = US
            if self._mode.fps:
                enc.framerate = fractions.Fraction(self._mode.fps).limit_denominator(1001)
            enc.options = self._codec_options
            enc.open()
            self._encoder = enc
        return self._encoder

    # ---- under the lock --------------------------------------------------------------------

    def _keep(self, packet: _Packet) -> None:
        if self._keep_us <= 0 or self._keep_bytes <= 0:
            return
        if packet.keyframe or not self._kept:
            self._kept.append([packet])
        else:
            self._kept[-1].append(packet)
        self._kept_bytes += packet.size
        newest = packet.timestamp
        # The oldest group goes once the next one alone still reaches back far enough.
        while len(self._kept) > 1 and (self._kept[1][0].timestamp <= newest - self._keep_us or
                                       self._kept_bytes > self._keep_bytes):
            self._kept_bytes -= sum(p.size for p in self._kept.popleft())
        if self._kept_bytes > self._keep_bytes:  # one group alone is over the bound
            self._kept.clear()
            self._kept_bytes = 0

    def _open(self, path: str) -> None:
        av = self._av
        self._path = path  # named by the errors
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            raise FileNotFoundError(errno.ENOENT, f"folder {folder!r} does not exist", path)
        if os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        try:
            out = av.open(path, "w")
        except av.FFmpegError as e:
            raise self._error_of(e) from None
        try:
            self._avi = out.format.name == "avi"
            if self._mjpeg:
                stream = out.add_stream("mjpeg")
                stream.pix_fmt = "yuvj422p"
            else:
                enc = self._encoder
                stream = out.add_stream(self._codec)
                if enc is not None:
                    stream.pix_fmt = enc.pix_fmt
                    stream.codec_context.extradata = enc.extradata
                else:
                    # Nothing encoded yet: the stream takes the settings the encoder will have.
                    stream.pix_fmt = self._encoder_pix_fmt()
            stream.width, stream.height = self._mode.width, self._mode.height
            stream.time_base = self._time_base()
            # Opens the file and writes the header now, so that a file that cannot be written is
            # refused here rather than at the first frame.
            out.start_encoding()
        except Exception as e:
            try:
                out.close()
            except Exception:
                pass
            raise self._error_of(e) from None
        self._out, self._stream, self._path = out, stream, path

    def _encoder_pix_fmt(self) -> str:
        source = "nv12" if self._mode.format == korvex.Format.NV12 else "yuyv422"
        return str(self._encoder_for(source).pix_fmt)

    def _time_base(self) -> fractions.Fraction:
        # AVI has no timestamps, only frame numbers at a fixed rate: a gap becomes empty frames.
        num, den = self._mode.interval
        if self._avi and num and den:
            return fractions.Fraction(num, den)
        return US

    def _write(self, packet: _Packet) -> None:
        av = self._av
        if self._first_ts is None:
            self._first_ts = packet.timestamp
        first = self._first_ts
        tb = fractions.Fraction(self._stream.time_base)

        def tick(us: int) -> int:
            return round(fractions.Fraction(us - first) * US / tb)

        if isinstance(packet.data, bytes):
            p = av.Packet(packet.data)
            p.is_keyframe = True
            pts = dts = tick(packet.timestamp)
        else:
            p = packet.data
            pts = tick(p.pts)
            dts = tick(p.dts) if p.dts is not None else pts
        if self._last_dts is not None and dts <= self._last_dts:
            # Two frames within one tick of the container's clock (AVI's is a frame period).
            shift = self._last_dts + 1 - dts
            pts, dts = pts + shift, dts + shift
        p.stream = self._stream
        p.time_base = tb
        p.pts, p.dts = pts, dts
        try:
            self._out.mux(p)
        except av.FFmpegError as e:
            raise self._error_of(e) from None
        self._last_dts = dts
        self._written += 1

    def _fail(self, e: BaseException) -> None:
        if self._error is None:
            self._error = self._error_of(e)
        self._stopping.set()
        self._finish()

    def _finish(self) -> None:
        """Flushes the encoder into the file and closes it; a failure here is kept as the error."""
        if self._encoder is not None and self._out is not None and self._error is None:
            try:
                for p in self._encoder.encode(None):
                    self._write(self._packet_of(p))
            except Exception as e:
                self._error = self._error_of(e)
        self._encoder = None
        if self._out is not None:
            out, self._out = self._out, None
            try:
                out.close()
            except Exception as e:
                if self._error is None:
                    self._error = self._error_of(e)
        self._ended.set()

    def _error_of(self, e: BaseException) -> BaseException:
        """PyAV's errors as the OSError they stand for (errno and text), others as they are."""
        av = self._av
        if isinstance(e, av.FFmpegError) and not isinstance(e, OSError) and e.errno:
            return OSError(e.errno, os.strerror(e.errno), self._path)
        return e
