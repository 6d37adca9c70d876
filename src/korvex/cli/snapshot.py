"""`grab --snapshot`: a frame's picture as RGB, saved as an image file in the format its extension
names, with the path checked before the grab."""

from __future__ import annotations

import io
import os
from typing import TYPE_CHECKING

import korvex

from .errors import CliError

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

    Plane = NDArray[np.uint8]

# BT.601, limited ("studio") range, as UVC cameras and vivid deliver YUY2 and NV12.
_Y_SCALE = 255.0 / 219.0
_RV = 1.596
_GU = 0.392
_GV = 0.813
_BU = 2.017


def check_pillow() -> None:
    """Raises CliError when Pillow is missing: found before streaming, not after."""
    try:
        import PIL  # noqa: F401
    except ImportError:
        raise CliError("--snapshot needs Pillow: pip install pillow") from None


def image_format(path: str) -> str | None:
    """The Pillow format that the path's extension names, tried on a one-pixel picture; None when
    Pillow is missing (check_pillow then says so). Raises ValueError for an extension that names
    no format Pillow can write an RGB picture in."""
    try:
        from PIL import Image
    except ImportError:
        return None
    ext = os.path.splitext(path)[1].lower()
    if not ext:
        raise ValueError("no extension to tell the image format by (such as .png or .jpg)")
    Image.init()
    fmt = Image.registered_extensions().get(ext)
    if fmt is None or fmt not in Image.SAVE:
        raise ValueError(f"{ext} names no image format that can be written (try .png or .jpg)")
    try:
        # Some formats want another picture mode or a library Pillow was built without; found
        # now, on one pixel, rather than after the grab.
        Image.new("RGB", (1, 1)).save(io.BytesIO(), format=fmt)
    except Exception as e:
        raise ValueError(f"an RGB picture cannot be written as {fmt} ({ext}): {e}") from None
    return fmt


def check_writable(path: str) -> None:
    """Raises OSError when the file cannot be written, without changing what is there: an existing
    file is opened for appending, a new one is made and removed again."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
    except FileNotFoundError:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        os.close(fd)
        os.unlink(path)
        return
    os.close(fd)


def _upsample(plane: Plane, rows: int, cols: int, rep_rows: int) -> Plane:
    """Chroma brought to full size by repetition; odd sizes repeat the last sample once more."""
    import numpy as np

    full = np.repeat(plane, 2, axis=1)
    if rep_rows > 1:
        full = np.repeat(full, rep_rows, axis=0)
    pad_r, pad_c = max(0, rows - full.shape[0]), max(0, cols - full.shape[1])
    if pad_r or pad_c:
        full = np.pad(full, ((0, pad_r), (0, pad_c)), mode="edge")
    return full[:rows, :cols]


def _chroma_pair(interleaved: Plane) -> tuple[Plane, Plane]:
    """Splits rows of alternating U,V bytes. An odd width ends on a lone U: its V is the one
    before it (or neutral grey for a row of one pixel)."""
    import numpy as np

    u = interleaved[:, 0::2]
    v = interleaved[:, 1::2]
    if v.shape[1] < u.shape[1]:
        last = v[:, -1:] if v.shape[1] else np.full((v.shape[0], 1), 128, dtype=np.uint8)
        v = np.concatenate([v, last], axis=1)
    return u, v


def yuv_to_rgb(y: Plane, u: Plane, v: Plane) -> Plane:
    """BT.601 limited-range Y'CbCr (all planes full size, uint8) to an (H, W, 3) uint8 RGB image."""
    import numpy as np

    yf = (y.astype(np.float32) - 16.0) * _Y_SCALE
    uf = u.astype(np.float32) - 128.0
    vf = v.astype(np.float32) - 128.0
    # The chroma coefficients above are already scaled for limited range (224 steps).
    rgb = np.empty(y.shape + (3,), dtype=np.float32)
    rgb[..., 0] = yf + _RV * vf
    rgb[..., 1] = yf - _GU * uf - _GV * vf
    rgb[..., 2] = yf + _BU * uf
    return np.clip(np.rint(rgb), 0, 255).astype(np.uint8)


def frame_to_rgb(frame: korvex.Frame) -> Plane:
    """The frame's pixels as RGB, computed in NumPy from its YUY2 or NV12 planes."""
    h, w = frame.height, frame.width
    if frame.format == korvex.Format.YUY2:
        packed = frame.to_yuy2()
        y = packed[:, :, 0]
        u, v = _chroma_pair(packed[:, :, 1])
        return yuv_to_rgb(y, _upsample(u, h, w, 1), _upsample(v, h, w, 1))
    if frame.format == korvex.Format.NV12:
        y, uv = frame.to_nv12()
        u, v = _chroma_pair(uv)
        return yuv_to_rgb(y, _upsample(u, h, w, 2), _upsample(v, h, w, 2))
    raise CliError(f"cannot convert a {frame.format.name} frame to RGB")


def save(frame: korvex.Frame, path: str) -> None:
    """Writes the frame's picture to path, in the format its extension names."""
    # OpenCV publishes no wheel for the free-threaded interpreter, so it cannot be used here:
    # the colour conversion is NumPy's and Pillow only encodes the picture.
    from PIL import Image

    Image.fromarray(frame_to_rgb(frame), "RGB").save(path, format=image_format(path))
