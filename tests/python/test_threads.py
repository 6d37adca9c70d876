"""Free-threaded use: many interpreter threads, released together by a barrier, drive one device
and several devices at once with every operation, for a bounded number of rounds. Nothing may
crash or hang, no frame may reach two callers, and a free-threaded interpreter keeps the GIL off.

Each run is a new interpreter with a time limit, so that a deadlock fails the test instead of
hanging the suite. Last, in this interpreter: a thread waiting on a slow driver holds up no other.
"""

import gc
import json
import sysconfig
import threading

import pytest

import korvex

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

SCRIPT = """
import json, random, sys, threading
import korvex

F = korvex.Format
THREADS, ROUNDS, DEVICES = {threads}, {rounds}, {devices}
FORMATS = [F.YUY2, F.NV12]
FULL_TABLE = 84  # the fake's default modes: 42 for each of its two formats


def mode(d):
    # A size of its own per device, so that a frame shows which device it came from.
    return 32 + 16 * d, 24 + 2 * d, FORMATS[d % 2]


def pixels(frame):
    if frame.format is F.NV12:
        y, uv = frame.to_nv12()
        return y.tobytes() + uv.tobytes()
    return frame.to_yuy2().tobytes()


devices = []
for d in range(DEVICES):
    name = f"video{{d}}"
    FAKE.add_node(name)
    FAKE.set_fmt_mode(name, fake_v4l2.FMT_ACCEPT)
    FAKE.set_rate(name, 2000)
    devices.append(korvex.open(d))
for d, dev in enumerate(devices):
    dev.start(*mode(d)[:2], 30, mode(d)[2])

barrier = threading.Barrier(THREADS)
got = [[] for _ in range(THREADS)]
errors = []
counts = [0] * 8


def worker(k):
    rng = random.Random(k)
    try:
        barrier.wait(30)
        for _ in range(ROUNDS):
            d = rng.randrange(DEVICES)
            dev = devices[d]
            op = rng.choices(range(8), weights=(60, 8, 8, 3, 8, 1, 5, 5))[0]
            counts[op] += 1
            if op == 0:
                frame = dev.get_frame()
                if frame is not None:
                    w, h, fmt = mode(d)
                    assert (frame.width, frame.height, frame.format) == (w, h, fmt)
                    seq, bad = FAKE.check_pattern(pixels(frame))
                    assert bad is None, f"pixels differ from offset {{bad}}"
                    got[k].append((d, seq, frame.timestamp))
            elif op == 1:
                assert dev.is_running in (True, False)
            elif op == 2:
                info = dev.info
                assert (info.unique_id, info.index) == (f"/dev/video{{d}}", d)
            elif op == 3:
                assert len(dev.get_supported_formats()) == FULL_TABLE
            elif op == 4:
                w, h, fmt = mode(d)
                dev.start(w, h, 30, fmt)
            elif op == 5:
                dev.stop()
            elif op == 6:
                assert len(korvex.list_devices()) == DEVICES
            else:
                # A device of its own on the same node, opened and dropped without streaming.
                other = korvex.open(d) if rng.random() < 0.5 else korvex.open(korvex.list_devices()[d])
                assert other.info.index == d and other.get_frame() is None
    except BaseException as exc:
        errors.append(f"thread {{k}}: {{exc!r}}")


threads = [threading.Thread(target=worker, args=(k,)) for k in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for dev in devices:
    dev.stop()
del devices, dev
frames = [key for keys in got for key in keys]
print(json.dumps({{
    "errors": errors,
    "frames": len(frames),
    "distinct": len(set(frames)),
    "ops": counts,
    "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),  # added in 3.13
    "left": {{s: FAKE.state(None, s) for s in ("open_fds", "mappings", "watches", "streaming")}},
}}))
"""


@pytest.mark.parametrize("threads, devices", [(8, 1), (12, 1), (8, 4), (16, 3)])
def test_threads_hammer_devices(run_python, threads, devices):
    out = run_python(SCRIPT.format(threads=threads, rounds=800, devices=devices), timeout=120)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["errors"] == []
    # Off on a free-threaded interpreter: streaming must not turn it back on.
    assert result["gil"] is not FREE_THREADED
    assert result["frames"] > 0
    assert result["distinct"] == result["frames"], "a frame was handed out twice"
    assert all(n > 0 for n in result["ops"]), result["ops"]
    assert result["left"] == {"open_fds": 0, "mappings": 0, "watches": 0, "streaming": 0}
    assert "leaked" not in out.stderr


def test_threads_polling_one_stream_share_its_frames_without_duplicates(run_python):
    # Only readers, on a stream that never stops: every frame taken is one the driver filled,
    # none twice, and together they take frames in the order the driver numbered them.
    out = run_python("""
import json, threading, time
import numpy  # imported up front, not by whichever reader exports the first array
import korvex
FAKE.add_node("video0")
FAKE.set_fmt_mode("video0", fake_v4l2.FMT_ACCEPT)
dev = korvex.open(0)
dev.start(64, 48, 30, korvex.Format.YUY2)
THREADS, FRAMES = 8, 400
barrier = threading.Barrier(THREADS + 1)
got = [[] for _ in range(THREADS)]
stop = threading.Event()

def reader(k):
    barrier.wait(30)
    while not stop.is_set():
        f = dev.get_frame()
        if f is not None:
            got[k].append(FAKE.check_pattern(f.to_yuy2().tobytes()))
        else:
            # Pollers that never sleep starve the capture thread on a machine with few cores.
            time.sleep(0.0001)

threads = [threading.Thread(target=reader, args=(k,)) for k in range(THREADS)]
for t in threads:
    t.start()
barrier.wait(30)
for _ in range(FRAMES):
    # Each frame is filled only once the one before it has been taken.
    while FAKE.state("video0", "queued") < 4 or FAKE.state("video0", "done") or \\
            sum(map(len, got)) < FAKE.state("video0", "frames_filled"):
        time.sleep(0.0001)
    FAKE.fill("video0")
while sum(map(len, got)) < FRAMES:
    time.sleep(0.0001)
stop.set()
for t in threads:
    t.join()
dev.stop()
print(json.dumps([[seq for seq, bad in g if bad is None] for g in got]
                 + [[bad for g in got for seq, bad in g if bad is not None]]))
""", timeout=120)
    assert out.returncode == 0, out.stderr
    *per_thread, bad = json.loads(out.stdout)
    assert bad == []
    taken = sorted(seq for seqs in per_thread for seq in seqs)
    assert taken == list(range(400))
    assert all(seqs == sorted(seqs) for seqs in per_thread)
    assert sum(1 for seqs in per_thread if seqs) > 1  # more than one thread took part


# Each call that waits on the kernel, with the ioctl the fake holds it in: while one thread sits
# in a slow driver, another thread's gc.collect() (which stops the world on a free-threaded build
# and takes the GIL on the other) must go through, or every thread of the program waits for the
# camera.
SLOW_KERNEL_CALLS = {
    "list_devices": ("querycap", lambda dev: korvex.list_devices()),
    "open by index": ("querycap", lambda dev: korvex.open(0)),
    "open by path": ("querycap", lambda dev: korvex.open("/dev/video0")),
    "get_supported_formats": ("enum_framesizes", lambda dev: dev.get_supported_formats()),
    "modes": ("enum_fmt", lambda dev: dev.modes()),
    "controls": ("query_ext_ctrl", lambda dev: dev.controls()),
    "get_control": ("g_ext_ctrls", lambda dev: dev.get_control("brightness")),
    "set_control": ("s_ext_ctrls", lambda dev: dev.set_control("brightness", 7)),
    "start": ("s_fmt", lambda dev: dev.start(640, 480, 30, korvex.Format.YUY2)),
}
# How long the fake holds the caller at most. A collection takes milliseconds; one held up by
# the caller ends only when the hold does, which then shows.
HOLD_S = 5.0


@pytest.mark.parametrize("name", list(SLOW_KERNEL_CALLS))
def test_a_call_waiting_on_a_slow_driver_holds_up_no_other_thread(fake, no_leaks, name):
    call, work = SLOW_KERNEL_CALLS[name]
    info = fake.camera()
    fake.add_camera_controls("video0")
    dev = korvex.open(info)
    fake.hold("video0", call, HOLD_S)
    errors = []

    def slow():
        try:
            work(dev)
        except Exception as exc:  # noqa: BLE001 (reported below)
            errors.append(exc)

    held_after_collection = []

    def collect():
        gc.collect()
        held_after_collection.append(fake.held("video0"))

    caller = threading.Thread(target=slow)
    collector = threading.Thread(target=collect)
    caller.start()
    try:
        assert fake.wait_held("video0", 10), f"{name} never reached {call}"
        collector.start()
        collector.join(HOLD_S + 10)
    finally:
        fake.let_go("video0")
        caller.join(HOLD_S + 10)
        dev.stop()
    assert held_after_collection == [True], f"gc.collect() waited for {name} in the driver"
    assert not caller.is_alive() and errors == []
