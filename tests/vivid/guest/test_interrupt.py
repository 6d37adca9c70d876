"""Ctrl-C during a wait on vivid: a stream whose every buffer vivid drops delivers nothing, and
wait_frame and frames() with no time-out must still end at SIGINT, soon, at no CPU cost, leaving
the device streaming. Measured in a child interpreter by tests/behaviour/interrupts.py, the same
child the fake's test runs."""

import pathlib

import children
import interrupts
from v4l2ctl import v4l2_ctl

BEHAVIOUR = pathlib.Path(interrupts.__file__).resolve().parent
# The child's own waits are bounded; this turns a wait that ignores SIGINT into a failure.
CHILD_PATIENCE_S = 120


def test_ctrl_c_ends_every_wait_on_a_stalled_stream(vivid_camera):
    path = vivid_camera.unique_id
    try:
        done = run_child(path)
    finally:
        # A child that failed half-way must not leave vivid starving the tests after it.
        v4l2_ctl("-d", path, "-c", "percentage_of_dropped_buffers=0")
    assert done.returncode == 0, done.stdout + done.stderr
    results = interrupts.parse(done.stdout)
    print(results)
    interrupts.judge(results)


def run_child(path):
    return children.run(["-c", f"""
import sys
sys.path.insert(0, {str(BEHAVIOUR)!r})
import interrupts
import korvex
from v4l2ctl import v4l2_ctl

def dropping(percent):
    v4l2_ctl("-d", {path!r}, "-c", f"percentage_of_dropped_buffers={{percent}}")

dev = korvex.open({path!r})
dev.start(640, 480, 25, korvex.Format.YUY2)
assert dev.wait_frame(30) is not None, "vivid streams"
dropping(100)  # from now on vivid hands no buffer back: a stalled stream
drained = 0
while dev.wait_frame(0.5) is not None:  # frames already on their way
    drained += 1
    assert drained < 100, "vivid goes on delivering while it drops every buffer"
try:
    interrupts.report(dev, lambda: dropping(0))
finally:
    dropping(0)
    dev.close()
"""], CHILD_PATIENCE_S, "the interrupt child (a wait that ignores SIGINT?)")
