"""`grab --snapshot`: a frame's picture, saved as an image file in the format its extension names,
with the path checked before the grab."""

from __future__ import annotations

import io
import os

import korvex

from .errors import CliError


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


def save(frame: korvex.Frame, path: str) -> None:
    """Writes the frame's picture to path, in the format its extension names. Raises RuntimeError
    for a frame whose picture cannot be had (an MJPEG frame that does not decode)."""
    from PIL import Image

    # The library converts (YUY2 and NV12 as BT.601 limited range, MJPEG decoded); Pillow only
    # encodes the picture.
    Image.fromarray(frame.convert_to_rgb(), "RGB").save(path, format=image_format(path))
