"""Camera groups: sets of one frame per camera, all within the tolerance of each other, over 1 to 4
fake cameras whose frames the test stamps itself; drops of either kind (numbers the driver skips,
frames replaced before the group took them) counted in passed_over; bad input; how a group's
waits end (stop, unplug, a dying stream, Ctrl-C) and what they cost while waiting; many threads
on one group.

Time bounds only turn a hang into a failure (PATIENCE); no assertion counts frames that depend on
how fast the threads run.
"""

import errno
import gc
import math
import random
import threading
import time

import pytest

import interrupts
import korvex
from conftest import FAKE_DIR, PATIENCE, QUIET, wait_until
from test_waiting import cpu_seconds

pytestmark = pytest.mark.usefixtures("no_leaks")

F = korvex.Format
BEHAVIOUR = FAKE_DIR.parent / "behaviour"
# The fake's frame interval at 640x480 (vivid's table: 25 fps), in microseconds.
INTERVAL_US = 40_000
BASE_US = 1_000_000_000  # the stamps the tests give start here, far from the clock's start


def names(n):
    return [f"video{i}" for i in range(n)]


def cameras(fake, n, **kwargs):
    return [fake.stream(name, **kwargs) for name in names(n)]


def stamp(us):
    return (us // 1_000_000, us % 1_000_000)


def fill(fake, name, us):
    assert wait_until(lambda: fake.fill(name, timestamp=stamp(us))), f"{name}: no buffer queued"


def published(fake, name):
    """Every frame filled so far has reached the device: the capture thread hands a frame out
    before it gives the buffer back, so all buffers queued again means all frames handed out."""
    assert wait_until(lambda: fake.state(name, "queued") == fake.state(name, "buffers")), name


def drop(fake, name):
    """The driver skips this camera's next frame: its number is used up, no frame comes."""
    fake.set_sequence(name, fake.state(name, "sequence") + 1)


def check_sets(sets, tolerance_s, n):
    """What every run of sets must show, however the threads ran: each set within the tolerance
    and its skew exactly what its stamps say, every camera's frames in order and in one set only,
    and every frame between two of a camera's frames in sets counted as passed over."""
    assert sets, "no set came"
    last = [None] * n
    for s in sets:
        assert len(s) == n and len(s.passed_over) == n
        stamps = [f.timestamp for f in s]
        assert max(stamps) - min(stamps) <= round(tolerance_s * 1e6), s
        assert math.isclose(s.skew, (max(stamps) - min(stamps)) / 1e6, abs_tol=1e-9), s
        assert s.matched_by == "timestamp"
        for i, f in enumerate(s):
            previous = last[i]
            gap = f.sequence - (previous.sequence + 1 if previous is not None else 0)
            assert gap >= 0, f"camera {i}: frame {f.sequence} after {previous.sequence}"
            assert s.passed_over[i] == gap, (i, s, previous, f)
            last[i] = f


# ---- bad input -----------------------------------------------------------------------------------


def test_bad_input_is_refused_naming_it(fake):
    a, b = cameras(fake, 2)
    stopped = korvex.open(fake.camera("video2"))
    cases = [
        ([], {}, ValueError, "at least one device"),
        ([a, b, a], {}, ValueError, "/dev/video0 is given twice"),
        ([a, stopped], {}, ValueError, "/dev/video2 is not running"),
        ([a, "video1"], {}, TypeError, "takes Devices, not str"),
        ([a, b], {"tolerance": -0.001}, ValueError, "tolerance must not be negative"),
        ([a, b], {"tolerance": float("nan")}, ValueError, "NaN"),
        ([a, b], {"tolerance": "1 ms"}, TypeError, "tolerance must be a number"),
    ]
    for devices, kwargs, error, text in cases:
        with pytest.raises(error, match=text):
            korvex.CameraGroup(devices, **kwargs)
    with pytest.raises(TypeError):
        korvex.CameraGroup(5)
    g = korvex.CameraGroup([a, b])
    for timeout, error in ((-1, ValueError), (float("nan"), ValueError), ("soon", TypeError)):
        with pytest.raises(error):
            g.wait(timeout)
        with pytest.raises(error):
            g.frames(timeout)


def test_the_default_tolerance_is_half_the_longest_interval_in_force(fake):
    fast = fake.stream("video0", 640, 480)     # 1/25 s
    slow = fake.stream("video1", 1280, 720)    # 2/25 s
    num, den = slow.mode.interval
    g = korvex.CameraGroup(iter([fast, slow]))
    assert g.tolerance == pytest.approx(num / den / 2)
    assert g.devices == (fast, slow)
    assert repr(g) == "CameraGroup(['/dev/video0', '/dev/video1'], tolerance=0.04)"
    assert korvex.CameraGroup([fast], tolerance=0.001).tolerance == 0.001
    # Started again in another mode, a device changes the default in force.
    slow.stop()
    slow.start(640, 480, 30, F.YUY2)
    fill(fake, "video0", BASE_US)
    fill(fake, "video1", BASE_US)
    assert g.wait(PATIENCE) is not None
    assert g.tolerance == pytest.approx(0.02)


# ---- matching ------------------------------------------------------------------------------------


def test_a_drop_makes_the_set_wait_for_the_next_frames_that_fit(fake):
    a, b = cameras(fake, 2)
    g = korvex.CameraGroup([a, b])
    t = BASE_US
    for k in range(3):
        fill(fake, "video0", t + k * INTERVAL_US)
        fill(fake, "video1", t + k * INTERVAL_US + 5_000)
        s = g.wait(PATIENCE)
        assert [f.sequence for f in s] == [k, k] and s.passed_over == (0, 0)
        assert s.skew == pytest.approx(0.005)
    # Frame 3 of the second camera is lost: the first camera's frame 3 has no partner, and waits.
    fill(fake, "video0", t + 3 * INTERVAL_US)
    drop(fake, "video1")
    assert g.wait(QUIET) is None
    fill(fake, "video0", t + 4 * INTERVAL_US)
    fill(fake, "video1", t + 4 * INTERVAL_US + 5_000)
    s = g.wait(PATIENCE)
    # Never across the gap: frame 4 with frame 4, and each camera's lost frame counted.
    assert [f.sequence for f in s] == [4, 4] and s.passed_over == (1, 1)
    a_frame, b_frame = s
    assert (a_frame.dropped, b_frame.dropped) == (0, 1)
    assert s[-1] is s[1] and s.frames == (a_frame, b_frame) and list(s) == [a_frame, b_frame]
    with pytest.raises(IndexError):
        s[2]
    assert repr(s) == "FrameSet(2 frames, skew=0.005 s, passed_over=(1, 1), by timestamp)"


@pytest.mark.parametrize("loss", ["driver", "slot"])
def test_a_loss_after_a_held_frame_counts_in_the_set_after_it(fake, loss):
    """The second camera's frame 1 is held for its partner when the camera loses frame 2 (the
    driver skips its number, or frame 3 replaces it before the group takes it) and frame 3 is
    taken: the loss lies after frame 1, so it counts in the set of frame 3, not of frame 1.
    Each wait(0) takes what the device has published, so the order is the test's own."""
    a, b = cameras(fake, 2)
    g = korvex.CameraGroup([a, b])
    fill(fake, "video0", BASE_US)
    fill(fake, "video1", BASE_US)
    first = g.wait(PATIENCE)
    fill(fake, "video1", BASE_US + INTERVAL_US)
    published(fake, "video1")
    assert g.wait(0) is None  # frame 1 of the second camera, held
    if loss == "driver":
        drop(fake, "video1")
    else:
        fill(fake, "video1", BASE_US + 2 * INTERVAL_US)  # nobody takes it before frame 3 comes
    fill(fake, "video1", BASE_US + 3 * INTERVAL_US)
    published(fake, "video1")
    assert g.wait(0) is None  # frame 3 taken, held behind frame 1
    fill(fake, "video0", BASE_US + INTERVAL_US)
    second = g.wait(PATIENCE)
    fill(fake, "video0", BASE_US + 3 * INTERVAL_US)
    third = g.wait(PATIENCE)
    sets = [first, second, third]
    assert [[f.sequence for f in s] for s in sets] == [[0, 0], [1, 1], [2, 3]]
    assert [s.passed_over for s in sets] == [(0, 0), (0, 0), (0, 1)]
    assert third[1].dropped == 1
    check_sets(sets, g.tolerance, 2)


def test_frames_farther_apart_than_the_tolerance_are_never_paired(fake):
    devs = cameras(fake, 3)
    g = korvex.CameraGroup(devs, tolerance=0.010)
    t = BASE_US
    # Camera 2 runs 15 ms behind: nothing fits until it catches up.
    for k in range(2):
        fill(fake, "video0", t + k * INTERVAL_US)
        fill(fake, "video1", t + k * INTERVAL_US + 2_000)
        fill(fake, "video2", t + k * INTERVAL_US + 15_000)
        assert g.wait(QUIET) is None
    fill(fake, "video0", t + 2 * INTERVAL_US)
    fill(fake, "video1", t + 2 * INTERVAL_US + 2_000)
    fill(fake, "video2", t + 2 * INTERVAL_US + 9_000)
    s = g.wait(PATIENCE)
    assert [f.sequence for f in s] == [2, 2, 2] and s.passed_over == (2, 2, 2)
    assert s.skew == pytest.approx(0.009)


def test_of_the_frames_that_fit_the_nearest_is_taken(fake):
    a, b = cameras(fake, 2)
    g = korvex.CameraGroup([a, b], tolerance=0.050)  # wider than the interval
    fill(fake, "video0", BASE_US)
    assert g.wait(QUIET) is None
    fill(fake, "video0", BASE_US + INTERVAL_US)
    assert g.wait(QUIET) is None
    fill(fake, "video1", BASE_US + INTERVAL_US - 3_000)
    s = g.wait(PATIENCE)
    assert [f.sequence for f in s] == [1, 0] and s.passed_over == (1, 0)


@pytest.mark.parametrize("n", [2, 3, 4])
def test_sets_over_cameras_with_drops_in_one(fake, n):
    """Stamps jittered around a common beat, some beyond the tolerance; camera 0 loses frames
    at the driver and, when the group is slower than the feed, in its slot. The group waits on
    a thread of its own while the test feeds."""
    devs = cameras(fake, n)
    g = korvex.CameraGroup(devs)
    tolerance = g.tolerance
    rng = random.Random(n)
    sets, errors = [], []

    def consume():
        try:
            sets.extend(g.frames(timeout=PATIENCE))
        except Exception as exc:  # noqa: BLE001 - the test looks at it
            errors.append(exc)

    consumer = threading.Thread(target=consume)
    consumer.start()
    dropped = 0
    for k in range(120):
        beat = BASE_US + k * INTERVAL_US
        for i, name in enumerate(names(n)):
            if i == 0 and rng.random() < 0.2:
                drop(fake, name)
                dropped += 1
                continue
            jitter = rng.choice([0, 1, 1, 1, 2]) * rng.randint(-6_000, 6_000)
            fill(fake, name, beat + jitter)
        # At most one frame of each camera in flight, so that the group sees most of them.
        wait_until(lambda: all(fake.state(name, "done") == 0 for name in names(n)))
    # Stopping a device of the group ends the iteration.
    time.sleep(QUIET)
    devs[-1].stop()
    consumer.join(PATIENCE)
    assert not consumer.is_alive() and not errors, errors
    check_sets(sets, tolerance, n)
    assert dropped > 0 and sum(s.passed_over[0] for s in sets) >= dropped
    print(f"\n[ figures ] {n} cameras: {len(sets)} sets of 120 beats, camera 0 lost {dropped}; "
          f"passed over {[sum(s.passed_over[i] for s in sets) for i in range(n)]}")


def test_a_frame_taken_elsewhere_is_in_no_set_and_not_counted(fake):
    a, b = cameras(fake, 2)
    g = korvex.CameraGroup([a, b])
    fill(fake, "video0", BASE_US)
    fill(fake, "video1", BASE_US)
    stolen = b.wait_frame(PATIENCE)
    assert stolen is not None and stolen.sequence == 0
    assert g.wait(QUIET) is None
    fill(fake, "video0", BASE_US + INTERVAL_US)
    fill(fake, "video1", BASE_US + INTERVAL_US)
    s = g.wait(PATIENCE)
    assert [f.sequence for f in s] == [1, 1] and s.passed_over == (1, 0)


def test_a_frame_waiting_when_the_group_is_made_is_its_first(fake):
    a, b = cameras(fake, 2)
    fill(fake, "video0", BASE_US)
    fill(fake, "video0", BASE_US + INTERVAL_US)   # replaces the first before anyone took it
    assert wait_until(lambda: fake.state("video0", "done") == 0)
    time.sleep(0.05)
    g = korvex.CameraGroup([a, b])
    fill(fake, "video1", BASE_US + INTERVAL_US)
    s = g.wait(PATIENCE)
    # The frame lost before the group existed is not the group's to count.
    assert [f.sequence for f in s] == [1, 0] and s.passed_over == (0, 0)


def test_one_camera_makes_a_set_of_each_frame(fake):
    (a,) = cameras(fake, 1)
    g = korvex.CameraGroup([a])
    fill(fake, "video0", BASE_US)
    s = g.wait(PATIENCE)
    assert len(s) == 1 and s.skew == 0 and s.passed_over == (0,)
    assert repr(s) == "FrameSet(1 frames, skew=0 s, passed_over=(0,), by timestamp)"


# ---- how waits end -------------------------------------------------------------------------------


class GroupWaiter(threading.Thread):
    def __init__(self, call):
        super().__init__(daemon=True)
        self.call = call
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.call()
        except Exception as exc:  # noqa: BLE001 - the test looks at it
            self.error = exc


@pytest.mark.parametrize("end, expect", [
    ("stop", None),
    ("unplug", (korvex.DeviceError, errno.ENODEV, "Camera unplugged: /dev/video1")),
    ("stream_error", (korvex.DeviceError, errno.EIO, "Capture stream failed")),
])
def test_every_waiter_wakes_when_a_camera_of_the_group_ends(fake, end, expect):
    a, b = cameras(fake, 2)
    g = korvex.CameraGroup([a, b])
    fill(fake, "video0", BASE_US)  # a frame held, waiting for its partner
    waiters = [GroupWaiter(g.wait) for _ in range(3)]
    waiters.append(GroupWaiter(lambda: list(g.frames())))
    for w in waiters:
        w.start()
    time.sleep(QUIET)
    assert all(w.is_alive() for w in waiters)
    {"stop": b.stop, "unplug": lambda: fake.unplug("video1"),
     "stream_error": lambda: fake.stream_error("video1")}[end]()
    for w in waiters:
        w.join(PATIENCE)
        assert not w.is_alive(), f"a waiter did not wake after {end}"
    for w in waiters:
        if expect is None:
            assert w.error is None and w.result in (None, [])
        else:
            error, number, text = expect
            assert isinstance(w.error, error) and w.error.errno == number, w.error
            assert str(w.error).startswith(text), w.error
    b.stop()
    if expect is None:
        assert g.wait() is None  # at once while a device is stopped


def test_a_restarted_device_is_followed_into_its_new_stream(fake):
    a, b = cameras(fake, 2)
    g = korvex.CameraGroup([a, b])
    fill(fake, "video1", BASE_US)
    assert g.wait(QUIET) is None
    b.stop()
    assert g.wait(0) is None
    b.start(640, 480, 30, F.YUY2)
    fill(fake, "video0", BASE_US + INTERVAL_US)
    fill(fake, "video1", BASE_US + INTERVAL_US)
    s = g.wait(PATIENCE)
    # The frame of the old stream is passed over; the new stream counts from 0 again.
    assert [f.sequence for f in s] == [0, 0] and s.passed_over == (0, 1)


def test_a_wait_costs_no_processor_time_and_honours_its_time_out(fake):
    devs = cameras(fake, 3)
    g = korvex.CameraGroup(devs)
    fill(fake, "video0", BASE_US)
    t0, c0 = time.monotonic(), cpu_seconds()
    assert g.wait(1.0) is None
    wall, cpu = time.monotonic() - t0, cpu_seconds() - c0
    print(f"\n[ figures ] process CPU over a {wall:.2f} s group wait: {cpu * 1e3:.1f} ms")
    assert 1.0 <= wall < 1.0 + PATIENCE
    assert cpu < 0.1, "the group's wait spins"
    t0 = time.monotonic()
    assert g.wait(0) is None and time.monotonic() - t0 < PATIENCE


def test_ctrl_c_ends_a_group_wait(fake, run_python):
    done = run_python(f"""
        import sys
        sys.path.insert(0, {str(BEHAVIOUR)!r})
        import interrupts
        import korvex
        devs = []
        for name in ("video0", "video1"):
            FAKE.add_node(name)
            FAKE.set_fmt_mode(name, fake_v4l2.FMT_ACCEPT)
            FAKE.set_rate(name, 0)  # frames only when the test fills them: a stalled group
        for i in range(2):
            devs.append(korvex.open(i))
            devs[-1].start(640, 480, 30, korvex.Format.YUY2)
        group = korvex.CameraGroup(devs)

        class AsDevice:  # what interrupts.report asks of a device, answered by the group
            wait_frame = staticmethod(group.wait)
            frames = staticmethod(group.frames)
            is_running = property(lambda self: all(d.is_running for d in devs))

        def unstall():
            for name in ("video0", "video1"):
                FAKE.fill(name)

        interrupts.report(AsDevice(), unstall)
        for d in devs:
            d.close()
        """)
    assert done.returncode == 0, done.stdout + done.stderr
    results = interrupts.parse(done.stdout)
    print(results)
    interrupts.judge(results)


def test_a_group_in_a_cycle_through_a_callback_is_collected(fake):
    def make_cycle():
        held = {}
        devs = [korvex.open(fake.camera(name), on_disconnected=lambda: held["group"].wait(0))
                for name in names(2)]
        for dev in devs:
            dev.start(640, 480, 30, F.YUY2)
        held["group"] = korvex.CameraGroup(devs)

    make_cycle()  # group -> devices -> callbacks -> held -> group, and nothing else
    assert fake.state(None, "streaming") == 2
    for _ in range(3):
        gc.collect()
    # Collected: the devices stopped, their descriptors and the group's notifiers closed.
    assert fake.state(None, "streaming") == 0
    assert fake.state(None, "open_fds") == 0


# ---- threads -------------------------------------------------------------------------------------


@pytest.mark.parametrize("threads", [8])
def test_many_threads_share_one_group(fake, threads):
    """Cameras driven by the fake's own threads; every set goes to one waiter, no frame is in two
    sets, and every frame of a camera up to its latest in a set is in a set or counted."""
    n = 3
    devs = cameras(fake, n)
    g = korvex.CameraGroup(devs, tolerance=1 / 200)  # free-running: within one frame
    for name in names(n):  # from the group's making on: every frame is the group's to count
        fake.set_rate(name, 200)
    taken = [[] for _ in range(threads)]
    errors = []
    enough = threading.Event()
    start = threading.Barrier(threads)

    def consume(mine):
        start.wait()
        try:
            for s in g.frames(timeout=PATIENCE):
                mine.append(s)
                if sum(len(t) for t in taken) >= 200:
                    enough.set()
        except Exception as exc:  # noqa: BLE001 - the test looks at it
            errors.append(exc)

    workers = [threading.Thread(target=consume, args=(taken[i],)) for i in range(threads)]
    for w in workers:
        w.start()
    enough.wait(PATIENCE)
    for d in devs:
        d.stop()
    for w in workers:
        w.join(PATIENCE)
        assert not w.is_alive()
    assert not errors, errors
    sets = [s for t in taken for s in t]
    assert len(sets) >= 1
    seen = set()
    for s in sets:
        stamps = [f.timestamp for f in s]
        assert max(stamps) - min(stamps) <= 5_000
        for i, f in enumerate(s):
            assert (i, f.sequence) not in seen, "a frame in two sets"
            seen.add((i, f.sequence))
    for i in range(n):
        latest = max(s[i].sequence for s in sets)
        assert sum(1 + s.passed_over[i] for s in sets) == latest + 1, i
