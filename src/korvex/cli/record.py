"""`record`: a camera's stream written to a video file for a number of seconds, through
korvex.Recorder."""

from __future__ import annotations

import os
from typing import TextIO

import korvex

from .args import RecordOptions
from .devices import open_device
from .errors import EXIT_FAILURE, EXIT_OK, PROG, CliError
from .grab import _start


def start_stream(dev: korvex.Device, size: tuple[int, int], fps: int, fmt: korvex.Format) -> None:
    """Starts the device in the mode asked, or raises CliError saying why not."""
    from .args import GrabOptions
    try:
        _start(dev, GrabOptions(device=0, size=size, fps=fps, format=fmt, frames=None,
                                seconds=None, snapshot=None, verbose=False))
    except RuntimeError as e:
        raise CliError(f"cannot start {dev.info.unique_id} at {size[0]}x{size[1]} {fps} fps "
                       f"{fmt.name}: {e}") from None


def cmd_record(options: RecordOptions, out: TextIO, err: TextIO) -> int:
    try:
        from korvex.record import Recorder
        Recorder.check_available(options.codec)
    except (ImportError, ValueError) as e:
        raise CliError(str(e)) from None
    folder = os.path.dirname(os.path.abspath(options.file))
    if not os.path.isdir(folder):  # refused before the camera is started
        raise CliError(f"cannot write {options.file}: folder {folder} does not exist")
    dev = open_device(options.device)
    try:
        start_stream(dev, options.size, options.fps, options.format)
        print(f"Recording {dev.mode} from {dev.info.name} ({dev.info.unique_id}) to "
              f"{options.file} for {options.seconds:g} s", file=out, flush=True)
        rec = Recorder(dev, codec=options.codec)
        try:
            try:
                rec.save(options.file)
            except (OSError, ValueError) as e:
                raise CliError(f"cannot write {options.file}: {e}") from None
            rec.wait(options.seconds)
        finally:
            rec.stop()
    finally:
        dev.stop()
    if rec.error is not None:
        print(f"{PROG} record: error: recording stopped after {rec.frames_written} frames: "
              f"{rec.error} (the file so far is closed)", file=err)
        return EXIT_FAILURE
    print(f"Frames written: {rec.frames_written}", file=out)
    if not rec.frames_written:
        print(f"{PROG} record: error: no frame arrived in {options.seconds:g} s", file=err)
        return EXIT_FAILURE
    return EXIT_OK


__all__ = ["cmd_record", "start_stream"]
