"""Where a device's capture thread, its callbacks and the interpreter meet: a callback that uses
its own device while another thread stops it, one that collects garbage, one that drops the last
reference to its device; and scripts that end, or fail, while a device streams.

Each case runs in a new interpreter with a time limit, so that a deadlock fails the test (with
every thread's stack from faulthandler) instead of hanging the suite.
"""

import pytest

import children

COMMON = """
import gc, os, threading, time
import korvex

F = korvex.Format
PATIENCE = 10


def camera(name="video0", rate=200):
    FAKE.add_node(name)
    FAKE.set_fmt_mode(name, fake_v4l2.FMT_ACCEPT)
    FAKE.set_rate(name, rate)


def sysfs_entry(name="video0"):
    return os.path.join(FAKE.sysfs_dir, name)


def wait_until(pred, limit=PATIENCE):
    deadline = time.monotonic() + limit
    while not (value := pred()):
        if time.monotonic() > deadline:
            return pred()
        time.sleep(0.001)
    return value


def nothing_left_open():
    return wait_until(lambda: all(FAKE.state(None, s) == 0
                                  for s in ("open_fds", "mappings", "watches")))
"""


def run(run_python, body, timeout=60):
    out = run_python(COMMON + body, timeout=timeout)
    assert out.returncode == 0, f"exit status {out.returncode}\n{out.stdout}\n{out.stderr}"
    assert "Traceback" not in out.stderr and "Exception ignored" not in out.stderr, out.stderr
    return out.stdout.split()


def test_a_callback_uses_its_device_while_another_thread_stops_it(run_python):
    words = run(run_python, """
inside = threading.Event()
seen = []

def on_connected():
    inside.set()
    deadline = time.monotonic() + 0.3  # well past the moment the main thread calls stop
    while time.monotonic() < deadline:
        dev.get_frame()
        dev.is_running
        dev.info.name
    dev.stop()  # the main thread is stopping it already
    seen.append(threading.get_ident())

camera()
dev = korvex.open(0, on_connected)
for _ in range(5):
    inside.clear()
    dev.start(64, 48, 30, F.YUY2)
    open(sysfs_entry(), "w").close()
    assert inside.wait(PATIENCE)
    dev.stop()
    assert not dev.is_running
    os.unlink(sysfs_entry())
assert nothing_left_open()
dev.start(64, 48, 30, F.YUY2)
assert wait_until(lambda: dev.get_frame() is not None)
dev.stop()
print(len(seen), threading.get_ident() in seen)
""")
    assert words == ["5", "False"]


def test_a_callback_stops_its_own_device_and_the_device_starts_again(run_python):
    words = run(run_python, """
stopped = threading.Event()

def on_disconnected():
    dev.stop()
    stopped.set()

camera()
dev = korvex.open(0, on_disconnected=on_disconnected)
for _ in range(3):
    stopped.clear()
    dev.start(64, 48, 30, F.YUY2)
    assert wait_until(lambda: dev.get_frame() is not None)
    open(sysfs_entry(), "w").close()
    os.unlink(sysfs_entry())
    assert stopped.wait(PATIENCE)
    assert not dev.is_running
    assert nothing_left_open()  # released on the capture thread itself
dev.start(64, 48, 30, F.YUY2)
assert wait_until(lambda: dev.get_frame() is not None)
dev.stop()
print("ok")
""")
    assert words == ["ok"]


def test_start_waits_for_a_callback_that_stopped_its_device_and_still_collects(run_python):
    # start collects the previous capture thread; that thread is still in the callback, which
    # pauses every attached thread to collect garbage.
    words = run(run_python, """
stopped = threading.Event()
collections = []

def on_connected():
    dev.stop()
    stopped.set()
    for _ in range(10):
        collections.append(gc.collect())
        time.sleep(0.005)

camera()
dev = korvex.open(0, on_connected)
for n in range(1, 4):
    stopped.clear()
    dev.start(64, 48, 30, F.YUY2)
    open(sysfs_entry(), "w").close()
    assert stopped.wait(PATIENCE)
    os.unlink(sysfs_entry())
    dev.start(64, 48, 30, F.YUY2)
    assert len(collections) == 10 * n  # the old thread was collected first
    assert wait_until(lambda: dev.get_frame() is not None)
    dev.stop()
assert nothing_left_open()
print("ok")
""")
    assert words == ["ok"]


@pytest.mark.parametrize("how", ["stop", "with"])
def test_a_callback_collects_garbage_while_another_thread_stops_the_device(run_python, how):
    words = run(run_python, f"""
HOW = {how!r}
inside = threading.Event()
collections = []

def on_connected():
    inside.set()
    for _ in range(10):
        [[] for _ in range(1000)]
        collections.append(gc.collect())

camera()
dev = korvex.open(0, on_connected)
for _ in range(5):
    inside.clear()
    # Stopping joins the capture thread while the callback pauses every thread to collect.
    if HOW == "stop":
        dev.start(64, 48, 30, F.YUY2)
        open(sysfs_entry(), "w").close()
        assert inside.wait(PATIENCE)
        dev.stop()
    else:
        with dev:
            dev.start(64, 48, 30, F.YUY2)
            open(sysfs_entry(), "w").close()
            assert inside.wait(PATIENCE)
    assert not dev.is_running
    os.unlink(sysfs_entry())
assert nothing_left_open()
print(len(collections))
""")
    assert words == ["50"]


def test_a_callback_collects_garbage_while_the_device_is_destroyed(run_python):
    words = run(run_python, """
inside = threading.Event()

def on_connected():
    inside.set()
    for _ in range(10):
        gc.collect()

camera()
for _ in range(5):
    inside.clear()
    dev = korvex.open(0, on_connected)
    dev.start(64, 48, 30, F.YUY2)
    open(sysfs_entry(), "w").close()
    assert inside.wait(PATIENCE)
    del dev  # the last reference: destruction stops the device while the callback runs
    assert nothing_left_open()
    os.unlink(sysfs_entry())
print("ok")
""")
    assert words == ["ok"]


@pytest.mark.parametrize("event", ["sysfs", "unplug"])
def test_a_callback_drops_the_last_reference_to_its_device(run_python, event):
    words = run(run_python, f"""
EVENT = {event!r}
done = threading.Event()
holder = {{}}

def on_disconnected():
    holder.clear()  # the last reference to the device
    done.set()

camera()
for _ in range(5):
    done.clear()
    holder["dev"] = korvex.open(0, on_disconnected=on_disconnected)
    holder["dev"].start(64, 48, 30, F.YUY2)
    assert wait_until(lambda: holder["dev"].get_frame() is not None)
    if EVENT == "sysfs":
        open(sysfs_entry(), "w").close()
        os.unlink(sysfs_entry())
    else:
        FAKE.unplug("video0")
    assert done.wait(PATIENCE)
    assert "dev" not in holder
    assert nothing_left_open()
    if EVENT == "unplug":
        FAKE.replug("video0")
print("ok")
""")
    assert words == ["ok"]


def test_the_device_is_freed_elsewhere_while_its_callback_waits_for_that_thread(run_python):
    # Free-threaded CPython frees an object that another thread dropped on the thread that created
    # it, at that thread's next check for pending work: here the main thread, while it holds a
    # lock the callback still needs. Freeing must not wait for the callback there.
    words = run(run_python, """
lock = threading.Lock()
dropped = threading.Event()
holder = {}
finished = []

def on_connected():
    holder.clear()
    dropped.set()
    with lock:
        finished.append(threading.get_ident())

camera()
for n in range(1, 6):
    dropped.clear()
    holder["dev"] = korvex.open(0, on_connected)
    holder["dev"].start(64, 48, 30, F.YUY2)
    with lock:
        open(sysfs_entry(), "w").close()
        assert dropped.wait(PATIENCE)
        for _ in range(200):  # Python code, during which the device object is freed
            time.sleep(0.0005)
    assert wait_until(lambda: len(finished) == n)
    assert nothing_left_open()
    os.unlink(sysfs_entry())
print(len(finished))
""")
    assert words == ["5"]


# Scripts that end while devices stream. Each must exit with its own status, promptly, as often as
# it is run: an atexit hook stops the devices before the interpreter goes away.
SHUTDOWN = {
    "streaming with callbacks": ("""
camera(rate=500)
camera("video1", rate=500)
calls = []
dev = korvex.open(0, lambda: calls.append(1), lambda: calls.append(2))
other = korvex.open(1, calls.append, calls.append)  # would fail if called: wants an argument
dev.start(320, 240, 30, F.YUY2)
other.start(64, 48, 30, F.NV12)
yuy2 = wait_until(dev.get_frame).to_yuy2()
y, uv = wait_until(other.get_frame).to_nv12()
print("streaming")
""", 0),
    "a callback is running as the script ends": ("""
inside = threading.Event()

def on_connected():
    inside.set()
    time.sleep(0.2)
    dev.get_frame()
    dev.is_running

camera()
dev = korvex.open(0, on_connected)
dev.start(64, 48, 30, F.YUY2)
open(sysfs_entry(), "w").close()
assert inside.wait(PATIENCE)
print("streaming")
""", 0),
    "frames and arrays held in globals": ("""
camera(rate=1000)
dev = korvex.open(0)
dev.start(64, 48, 30, F.NV12)
frame = wait_until(dev.get_frame)
y, uv = frame.to_nv12()
info = dev.info
print("streaming")
""", 0),
    "a device kept alive by a cycle through its own callback": ("""
camera(rate=1000)

def make():
    dev = korvex.open(0, lambda: dev.get_frame(), lambda: dev.is_running)
    return dev

# With the collector off, the cycle is still there when the script ends.
gc.disable()
make().start(64, 48, 30, F.NV12)  # held only by the callables that it holds itself
assert FAKE.state("video0", "streaming") == 1
print("streaming")
""", 0),
    "daemon threads poll the device as the script ends": ("""
camera(rate=2000)
dev = korvex.open(0, lambda: None)
dev.start(64, 48, 30, F.YUY2)
taken = []

def poll():
    while True:
        frame = dev.get_frame()
        if frame is not None:
            taken.append(frame.to_yuy2()[0, 0, 0])

for _ in range(4):
    threading.Thread(target=poll, daemon=True).start()
assert wait_until(lambda: len(taken) > 10)
print("streaming")
""", 0),
    "an exception leaves a with block": ("""
camera(rate=500)
with korvex.open(0, lambda: None, lambda: None) as dev:
    dev.start(320, 240, 30, F.YUY2)
    assert wait_until(lambda: dev.get_frame() is not None)
    print("streaming")
    raise RuntimeError("out of the with block")
""", 1),
    "an exception while another device streams": ("""
camera(rate=500)
dev = korvex.open(0, lambda: None)
dev.start(64, 48, 30, F.YUY2)
print("streaming")
raise KeyError("no such thing")
""", 1),
}


# Registered before korvex is imported, so that it runs after korvex's own exit hook.
STREAMS_AT_EXIT = """
import atexit
atexit.register(lambda: print("streams at exit:", FAKE.state(None, "streaming"), flush=True))
"""


# A daemon thread that the interpreter freezes at exit in the middle of a call keeps that call's
# device alive for good. Where nanobind reports the objects still alive at exit (builds with the
# GIL), it reports that device, whatever the library does.
FROZEN_CALLER = pytest.mark.free_threaded(
    reason="with the GIL, nanobind reports the device a frozen daemon thread still holds at exit")


@pytest.mark.parametrize("case", [
    pytest.param(c, marks=FROZEN_CALLER) if c == "daemon threads poll the device as the script ends" else c
    for c in SHUTDOWN])
def test_a_script_ends_while_devices_stream(run_python, case):
    body, status = SHUTDOWN[case]
    for attempt in range(10):
        out = run_python(STREAMS_AT_EXIT + COMMON + body, timeout=30)
        context = f"run {attempt}: exit status {out.returncode}\n{out.stdout}\n{out.stderr}"
        assert out.returncode == status, context
        assert out.stdout == "streaming\nstreams at exit: 0\n", context
        if status == 0:
            assert out.stderr == "", context
        else:
            assert out.stderr.count("Traceback (most recent call last):") == 1, context
            last = out.stderr.rstrip().splitlines()[-1]
            assert last in ("RuntimeError: out of the with block", "KeyError: 'no such thing'"), context
        assert "leaked" not in out.stderr and "Fatal Python error" not in out.stderr, context


# fork while devices stream. The child runs on in the same script and exits through the
# interpreter's normal exit (its hooks included); the parent waits for it, bounded in time.
FORK = children.IN_CHILD


@pytest.mark.parametrize("stops_inherited", [False, True], ids=["leaves", "stops"])
def test_a_forked_child_streams_a_camera_of_its_own_and_exits(run_python, stops_inherited):
    words = run(run_python, FORK + f"""
camera()
camera("video1")
parent = korvex.open(0)
parent.start(64, 48, 30, F.YUY2)
assert wait_until(lambda: parent.get_frame() is not None)


def child():
    FAKE.set_rate("video1", 200)  # the fake's driver thread does not survive the fork
    own = korvex.open(1)
    own.start(64, 48, 30, F.YUY2)
    assert wait_until(lambda: own.get_frame() is not None)
    assert not parent.is_running
    if {stops_inherited}:
        parent.stop()
    # own is left streaming: the exit hook stops it.


print(in_child(child))
assert wait_until(lambda: parent.get_frame() is not None)
parent.stop()
print(nothing_left_open())
""")
    assert words == ["0", "True"]


def test_in_a_forked_child_an_inherited_device_sends_nothing_to_the_driver(run_python):
    words = run(run_python, FORK + """
camera()
dev = korvex.open(0)
dev.start(64, 48, 30, F.YUY2)
assert wait_until(lambda: dev.get_frame() is not None)


def child():
    global dev
    before = [FAKE.calls("video0", c) for c in fake_v4l2.CALLS if c not in ("close", "munmap")]
    assert not dev.is_running
    assert dev.mode is None
    started = time.monotonic()
    dev.wait_frame()  # no capture thread here to wait for: returns at once
    assert time.monotonic() - started < PATIENCE / 2
    dev.stop()
    try:
        dev.start(64, 48, 30, F.YUY2)
    except RuntimeError as e:
        print("refused:", "fork" in str(e))
    assert FAKE.state("video0", "streaming") == 1
    del dev
    gc.collect()
    after = [FAKE.calls("video0", c) for c in fake_v4l2.CALLS if c not in ("close", "munmap")]
    print("calls:", "same" if after == before else f"{before} -> {after}")


print(in_child(child))
assert wait_until(lambda: dev.get_frame() is not None)
dev.stop()
print(nothing_left_open())
""")
    assert words == ["refused:", "True", "calls:", "same", "0", "True"]


def test_a_program_started_while_streaming_holds_no_descriptor_of_the_camera(run_python):
    # close_fds=False: the child keeps every descriptor not marked close-on-exec.
    words = run(run_python, """
import subprocess, sys
LIST = "import os; print(sorted(os.listdir('/proc/self/fd')))"


def child_fds():
    return subprocess.run([sys.executable, "-c", LIST], close_fds=False, check=True,
                          capture_output=True, text=True).stdout


camera()
alone = child_fds()
dev = korvex.open(0)
dev.start(64, 48, 30, F.YUY2)
assert wait_until(lambda: dev.get_frame() is not None)
print(child_fds() == alone)
dev.stop()
""")
    assert words == ["True"]


# Registered before korvex is imported, so that it runs after korvex's own exit hook, as code late
# in a script's exit does (another exit hook, a daemon thread still running).
AFTER_THE_HOOK = """
import atexit

def after_korvex():
    try:
        DEV.start(64, 48, 30, korvex.Format.YUY2)
        print("started after the hook")
    except RuntimeError as e:
        print("refused:", e)
    open(ENTRY, "w").close()  # a hot-plug event, for a capture thread that should not be there
    time.sleep(0.2)
    print("streams:", FAKE.state(None, "streaming"), "callbacks:", len(CALLS), flush=True)

atexit.register(after_korvex)
"""


def test_after_the_exit_hook_no_device_starts_and_no_callback_runs(run_python):
    out = run_python(AFTER_THE_HOOK + COMMON + """
camera(rate=500)
CALLS = []
DEV = korvex.open(0, lambda: CALLS.append("connected"), lambda: CALLS.append("disconnected"))
DEV.start(64, 48, 30, F.YUY2)
assert wait_until(DEV.get_frame)
ENTRY = sysfs_entry()
print("streaming")
""", timeout=30)
    context = f"exit status {out.returncode}\n{out.stdout}\n{out.stderr}"
    assert out.returncode == 0, context
    assert out.stdout == ("streaming\n"
                          "refused: Cannot start a device: the interpreter is shutting down\n"
                          "streams: 0 callbacks: 0\n"), context
    assert out.stderr == "", context


# CPython 3.10 itself may crash at exit while a daemon thread waits for the GIL in its own Python
# code (its take_gil reads the interpreter state after finalization freed it): a script of plain
# daemon threads sleeping and opening files, without korvex, did so in 21 runs of 1500 on a loaded
# host, and 3.11 to 3.13 in none. So there, an exit hook that runs after korvex's (registered
# before korvex is imported) lets finalization begin only once every thread of the script is
# inside a call into korvex, where it now sleeps for good, or parked by itself.
DRAIN_AT_EXIT = """
import atexit, sys, threading, time as _time
EXITING = threading.Event()
BUSY = {}  # thread ident: True while the thread runs its own Python code


def _drain():
    EXITING.set()
    deadline = _time.monotonic() + 10
    while any(BUSY.values()) and _time.monotonic() < deadline:
        _time.sleep(0.001)


if sys.version_info < (3, 11):
    atexit.register(_drain)


def busy():
    BUSY[threading.get_ident()] = True


def calling(f, *args):
    BUSY[threading.get_ident()] = False
    try:
        return f(*args)
    finally:
        BUSY[threading.get_ident()] = True


def park_when_exiting():
    if EXITING.is_set():
        BUSY[threading.get_ident()] = False
        never = threading.Lock()
        never.acquire()
        never.acquire()  # waits for good, detached
"""

# Daemon threads that keep starting, stopping and waiting on four devices (converting what they
# get) while hot-plug events fire, as the script ends: the exit hook stops each device while
# another thread starts it again, and the other calls come back during or after the hook. Before
# the exit hook kept devices from starting again, about one run in 150 crashed (SIGSEGV: a capture
# thread brought back after the hook took a reference to a callable the hook was letting go of)
# or hung at exit.
RESTARTS_AT_EXIT = """
N = 4
fired = []
for i in range(N):
    camera(f"video{i}", rate=1000)
devs = []
for i in range(N):
    dev = korvex.open(i, lambda: fired.append(1), lambda: fired.append(0))
    dev.start(64, 48, 30, F.YUY2)
    devs.append(dev)

def restart(dev):
    busy()
    while True:
        try:
            calling(dev.start, 64, 48, 30, F.YUY2)
        except RuntimeError:
            pass  # refused once the exit hook has begun

calls = []

def take(dev):
    busy()
    while True:
        calls.append(1)
        try:
            frame = calling(dev.wait_frame, 0.01)
            if frame is not None and frame.complete:
                calling(frame.to_rgb)
        except RuntimeError:
            pass  # a stream that an unplug killed

def stop(dev):
    busy()
    while True:
        time.sleep(0.002)
        park_when_exiting()
        calls.append(1)
        calling(dev.stop)

def plug():
    busy()
    entries = [sysfs_entry(f"video{i}") for i in range(N)]
    while True:
        park_when_exiting()
        for e in entries:
            open(e, "w").close()
        for e in entries:
            try:
                os.remove(e)
            except FileNotFoundError:
                pass  # the other plugging thread was first

for dev in devs:
    for _ in range(2):
        threading.Thread(target=restart, args=(dev,), daemon=True).start()
for _ in range(2):
    threading.Thread(target=plug, daemon=True).start()
# Patient: on two cores shared with four other interpreters' suites, a free-threaded child's
# threads can take well over ten seconds to get there.
assert wait_until(lambda: len(fired) >= 50, 40)
# Started once the hot-plug callbacks come, which the stops would otherwise hold back on a small
# host: these calls are under way as the script ends.
for dev in devs:
    threading.Thread(target=take, args=(dev,), daemon=True).start()
    threading.Thread(target=stop, args=(dev,), daemon=True).start()
assert wait_until(lambda: len(calls) >= 16, 40)
print("ready")
"""


# On builds with the GIL before 3.14 a daemon thread whose start, stop or wait comes back after the
# exit hook would re-attach during finalization and be ended with pthread_exit, whose forced unwind
# through a noexcept destructor aborts the process; such a thread sleeps instead.
def test_threads_starting_devices_as_the_script_ends_never_crash_or_hang_it(run_python):
    # Bounded in count and in time, a few children at a time: one per two cores this process may
    # run on, up to four. Each child spins eighteen threads; more children than that starve each
    # one's main thread past its time-out on a small host (os.cpu_count() counts cores a CPU mask
    # may forbid).
    import concurrent.futures
    import os
    import time as clock

    runs, deadline = 300, clock.monotonic() + 120.0
    width = max(1, min(4, len(os.sched_getaffinity(0)) // 2))
    done = 0
    with concurrent.futures.ThreadPoolExecutor(width) as pool:
        pending, submitted = set(), 0
        while True:
            while submitted < runs and len(pending) < width and clock.monotonic() < deadline:
                script = DRAIN_AT_EXIT + COMMON + RESTARTS_AT_EXIT
                pending.add(pool.submit(run_python, script, 90))
                submitted += 1
            if not pending:
                break
            finished, pending = concurrent.futures.wait(
                pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for f in finished:
                out = f.result()
                context = f"run {done}: exit status {out.returncode}\n{out.stdout}\n{out.stderr}"
                assert out.returncode == 0 and out.stdout == "ready\n", context
                assert "Fatal Python error" not in out.stderr, context
                done += 1
    print(f"{done} runs ended cleanly")
    assert done > 0


def test_every_detach_of_the_module_can_sleep_through_the_exit():
    # A plain nb::gil_scoped_release anywhere in the bindings brings the abort at exit back for the
    # calls that go through it, on every build with the GIL before 3.14.
    import pathlib
    import re

    sources = pathlib.Path(__file__).resolve().parents[2] / "src" / "module"
    plain = [f"{path.name}:{number}"
             for path in sorted(sources.glob("*.[ch]*"))
             for number, line in enumerate(path.read_text().splitlines(), 1)
             if re.search(r"\bgil_scoped_release\b", line.split("//")[0])]
    assert sources.is_dir() and not plain, plain
