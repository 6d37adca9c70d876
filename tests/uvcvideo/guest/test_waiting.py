"""Waiting on uvcvideo: the wait and the counts on the gadget camera's stream, and the stream
resumed by itself after a USB detach and attach while a reader iterates (resume_on_reconnect).
"""

import os
import subprocess
import threading
import time

import pytest

import backends
import korvex
import picture

# These only bound a hang: the node is back about 1.4 s after the attach starts.
NOTICE_WAIT_S = 10.0
FRAME_WAIT_S = 20.0
# Only turns a reader that is never told of a loss into a failure.
LOSS_PATIENCE_S = 30.0


def script(name: str) -> subprocess.Popen:
    return subprocess.Popen(["sh", str(backends.UVC_SCRIPTS / name)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc: subprocess.Popen) -> None:
    out, err = proc.communicate(timeout=backends.UVC_SCRIPT_PATIENCE)
    name = os.path.basename(proc.args[-1])
    assert proc.returncode == 0, f"vm/uvc/{name} failed ({proc.returncode}): {err.strip()}"


def test_a_waiter_gets_whole_frames_and_the_counts_match_the_sequence(uvc_camera):
    with korvex.open(uvc_camera) as dev:
        dev.start(640, 480, 30, korvex.Format.YUY2)
        assert dev.mode.interval == (1, 30)
        # Eight frames at least, and more until one of them was told of a loss: on a loaded host
        # the emulated link may carry so few frames that a look away of three misses none.
        frames = []
        deadline = time.monotonic() + LOSS_PATIENCE_S
        while len(frames) < 8 or not any(f.dropped for f, _ in frames[1:]):
            assert time.monotonic() < deadline, \
                f"no frame lost in {LOSS_PATIENCE_S} s of looking away: {len(frames)} frames"
            f = dev.wait_frame(FRAME_WAIT_S)
            assert f is not None and f.complete
            frames.append((f, picture.counter(f)))
            time.sleep(0.1)  # three frames of 30 fps
        for (a, ca), (b, cb) in zip(frames, frames[1:]):
            assert b.dropped == backends.lost_between(a, b), (a, b)
            assert cb > ca


@pytest.mark.unplugs
def test_resume_after_detach_and_attach_while_streaming(uvc_camera, capsys):
    connected, disconnected = threading.Event(), threading.Event()
    dev = korvex.open(uvc_camera, connected.set, disconnected.set)
    dev.resume_on_reconnect = True
    got = []
    try:
        dev.start(640, 480, 30, korvex.Format.YUY2)
        granted = dev.mode

        def reader():
            for frame in dev.frames():
                got.append((time.monotonic(), picture.counter(frame)))

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        assert backends.wait_until(lambda: len(got) >= 5, FRAME_WAIT_S), f"{len(got)} frames"

        unplug = script("unplug")
        assert disconnected.wait(NOTICE_WAIT_S), "no on_disconnected"
        finish(unplug)
        time.sleep(0.3)
        assert t.is_alive(), "with resume on, the unplug does not end the iteration"
        assert not connected.is_set()

        attach = time.monotonic()
        replug = script("replug")
        assert connected.wait(NOTICE_WAIT_S), "no on_connected after the attach"
        finish(replug)
        assert backends.wait_until(lambda: any(at > attach for at, _ in got), FRAME_WAIT_S), \
            f"no frames after the resume; error: {dev.error}"
        first = next(at for at, _ in got if at > attach)
        with capsys.disabled():
            print(f"\nuvcvideo resume: first frame {first - attach:.2f} s after the attach began")
        assert dev.mode == granted
        assert dev.error is None
        dev.stop()
        t.join(FRAME_WAIT_S)
        assert not t.is_alive()
    finally:
        dev.stop()
        backends.uvc_plug_in()
