"""`serve`: the live preview page (korvex.preview) for one camera, until Ctrl-C."""

from __future__ import annotations

import asyncio
import os
from typing import TextIO

from .args import ServeOptions
from .devices import open_device
from .errors import EXIT_OK, CliError
from .record import start_stream


def check_dependencies() -> None:
    """Raises CliError naming what to install when aiohttp is missing: found before the camera
    starts."""
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        raise CliError("serve needs aiohttp: pip install korvex[serve]") from None


async def serve(options: ServeOptions, out: TextIO, ready: asyncio.Event | None = None) -> None:
    """Opens and starts the camera, serves its page until cancelled, then stops both."""
    from korvex.preview import PreviewServer
    check_dependencies()
    dev = open_device(options.device)
    try:
        start_stream(dev, options.size, options.fps, options.format)
        server = PreviewServer(dev, options.host, options.port)
        try:
            await server.start()
        except OSError as e:  # aiohttp's text lower-cases the system's
            why = os.strerror(e.errno) if e.errno else str(e)
            raise CliError(f"cannot listen on {options.host}:{options.port}: {why}") from None
        try:
            print(f"Serving {dev.mode} from {dev.info.name} ({dev.info.unique_id})", file=out)
            print(f"Open {server.url}  (Ctrl-C to stop)", file=out, flush=True)
            if ready is not None:
                ready.set()
            await asyncio.Event().wait()  # until cancelled (Ctrl-C)
        finally:
            await server.close()
    finally:
        dev.stop()


def cmd_serve(options: ServeOptions, out: TextIO, err: TextIO) -> int:
    asyncio.run(serve(options, out))  # Ctrl-C cancels the serve and ends in KeyboardInterrupt
    return EXIT_OK
