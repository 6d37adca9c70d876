"""How a command ends: its exit statuses, and the error it reports in one line, without a traceback."""

from __future__ import annotations

PROG = "python -m korvex"

EXIT_OK = 0
EXIT_FAILURE = 1  # the camera or the stream let us down
EXIT_USAGE = 2  # argparse's own convention for a bad command line
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report a job ended by Ctrl-C


class CliError(Exception):
    """A camera, a stream or a file that let the command down; reported without a traceback."""
