"""How a command ends: its exit statuses, and the error it reports in one line, without a traceback."""

from __future__ import annotations

PROG = "python -m korvex"

EXIT_OK = 0
EXIT_FAILURE = 1  # the camera or the stream let us down
EXIT_USAGE = 2  # argparse's own convention for a bad command line
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report a job ended by Ctrl-C


class CliError(Exception):
    """A camera, a stream or a file that let the command down; reported without a traceback."""


def error_text(e: BaseException) -> str:
    """The exception's message followed by its notes (the cause korvex names, the errno), as one
    line: a traceback would show them, and the command's one line must not lose them."""
    notes = [str(n) for n in getattr(e, "__notes__", ())]
    return ": ".join([str(e), *notes])
