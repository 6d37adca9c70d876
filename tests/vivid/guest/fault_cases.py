"""The cases of the fault tier, each run alone in a child interpreter by test_faults.py:

    python fault_cases.py CASE /dev/videoN

A case asserts what it must and exits 0; a failed assertion, a crash or a hang (the parent's
time-out) fails that case alone. vivid's error injection is driven through its controls, set with
VIDIOC_S_CTRL on a descriptor of the node's own, and every control a case touches is put back
before it ends.
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import os
import re
import resource
import subprocess
import sys
import threading
import time

import korvex

F = korvex.Format

# Only turns a stream that never delivers into a failure.
PATIENCE_S = 10.0
# A capture thread that spins burns a whole core; one that sleeps on the descriptor uses next to
# nothing. Between the two, this fraction of the window is generous for a slow VM.
SPIN_FRACTION = 0.25


def _ioc(direction, nr, size):
    return (direction << 30) | (size << 16) | (ord("V") << 8) | nr


class QueryCtrl(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("type", ctypes.c_uint32), ("name", ctypes.c_char * 32),
                ("minimum", ctypes.c_int32), ("maximum", ctypes.c_int32),
                ("step", ctypes.c_int32), ("default_value", ctypes.c_int32),
                ("flags", ctypes.c_uint32), ("reserved", ctypes.c_uint32 * 2)]


class Control(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("value", ctypes.c_int32)]


VIDIOC_QUERYCTRL = _ioc(3, 36, ctypes.sizeof(QueryCtrl))
VIDIOC_S_CTRL = _ioc(3, 28, ctypes.sizeof(Control))
VIDIOC_G_CTRL = _ioc(3, 27, ctypes.sizeof(Control))
CTRL_FLAG_NEXT_CTRL = 0x80000000
CTRL_TYPE_BUTTON = 4
CTRL_TYPE_CTRL_CLASS = 6


def control_name(label: bytes) -> str:
    """v4l2-ctl's name of a control: its label in lower case, runs of other characters as one _."""
    out, gap = [], False
    for ch in label.decode(errors="replace"):
        if ch.isalnum():
            if gap and out:
                out.append("_")
            gap = False
            out.append(ch.lower())
        else:
            gap = True
    return "".join(out)


class Controls:
    """The node's controls by v4l2-ctl's names, on a descriptor of their own."""

    def __init__(self, path: str):
        self.fd = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        self.ids: dict[str, tuple[int, int, int]] = {}  # name: (id, default, type)
        q = QueryCtrl(id=CTRL_FLAG_NEXT_CTRL)
        for _ in range(1024):  # a driver that never ends its list is cut off
            try:
                fcntl.ioctl(self.fd, VIDIOC_QUERYCTRL, q, True)
            except OSError:
                break
            if q.type != CTRL_TYPE_CTRL_CLASS:
                self.ids[control_name(q.name)] = (q.id, q.default_value, q.type)
            q = QueryCtrl(id=q.id | CTRL_FLAG_NEXT_CTRL)
        self.touched: set[str] = set()

    def set(self, name: str, value: int = 1) -> None:
        assert name in self.ids, f"vivid has no control {name}: {sorted(self.ids)}"
        fcntl.ioctl(self.fd, VIDIOC_S_CTRL, Control(self.ids[name][0], value), True)
        self.touched.add(name)

    def close(self) -> None:
        """Puts back every control set. Not buttons: setting one to any value presses it."""
        for name in self.touched:
            cid, default, kind = self.ids[name]
            if kind != CTRL_TYPE_BUTTON:
                fcntl.ioctl(self.fd, VIDIOC_S_CTRL, Control(cid, default), True)
        os.close(self.fd)


def resources() -> dict:
    """What a stream holds in this process: descriptors, mappings of video nodes, threads."""
    with open("/proc/self/maps") as f:
        maps = sum(1 for line in f if "/dev/video" in line)
    return {"fds": len(os.listdir("/proc/self/fd")), "mappings": maps,
            "threads": len(os.listdir("/proc/self/task"))}


def thread_cpu(tid: int) -> float:
    with open(f"/proc/self/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(dev, width=640, height=480, fps=25, fmt=F.YUY2) -> int:
    """Starts the device; returns the id of its capture thread."""
    before = set(os.listdir("/proc/self/task"))
    dev.start(width, height, fps, fmt)
    new = set(os.listdir("/proc/self/task")) - before
    assert len(new) == 1, f"expected one capture thread, saw {new}"
    return int(new.pop())


def frames_for(dev, seconds: float) -> list:
    """Every frame the device hands out in that many seconds, taken as they come."""
    got = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        f = dev.get_frame()
        if f is not None:
            got.append(f)
        else:
            time.sleep(0.002)
    return got


def first_frame(dev):
    f = dev.wait_frame(PATIENCE_S)
    if f is None:
        raise AssertionError(f"no frame within {PATIENCE_S} s")
    return f


def open_camera(path: str):
    matches = [d for d in korvex.list_devices() if d.unique_id == path]
    assert len(matches) == 1, f"{path} in {korvex.list_devices()}"
    return korvex.open(matches[0])


# ---- the cases ------------------------------------------------------------------------------

START_FAULTS = {
    "reqbufs": ("inject_vidioc_reqbufs_error", "Failed to request buffers"),
    "qbuf": ("inject_vidioc_qbuf_error", "Failed to queue buffer"),
    "streamon": ("inject_vidioc_streamon_error", "Failed to start stream"),
}


def failed_start(path: str, step: str) -> None:
    button, message = START_FAULTS[step]
    ctl = Controls(path)
    try:
        dev = open_camera(path)
        before = resources()
        ctl.set(button)
        try:
            dev.start(640, 480, 25, F.YUY2)
        except korvex.DeviceError as exc:
            assert str(exc) == message, str(exc)
            assert exc.errno is not None and exc.errno > 0, exc.errno
            print(f"{step}: {message} [Errno {exc.errno}] {exc.strerror}")
        else:
            raise AssertionError(f"start succeeded despite {button}")
        assert not dev.is_running
        assert resources() == before, f"left behind: {resources()} after, {before} before"
        # The fault fired once: the same device starts and streams.
        start(dev)
        assert first_frame(dev) is not None
        dev.stop()
        assert resources() == before, f"left behind: {resources()} after, {before} before"
    finally:
        ctl.close()


def dropped_buffers(path: str) -> None:
    """Every buffer dropped: the driver keeps them, nothing is dequeued, no frame, no CPU."""
    ctl = Controls(path)
    try:
        dev = open_camera(path)
        ctl.set("percentage_of_dropped_buffers", 100)
        tid = start(dev)
        cpu = thread_cpu(tid)
        window = 1.5
        got = frames_for(dev, window)
        used = thread_cpu(tid) - cpu
        print(f"dropped: {len(got)} frames, capture thread {used:.3f} s CPU in {window} s")
        assert got == [], f"{len(got)} frames from dropped buffers"
        assert used < SPIN_FRACTION * window, f"capture thread used {used:.3f} s"
        ctl.set("percentage_of_dropped_buffers", 0)
        assert first_frame(dev) is not None
        dev.stop()
    finally:
        ctl.close()


def error_flagged_buffers(path: str) -> None:
    """Every buffer flagged V4L2_BUF_FLAG_ERROR: no frame, no CPU, and frames again after."""
    ctl = Controls(path)
    try:
        dev = open_camera(path)
        # At 2 fps the button, pressed every 5 ms, flags each buffer long before the driver
        # completes it (it flags the next buffer completed).
        tid = start(dev, fps=2)
        assert first_frame(dev) is not None
        stop = threading.Event()

        def press():
            while not stop.is_set():
                ctl.set("inject_v4l2_buf_flag_error")
                time.sleep(0.005)

        presser = threading.Thread(target=press)
        presser.start()
        try:
            time.sleep(0.6)  # a buffer completed before the first press may still come
            dev.get_frame()
            cpu = thread_cpu(tid)
            window = 2.5  # five buffers at 2 fps
            got = frames_for(dev, window)
            used = thread_cpu(tid) - cpu
        finally:
            stop.set()
            presser.join()
        print(f"flagged: {len(got)} frames, capture thread {used:.3f} s CPU in {window} s")
        assert got == [], f"{len(got)} frames from buffers flagged as broken"
        assert used < SPIN_FRACTION * window, f"capture thread used {used:.3f} s"
        assert first_frame(dev) is not None
        dev.stop()
    finally:
        ctl.close()


def in_order(stamps: list[int]) -> list[int]:
    """Steps between successive timestamps, read modulo 2^64 as the library's unsigned
    microseconds wrap."""
    return [((b - a + 2**63) % 2**64) - 2**63 for a, b in zip(stamps, stamps[1:])]


def frames_until(dev, done, limit_s: float = 60.0) -> list:
    """Frames as they come until done(frames) says so; the limit only turns a stream that never
    gets there into a failure."""
    got = []
    deadline = time.monotonic() + limit_s
    while not done(got):
        assert time.monotonic() < deadline, f"not there after {len(got)} frames"
        f = dev.wait_frame(PATIENCE_S)
        assert f is not None, f"the stream ended after {len(got)} frames"
        got.append(f)
    return got


def sequence_wrap(path: str) -> None:
    """vivid starts the sequence 128 frames before 2^32: frames keep coming, in order, across, and
    each frame's count of those it missed stays right."""
    ctl = Controls(path)
    try:
        ctl.set("wrap_sequence_number", 1)
        dev = open_camera(path)
        start(dev, 320, 180, 60)
        # Until 20 frames past the wrap.
        got = frames_until(dev, lambda fs: len(fs) > 1 and fs[0].sequence > fs[-1].sequence >= 20)
        dev.stop()
        steps = in_order([f.timestamp for f in got])
        print(f"sequence wrap: {len(got)} frames, sequences {got[0].sequence}.."
              f"{got[-1].sequence}, timestamp steps {min(steps)}..{max(steps)} us")
        assert got[0].sequence >= 2**32 - 128, got[0].sequence
        assert all(s > 0 for s in steps), steps
        for a, b in zip(got, got[1:]):
            # Never backwards; vivid may number two buffers alike, which loses nothing.
            step = (b.sequence - a.sequence) % 2**32
            assert step < 2**31, (a.sequence, b.sequence)
            assert b.dropped == max(step - 1, 0), (a.sequence, b.sequence)
    finally:
        ctl.close()


# Frame timestamps are the kernel's time in microseconds, modulo 2^64; the kernel's own time is
# nanoseconds in 64 bits, so where it wraps, the microseconds step back by 2^64 / 1000.
KERNEL_WRAP_US = 2**64 // 1000
# A step between successive stamps this long is no step of a running stream but a wrap: far longer
# than any stall of an emulated guest, far shorter than the kernel's wrap.
WRAP_STEP_US = 600_000_000


def timestamp_wrap(path: str) -> None:
    """vivid's 64-bit wrap puts timestamps 16 s before 2^63 ns: frames keep coming across it, in
    order, one step apart in the kernel's time at the wrap as everywhere else."""
    ctl = Controls(path)
    try:
        ctl.set("wrap_timestamp", 1)
        dev = open_camera(path)
        start(dev, 320, 180, 25)
        # Until 10 frames past the point where the kernel's time turns negative (16 s).
        got = frames_until(dev, lambda fs: sum(f.timestamp >= 2**63 for f in fs) >= 10)
        dev.stop()
        stamps = [f.timestamp for f in got]
        steps = in_order(stamps)
        wraps = [i for i, s in enumerate(steps) if s <= 0]
        print(f"timestamp wrap: {len(got)} frames from {stamps[0]} to {stamps[-1]}, wrap step "
              f"{[steps[i] for i in wraps]} us")
        assert stamps[0] < 2**63 // 1000, stamps[0]
        assert len(wraps) == 1, [steps[i] for i in wraps]
        assert 0 < steps[wraps[0]] + KERNEL_WRAP_US < WRAP_STEP_US, steps[wraps[0]]
        # The driver's own numbers say the frames came in order across it (never backwards).
        assert all((b.sequence - a.sequence) % 2**32 < 2**31 for a, b in zip(got, got[1:]))
    finally:
        ctl.close()


def v4l2_ctl(path: str, *args: str) -> str:
    r = subprocess.run(["v4l2-ctl", "-d", path, *args], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, f"v4l2-ctl {' '.join(args)}: {r.returncode}\n{r.stderr}"
    return r.stdout


def interlaced_hdmi(path: str) -> None:
    """vivid's HDMI input at 1080i answers S_FMT with alternating fields, each half the picture:
    start refuses it as it refuses any format it did not ask for, and leaves nothing behind."""
    inputs = re.findall(r"Input\s*:\s*(\d+)\s*\n\s*Name\s*:\s*(.*)", v4l2_ctl(path, "--list-inputs"))
    hdmi = [int(i) for i, name in inputs if name.startswith("HDMI")]
    assert hdmi, f"no HDMI input among {inputs}"
    try:
        v4l2_ctl(path, "-i", str(hdmi[0]))
        blocks = re.split(r"Index:\s*", v4l2_ctl(path, "--list-dv-timings"))[1:]
        wanted = [b.split()[0] for b in blocks
                  if re.search(r"Active width:\s*1920\b", b)
                  and re.search(r"Active height:\s*1080\b", b) and "interlaced" in b]
        assert wanted, "no 1080i timings offered"
        v4l2_ctl(path, f"--set-dv-bt-timings=index={wanted[0]}")
        dev = open_camera(path)
        before = resources()
        for fmt in (F.YUY2, F.NV12):
            try:
                dev.start(1920, 1080, 30, fmt)
            except RuntimeError as exc:
                assert type(exc) is RuntimeError and str(exc) == "Failed to set format", repr(exc)
            else:
                raise AssertionError(f"{fmt}: start took alternating fields for frames")
            assert not dev.is_running
            assert resources() == before, f"left behind: {resources()} after, {before} before"
        print(f"1080i on HDMI input {hdmi[0]} (timings {wanted[0]}): refused")
    finally:
        v4l2_ctl(path, "-i", "0")


NOBODY = 65534


def thread_start_refused(path: str) -> None:
    """A capture thread that cannot be created (threads of the user used up, RLIMIT_NPROC): start
    raises, the device is stopped and holds nothing, and it starts once threads can be made."""
    mode = os.stat(path).st_mode
    os.chmod(path, 0o666)  # the node, opened as nobody below
    try:
        dev = open_camera(path)
        before = resources()
        # Real and effective uid nobody, whose threads the limit counts; the saved uid 0 takes
        # the privilege back afterwards.
        os.setresuid(NOBODY, NOBODY, 0)
        soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
        resource.setrlimit(resource.RLIMIT_NPROC, (1, hard))
        try:
            dev.start(640, 480, 25, F.YUY2)
        except korvex.DeviceError as exc:
            assert str(exc) == "Failed to start capture thread", str(exc)
            assert exc.errno == errno.EAGAIN, exc.errno
        else:
            raise AssertionError("start made a thread despite RLIMIT_NPROC")
        finally:
            os.seteuid(0)  # capabilities back: the limit no longer binds
        assert not dev.is_running
        assert dev.get_frame() is None
        assert resources() == before, f"left behind: {resources()} after, {before} before"
        start(dev)
        assert first_frame(dev) is not None
        dev.stop()
        assert resources() == before, f"left behind: {resources()} after, {before} before"
        print("capture thread refused: DeviceError EAGAIN, nothing left, restart streams")
    finally:
        os.chmod(path, mode & 0o7777)


def qbuf_refusals(path: str) -> None:
    """Re-queues refused again and again (vivid: the next QBUF fails once per press) do not starve
    the stream: each refused buffer is handed back later, so frames keep coming after more
    refusals than the stream has buffers, and nothing more is mapped."""
    ctl = Controls(path)
    try:
        dev = open_camera(path)
        start(dev)
        assert dev.wait_frame(PATIENCE_S) is not None
        streaming = resources()
        refusals = 8  # twice the buffers: without the retry the stream starves after four
        for press in range(refusals):
            ctl.set("inject_vidioc_qbuf_error")
            # The refusal falls on the re-queue after the next frame; frames after it show
            # that the buffer came back.
            for _ in range(3):
                assert dev.wait_frame(PATIENCE_S) is not None, f"starved after {press + 1} refusals"
        print(f"qbuf refusals: frames still coming after {refusals} refused re-queues")
        assert dev.error is None, dev.error
        assert resources() == streaming, f"{resources()} now, {streaming} before the refusals"
        dev.stop()
    finally:
        ctl.close()


KILLS = {"fatal": ("inject_fatal_streaming_error", errno.EIO),
         "disconnect": ("disconnect", errno.ENODEV)}


def killed_stream(path: str, kind: str) -> None:
    """A stream vivid kills (every DQBUF fails: EIO after its fatal streaming error, ENODEV after
    its disconnect control, where the node stays): waiters wake with DeviceError carrying the
    errno, the capture thread sleeps, stop is prompt and lets go of everything, and a new start
    streams."""
    button, cause = KILLS[kind]
    dev = open_camera(path)
    before = resources()
    tid = start(dev)
    assert dev.wait_frame(PATIENCE_S) is not None
    outcomes = []

    def wait():
        try:
            while dev.wait_frame(PATIENCE_S) is not None:
                pass  # a frame captured before the fault may still be handed out
            outcomes.append("no frame")
        except korvex.DeviceError as exc:
            outcomes.append(exc)

    waiters = [threading.Thread(target=wait) for _ in range(2)]
    for w in waiters:
        w.start()
    time.sleep(0.1)
    ctl = Controls(path)
    ctl.set(button)
    # vivid reconnects a disconnected node once its last descriptor closes: this one must not
    # be the last.
    ctl.close()
    for w in waiters:
        w.join(PATIENCE_S)
    assert not any(w.is_alive() for w in waiters), "a waiter was never woken"
    assert all(isinstance(o, korvex.DeviceError) and o.errno == cause for o in outcomes), outcomes
    assert dev.error is not None
    cpu = thread_cpu(tid)
    time.sleep(1.0)
    used = thread_cpu(tid) - cpu
    began = time.monotonic()
    dev.stop()
    took = time.monotonic() - began
    print(f"{kind}: waiters got {outcomes[0]!r}; capture thread {used:.3f} s CPU in 1 s; "
          f"stop {took * 1000:.0f} ms")
    assert used < SPIN_FRACTION, f"the capture thread spins on the dead stream: {used:.3f} s"
    assert resources() == before, f"left behind: {resources()} after, {before} before"
    deadline = time.monotonic() + PATIENCE_S
    while True:  # a disconnected vivid node comes back once nothing holds it
        try:
            start(dev)
            break
        except korvex.DeviceError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
    assert dev.wait_frame(PATIENCE_S) is not None
    assert dev.error is None
    dev.stop()


CASES = {
    "failed_start_reqbufs": lambda p: failed_start(p, "reqbufs"),
    "failed_start_qbuf": lambda p: failed_start(p, "qbuf"),
    "failed_start_streamon": lambda p: failed_start(p, "streamon"),
    "dropped_buffers": dropped_buffers,
    "error_flagged_buffers": error_flagged_buffers,
    "sequence_wrap": sequence_wrap,
    "timestamp_wrap": timestamp_wrap,
    "interlaced_hdmi": interlaced_hdmi,
    "thread_start_refused": thread_start_refused,
    "qbuf_refusals": qbuf_refusals,
    "killed_stream_fatal": lambda p: killed_stream(p, "fatal"),
    "killed_stream_disconnect": lambda p: killed_stream(p, "disconnect"),
}

if __name__ == "__main__":
    CASES[sys.argv[1]](sys.argv[2])
