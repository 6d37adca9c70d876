"""The threads that share a conversion of a large frame: their number (told, settable, refused
when it makes no sense), results equal to one thread's for every format, and many Python threads
converting at once while the number changes."""

import os
import pathlib
import re
import threading

import numpy as np
import pytest

import korvex
from test_mjpeg import jpeg_of, mjpeg_stream, picture, send

F = korvex.Format

pytestmark = pytest.mark.usefixtures("no_leaks")


@pytest.fixture
def pool_size():
    """Restores the pool's size after the test."""
    saved = korvex.conversion_threads()
    yield saved
    korvex.set_conversion_threads(saved)


def test_the_default_is_the_processes_cores_up_to_eight(pool_size):
    assert pool_size == min(len(os.sched_getaffinity(0)), 8)


def test_the_size_is_set_and_told(pool_size):
    for n in (1, 3, 256, pool_size):
        korvex.set_conversion_threads(n)
        assert korvex.conversion_threads() == n


@pytest.mark.parametrize("bad, error, message", [
    (0, ValueError, "conversion threads must be from 1 to 256, not 0"),
    (-1, ValueError, "conversion threads must be from 1 to 256, not -1"),
    (257, ValueError, "conversion threads must be from 1 to 256, not 257"),
    (10**30, ValueError, f"conversion threads must be from 1 to 256, not {10**30}"),
    (2.0, TypeError, None),
    ("4", TypeError, None),
    (None, TypeError, None),
    (True, TypeError, "conversion threads must be an int"),
])
def test_bad_sizes_are_refused_and_change_nothing(pool_size, bad, error, message):
    korvex.set_conversion_threads(2)
    with pytest.raises(error) as exc:
        korvex.set_conversion_threads(bad)
    if message is not None:
        assert str(exc.value) == message
    assert korvex.conversion_threads() == 2


def frames_of_every_format(fake, w, h):
    """A YUY2 and an NV12 frame of the fake's pattern and a decoded MJPEG frame, w x h."""
    frames = []
    for i, fmt in enumerate((F.YUY2, F.NV12)):
        dev = fake.stream(f"video{i}", width=w, height=h, fmt=fmt)
        frames.append(fake.next_frame(dev, f"video{i}"))
    dev = mjpeg_stream(fake, "video2", w=w, h=h)
    frames.append(send(fake, dev, jpeg_of(picture(3, w, h)), "video2"))
    return frames


# 1280x720 and larger are split into bands at the default threshold; odd sizes end their last
# band mid-pair and, for NV12, on a group of three rows.
@pytest.mark.parametrize("w, h", [(1920, 1080), (1281, 721), (640, 480)])
def test_the_pools_results_are_one_threads_byte_for_byte(fake, pool_size, w, h):
    frames = frames_of_every_format(fake, w, h)
    for frame in frames:
        korvex.set_conversion_threads(1)
        want = frame.convert_to_rgb(), frame.convert_to_bgr()
        for n in (2, 5, 8):
            korvex.set_conversion_threads(n)
            assert np.array_equal(frame.convert_to_rgb(), want[0]), (frame.format, n)
            assert np.array_equal(frame.convert_to_bgr(), want[1]), (frame.format, n)


@pytest.mark.free_threaded(reason="the conversions run side by side only without the GIL")
def test_many_python_threads_convert_at_once_while_the_size_changes(fake, pool_size):
    frames = frames_of_every_format(fake, 1280, 720)
    korvex.set_conversion_threads(1)
    want = [f.convert_to_bgr() for f in frames]
    korvex.set_conversion_threads(4)
    start = threading.Barrier(9)
    done = threading.Event()
    wrong = []

    def convert(t):
        start.wait()
        for i in range(12):
            k = (t + i) % len(frames)
            if not np.array_equal(frames[k].convert_to_bgr(), want[k]):
                wrong.append((t, i, frames[k].format))

    def resize():
        start.wait()
        n = 0
        while not done.is_set():
            korvex.set_conversion_threads(1 + n % 6)
            n += 1

    resizer = threading.Thread(target=resize)
    threads = [threading.Thread(target=convert, args=(t,)) for t in range(8)]
    for t in [resizer, *threads]:
        t.start()
    for t in threads:
        t.join(timeout=60)
    done.set()
    resizer.join(timeout=60)
    assert not any(t.is_alive() for t in [resizer, *threads]), "a conversion never returned"
    assert wrong == []


def readme_example(marker):
    """The README's Python example that contains `marker`."""
    text = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    blocks = re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)
    found = [b for b in blocks if marker in b]
    assert len(found) == 1, f"{len(found)} README examples contain {marker!r}"
    return found[0]


def test_the_readme_example_runs(pool_size, capsys):
    exec(compile(readme_example("set_conversion_threads"), "README.md", "exec"), {})
    assert capsys.readouterr().out == f"{pool_size}\n"
    assert korvex.conversion_threads() == 4


def test_a_forked_child_converts_with_a_pool_of_its_own(fake, pool_size):
    """The pool's threads do not exist in a child forked while they ran (or while one of them held
    the pool's lock); the child's conversions must still finish, and give the same bytes."""
    import time
    import warnings

    frame = frames_of_every_format(fake, 1920, 1080)[0]
    korvex.set_conversion_threads(4)
    want = frame.convert_to_bgr()  # the pool's threads are running now
    stop = threading.Event()
    busy = threading.Thread(target=lambda: [frame.convert_to_bgr() for _ in iter(stop.is_set, True)])
    busy.start()  # converting, so that the fork may come while the pool is in use
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
            pid = os.fork()
        if pid == 0:
            ok = all(np.array_equal(frame.convert_to_bgr(), want) for _ in range(3))
            korvex.set_conversion_threads(2)
            ok = ok and np.array_equal(frame.convert_to_bgr(), want)
            os._exit(0 if ok else 1)
    finally:
        stop.set()
        busy.join()
    deadline = time.monotonic() + 30
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child's conversion never finished")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(done[1]) == 0
