"""How vivid stamps its frames, as korvex reads it from the dequeued buffers, held against what
v4l2-ctl prints for the same node's buffers."""

import re
import subprocess
import time

import korvex

# vivid's first frame comes within a frame period or two; this only turns a hang into a failure.
PATIENCE_S = 30.0

CLOCKS = {"ts-monotonic": "monotonic", "ts-copy": "copied", "ts-unknown": "unknown"}
SOURCES = {"ts-src-eof": "end_of_frame", "ts-src-soe": "start_of_exposure"}


def wait_until_frame(dev):
    deadline = time.monotonic() + PATIENCE_S
    while (frame := dev.get_frame()) is None and time.monotonic() < deadline:
        time.sleep(0.005)
    return frame


def test_timestamp_clock_and_source_are_the_ones_v4l2_ctl_shows(vivid_camera):
    # v4l2-ctl prints each dequeued buffer, with its timestamp flags, on stderr.
    r = subprocess.run(["v4l2-ctl", "-d", vivid_camera.unique_id, "--stream-mmap",
                        "--stream-count=2", "--verbose"], capture_output=True, text=True,
                       timeout=PATIENCE_S)
    assert r.returncode == 0, r.stderr
    out = r.stdout + r.stderr
    kinds = set(re.findall(r"^cap dqbuf: .*\((ts-[\w-]+), (ts-src-\w+)\)$", out, re.M))
    assert len(kinds) == 1, out
    (clock, source), = kinds
    # vivid stamps CLOCK_MONOTONIC at the end of the frame period.
    assert (clock, source) == ("ts-monotonic", "ts-src-eof")

    dev = korvex.open(vivid_camera)
    assert (dev.timestamp_clock, dev.timestamp_source) == (None, None)
    dev.start(640, 480, 25, korvex.Format.YUY2)
    try:
        assert wait_until_frame(dev) is not None
        assert (dev.timestamp_clock, dev.timestamp_source) == (CLOCKS[clock], SOURCES[source])
    finally:
        dev.stop()
    assert (dev.timestamp_clock, dev.timestamp_source) == (CLOCKS[clock], SOURCES[source])
