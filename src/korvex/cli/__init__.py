"""python -m korvex: list the cameras present, or stream from one and report how the stream went.

    python -m korvex [list]
    python -m korvex grab [DEVICE] [--size WxH] [--fps N]
                          [--format YUY2|NV12|MJPEG|GREY|Y16|Y10|Y12|UYVY|I420]
                          [--frames N | --seconds S] [--snapshot FILE.png] [--verbose]
    python -m korvex controls [DEVICE] [--set NAME=VALUE ...]
    python -m korvex record [DEVICE] FILE [--size WxH] [--fps N] [--format F] [--seconds S]
    python -m korvex serve [DEVICE] [--size WxH] [--fps N] [--format F] [--host H] [--port N]
    python -m korvex --version

One module per concern: args (the command line), listing (`list`), grab (`grab` and its loop),
controls (`controls`), record (`record`), serve (`serve`, the page in korvex.preview), devices (finding the camera named), stats and report (what a grab measured
and its report), progress (the live line), snapshot (a frame saved as a picture), errors (exit
statuses).
"""

from __future__ import annotations

import argparse
import sys
import warnings

import korvex

from typing import TextIO

from .args import build_parser, controls_options, grab_options, record_options, serve_options
from .controls import cmd_controls
from .errors import EXIT_FAILURE, EXIT_INTERRUPTED, EXIT_OK, EXIT_USAGE, PROG, CliError
from .grab import cmd_grab
from .listing import cmd_list
from .record import cmd_record
from .serve import cmd_serve

__all__ = ["main"]


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit status instead of exiting."""
    out, err = sys.stdout, sys.stderr
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:  # a bad command line or --help: argparse has printed its message
        return e.code if isinstance(e.code, int) else (EXIT_OK if e.code is None else EXIT_USAGE)
    command: str = args.command or "list"
    with warnings.catch_warnings():
        # The commands name the nodes this user may not open in their own words.
        warnings.simplefilter("ignore", korvex.PermissionWarning)
        return _run(command, args, out, err)


def _run(command: str, args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    try:
        if command == "list":
            return cmd_list(out)
        if command == "controls":
            return cmd_controls(controls_options(args), out)
        if command == "record":
            return cmd_record(record_options(args), out, err)
        if command == "serve":
            return cmd_serve(serve_options(args), out, err)
        return cmd_grab(grab_options(args), out, err)
    except CliError as e:
        print(f"{PROG} {command}: error: {e}", file=err)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print("Interrupted.", file=err)
        return EXIT_INTERRUPTED
