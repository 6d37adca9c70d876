"""One measurement per call, for korvex and the Python peers; each returns a dict of raw figures.

    python bench/workers.py NAME '{"path": "/dev/video0", ...}'     prints one JSON line

Run as a script by the suites (a fresh process per measurement, so that one reader's heap, threads
or page cache never colours the next one's figures), or imported by bench/python_cost.py, which
puts the fake kernel in front of the same code. The korvex and plain-Python workers need the
free-threaded interpreter for their thread counts to mean anything; the OpenCV workers run on the
GIL interpreter of the peers' venv (bench/make-peers-venv). Imports of korvex, cv2 and numpy are
local so that each interpreter loads only what it has.
"""

import json
import os
import resource
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import v4l2py  # noqa: E402

# Long enough for a 4K frame at 2 fps under TCG; a stream that stays silent longer is broken.
FRAME_TIMEOUT_S = 10.0


def mono_us():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000


# ---- per-thread and per-process CPU ------------------------------------------------------------

def task_ids():
    return {int(t) for t in os.listdir("/proc/self/task")}


def task_usage(tid="thread-self"):
    """(cpu ns, minor faults, times scheduled) of one thread of this process: schedstat's run
    time and run count and stat's minflt, the counters the native capture benchmark reads too."""
    base = "/proc/thread-self" if tid == "thread-self" else f"/proc/self/task/{tid}"
    with open(f"{base}/schedstat") as f:
        sched = f.read().split()
    with open(f"{base}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(sched[0]), int(fields[7]), int(sched[2])  # minflt: field 10 of stat


def process_usage():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return int((ru.ru_utime + ru.ru_stime) * 1e9), ru.ru_minflt


def system_busy():
    """(busy jiffies, all jiffies) of the whole machine, to see whether it was saturated."""
    with open("/proc/stat") as f:
        v = [int(x) for x in f.readline().split()[1:]]
    idle = v[3] + v[4]
    return sum(v) - idle, sum(v)


def frames_between(stamps_us):
    """Frames the driver produced after the first of a list of taken frames' timestamps, and the
    frame interval. A gap of k intervals counts k, so that a frame the reader missed still counts
    as one the capture thread handled; the driver's jitter (under TCG a delivery may come half an
    interval late) is not taken for a missed frame."""
    deltas = [b - a for a, b in zip(stamps_us, stamps_us[1:])]
    if not deltas:
        return 0, 0.0
    step = statistics.median(deltas)
    if step <= 0:
        return len(deltas), 0.0
    return sum(max(1, int(d / step + 0.25)) for d in deltas), step


# ---- korvex --------------------------------------------------------------------------------------

def open_korvex(path):
    import korvex
    for info in korvex.list_devices():
        if info.unique_id == path:
            return korvex.open(info)
    raise RuntimeError(f"korvex does not list {path}")


def _korvex_format(fmt):
    import korvex
    return korvex.Format.NV12 if fmt in ("NV12",) else korvex.Format.YUY2


def start_korvex(path, width, height, fps, fmt, zero_copy=False):
    """Starts a device and returns it with the id of the capture thread it started."""
    dev = open_korvex(path)
    dev.zero_copy = zero_copy
    before = task_ids()
    dev.start(width, height, fps, _korvex_format(fmt))
    new = task_ids() - before
    if len(new) != 1:
        dev.stop()
        raise RuntimeError(f"expected one new thread after start, saw {sorted(new)}")
    return dev, new.pop()


def next_frame(dev, poll_s=0.002):
    deadline = time.monotonic() + FRAME_TIMEOUT_S
    while True:
        f = dev.get_frame()
        if f is not None:
            return f
        if time.monotonic() > deadline:
            raise RuntimeError("no frame")
        time.sleep(poll_s)


def korvex_cost(path, width, height, fmt, fps, frames, warmup, reader="take", poll_ms=2,
                zero_copy=False):
    """CPU of the capture thread per frame. reader "take": a reader polls every poll_ms and takes
    each frame, holding the previous one (so frames are freed on the reader's thread); "none": no
    frame is taken in the window, each new frame replaces and frees the last one on the capture
    thread. zero_copy: the device's frames show the driver's buffers instead of a copy."""
    dev, tid = start_korvex(path, width, height, fps, fmt, zero_copy)
    poll_s = poll_ms / 1000
    try:
        # Warm up as the window reads: each frame held until the next is taken, so the pixel
        # blocks the device recycles in that pattern (two) exist before the window opens.
        stamps, held = [], None
        for _ in range(max(2, warmup)):
            held = next_frame(dev, poll_s)
            stamps.append(held.timestamp)
        _, step = frames_between(stamps)
        held = next_frame(dev, poll_s)
        t0 = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        c0, f0, n0 = task_usage(tid)
        r0 = task_usage()[0]
        window = [held.timestamp]
        if reader == "take":
            while len(window) <= frames:
                held = next_frame(dev, poll_s)
                window.append(held.timestamp)
            captured, _ = frames_between(window)
        else:
            del held
            time.sleep(frames * step / 1e6)
            last = next_frame(dev, poll_s)
            captured = max(1, round((last.timestamp - window[0]) / step))
        c1, f1, n1 = task_usage(tid)
        r1 = task_usage()[0]
        t1 = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        shown = held if reader == "take" else last
        w, h = shown.width, shown.height
    finally:
        dev.stop()
    return {"peer": "korvex", "reader": reader, "zero_copy": zero_copy, "width": w, "height": h, "fmt": fmt,
            "frames": captured, "step_us": step, "cpu_ns": c1 - c0, "minflt": f1 - f0,
            "wakeups": n1 - n0, "reader_cpu_ns": r1 - r0, "tid": tid, "t0_ns": t0, "t1_ns": t1}


# ---- plain Python: ioctl + mmap + bytes ------------------------------------------------------------

def _fourcc_name(fmt):
    return "NV12" if fmt == "NV12" else "YUYV"


def pymmap_cost(path, width, height, fmt, fps, frames, warmup, buffers=4):
    """CPU per frame of one Python thread that polls, dequeues, copies the buffer into bytes and
    queues it again."""
    cap = v4l2py.Capture(path, width, height, _fourcc_name(fmt), fps, buffers)
    buf = cap.new_buffer()
    try:
        def one():
            deadline = time.monotonic() + FRAME_TIMEOUT_S
            while True:
                cap.wait(int(FRAME_TIMEOUT_S * 1000))
                r = cap.read(buf)
                if r is not None:
                    return r
                if time.monotonic() > deadline:
                    raise RuntimeError("no frame")

        for _ in range(warmup):
            one()
        c0, f0, _ = task_usage()
        seqs = [one()[2] for _ in range(frames)]
        c1, f1, _ = task_usage()
    finally:
        cap.close()
    return {"peer": "python-mmap", "python": sys.version.split()[0], "width": cap.width,
            "height": cap.height, "fmt": fmt, "frames": frames,
            "dropped": seqs[-1] - seqs[0] + 1 - len(seqs), "cpu_ns": c1 - c0, "minflt": f1 - f0}


# ---- OpenCV -----------------------------------------------------------------------------------------

def _open_cv(path, width, height, fmt, fps, convert, buffers=None):
    import cv2
    cap = cv2.VideoCapture(path, cv2.CAP_V4L2)
    if not cap.isOpened():
        raise RuntimeError(f"OpenCV cannot open {path}")
    cap.set(cv2.CAP_PROP_FOURCC, cv2.VideoWriter_fourcc(*_fourcc_name(fmt)))
    cap.set(cv2.CAP_PROP_FRAME_WIDTH, width)
    cap.set(cv2.CAP_PROP_FRAME_HEIGHT, height)
    cap.set(cv2.CAP_PROP_FPS, fps)
    if buffers:
        cap.set(cv2.CAP_PROP_BUFFERSIZE, buffers)
    cap.set(cv2.CAP_PROP_CONVERT_RGB, 1 if convert else 0)
    got = (int(cap.get(cv2.CAP_PROP_FRAME_WIDTH)), int(cap.get(cv2.CAP_PROP_FRAME_HEIGHT)))
    if got != (width, height):
        cap.release()
        raise RuntimeError(f"OpenCV streams {got}, not {width}x{height}")
    return cap


def opencv_cost(path, width, height, fmt, fps, frames, warmup, convert):
    """CPU per frame of VideoCapture.read() in a loop, over the whole process (OpenCV may convert
    on threads of its own)."""
    import cv2
    cap = _open_cv(path, width, height, fmt, fps, convert)
    try:
        for _ in range(warmup):
            ok, img = cap.read()
            if not ok:
                raise RuntimeError("read failed")
        c0, f0 = process_usage()
        stamps = []
        for _ in range(frames):
            ok, img = cap.read()
            if not ok:
                raise RuntimeError("read failed")
            stamps.append(cap.get(cv2.CAP_PROP_POS_MSEC) * 1000)
        c1, f1 = process_usage()
        shape = list(img.shape)
    finally:
        cap.release()
    produced, _ = frames_between(stamps)
    return {"peer": "opencv-bgr" if convert else "opencv-raw", "opencv": cv2.__version__,
            "threads": cv2.getNumThreads(), "width": width, "height": height, "fmt": fmt,
            "frames": frames, "dropped": produced - (len(stamps) - 1), "shape": shape,
            "cpu_ns": c1 - c0, "minflt": f1 - f0}


# ---- freshness: a reader that takes work_s per frame ---------------------------------------------

def _ages_summary(peer, ages_ms, extra=None):
    out = {"peer": peer, "frames": len(ages_ms), "median_ms": statistics.median(ages_ms),
           "max_ms": max(ages_ms), "min_ms": min(ages_ms)}
    out.update(extra or {})
    return out


def fresh(impl, path, width=640, height=480, fmt="YUY2", fps=25, frames=30, warmup=3, work_s=0.1):
    """Age of each frame when the reader takes it (CLOCK_MONOTONIC minus the driver's timestamp),
    for a reader that works work_s on every frame."""
    ages = []
    if impl == "korvex":
        dev, _ = start_korvex(path, width, height, fps, fmt)
        try:
            for i in range(warmup + frames):
                f = next_frame(dev, 0.001)
                if i >= warmup:
                    ages.append((mono_us() - f.timestamp) / 1000)
                del f
                time.sleep(work_s)
        finally:
            dev.stop()
        return _ages_summary("korvex", ages)
    if impl == "python-mmap":
        cap = v4l2py.Capture(path, width, height, _fourcc_name(fmt), fps)
        buf = cap.new_buffer()
        try:
            i = 0
            while i < warmup + frames:
                cap.wait(int(FRAME_TIMEOUT_S * 1000))
                r = cap.read(buf)
                if r is None:
                    continue
                if i >= warmup:
                    ages.append((mono_us() - r[1]) / 1000)
                i += 1
                time.sleep(work_s)
        finally:
            cap.close()
        return _ages_summary("python-mmap", ages)
    if impl == "opencv":
        import cv2
        cap = _open_cv(path, width, height, fmt, fps, convert=True)
        try:
            for i in range(warmup + frames):
                ok, _img = cap.read()
                if not ok:
                    raise RuntimeError("read failed")
                if i >= warmup:
                    ages.append(mono_us() / 1000 - cap.get(cv2.CAP_PROP_POS_MSEC))
                time.sleep(work_s)
            buffers = cap.get(cv2.CAP_PROP_BUFFERSIZE)
        finally:
            cap.release()
        return _ages_summary("opencv", ages, {"buffers": buffers})
    raise ValueError(impl)


# ---- Python cost of one call, from several threads -----------------------------------------------

def _caller(impl, dev_or_cap, fmt):
    """A factory of callables, one per thread, each of which makes one non-waiting attempt and
    returns whether it yielded a frame. Each thread gets its own closure and bound method: in
    3.13t every reference taken to an object that threads share is an atomic on that object, and
    the loop should not add such traffic of its own beyond what the call itself does."""
    if impl == "korvex":
        dev = dev_or_cap

        def make():
            get = dev.get_frame
            if fmt == "NV12":
                def call():
                    f = get()
                    if f is None:
                        return False
                    f.to_nv12()
                    return True
            else:
                def call():
                    f = get()
                    if f is None:
                        return False
                    f.to_yuy2()
                    return True
            return call
        return make
    if impl == "builtin":
        def make():
            length = [].__len__  # a C method of an object of this thread alone

            def call():
                return length() < 0
            return call
        return make
    cap = dev_or_cap

    def make():
        read = cap.read
        buf = cap.new_buffer()  # each thread dequeues into its own record

        def call():
            return read(buf) is not None
        return call
    return make


def _open_impl(impl, path, width, height, fmt, fps):
    """The device or stream, its closer, after one frame has gone all the way through (the first
    export imports NumPy, which takes seconds under TCG)."""
    if impl == "korvex":
        dev, _ = start_korvex(path, width, height, fps, fmt)
        try:
            f = next_frame(dev)
            f.to_nv12() if fmt == "NV12" else f.to_yuy2()
        except BaseException:
            dev.stop()
            raise
        return dev, dev.stop
    cap = v4l2py.Capture(path, width, height, _fourcc_name(fmt), fps)
    try:
        buf = cap.new_buffer()
        deadline = time.monotonic() + FRAME_TIMEOUT_S
        while cap.read(buf) is None:
            if time.monotonic() > deadline:
                raise RuntimeError("no frame")
            cap.wait(100)
    except BaseException:
        cap.close()
        raise
    return cap, cap.close


def _pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * q))] if xs else None


def pycost(impl, path, width, height, fmt, fps, threads, seconds, pace_ms=1.0):
    """Every thread polls the device every pace_ms and times each call: one that returns a frame
    (korvex: get_frame + to_yuy2/to_nv12; plain Python: DQBUF + bytes copy + QBUF) and one that
    finds nothing (get_frame -> None; DQBUF -> EAGAIN) are reported apart."""
    obj, close = _open_impl(impl, path, width, height, fmt, fps)
    make = _caller(impl, obj, fmt)
    try:
        time.sleep(0.3)
        hit = [[] for _ in range(threads)]
        miss = [[] for _ in range(threads)]
        barrier = threading.Barrier(threads + 1)
        stop = [False]
        pace = pace_ms / 1000

        def run(i):
            call = make()
            h, m = hit[i], miss[i]
            clock = time.perf_counter_ns
            barrier.wait()
            while not stop[0]:
                t0 = clock()
                got = call()
                t1 = clock()
                (h if got else m).append(t1 - t0)
                if pace:
                    time.sleep(pace)

        ts = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
        for t in ts:
            t.start()
        barrier.wait()
        time.sleep(seconds)
        stop[0] = True
        for t in ts:
            t.join()
    finally:
        close()
    hits = [x for h in hit for x in h]
    misses = [x for m in miss for x in m]
    return {"peer": impl, "threads": threads, "width": width, "height": height, "fmt": fmt,
            "seconds": seconds, "frames": len(hits), "empty": len(misses),
            "frame_call_us": statistics.median(hits) / 1000 if hits else None,
            "frame_call_p90_us": _pct(hits, 0.9) / 1000 if hits else None,
            "empty_call_us": statistics.median(misses) / 1000 if misses else None}


def hammer(impl, path, threads, seconds, width=640, height=480, fmt="YUY2", fps=25):
    """Calls per second from `threads` threads that call without pause. impl "korvex" calls
    get_frame (exporting what it returns); "python-mmap" tries DQBUF (copying what it gets);
    "builtin" calls a C method of an object of the thread's own in the same loop: the
    interpreter's own ceiling on this machine."""
    close = None
    if impl == "builtin":
        make = _caller(impl, None, fmt)
    else:
        obj, close = _open_impl(impl, path, width, height, fmt, fps)
        make = _caller(impl, obj, fmt)
    try:
        time.sleep(0.3)
        calls = [0] * threads
        frames = [0] * threads
        barrier = threading.Barrier(threads + 1)
        stop = [False]

        def run(i):
            call = make()
            block = range(256)  # the shared stop flag is read once per block, not per call
            n = g = 0
            barrier.wait()
            while not stop[0]:
                for _ in block:
                    if call():
                        g += 1
                n += 256
            calls[i], frames[i] = n, g

        ts = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
        for t in ts:
            t.start()
        barrier.wait()
        t0 = time.perf_counter()
        b0 = system_busy()
        time.sleep(seconds)
        stop[0] = True
        for t in ts:
            t.join()
        elapsed = time.perf_counter() - t0
        b1 = system_busy()
    finally:
        if close:
            close()
    return {"peer": impl, "threads": threads, "calls_per_s": sum(calls) / elapsed,
            "frames_per_s": sum(frames) / elapsed,
            "busy": (b1[0] - b0[0]) / max(1, b1[1] - b0[1]), "cpus": os.cpu_count()}


# ---- several cameras at once -------------------------------------------------------------------

def korvex_scale(paths, width, height, fmt, fps, seconds, warmup_s=1.0, poll_ms=2):
    """k devices streaming at once; one reader thread takes every device's frames in turn. CPU per
    frame of each capture thread over the same window."""
    devs, tids = [], []
    try:
        for p in paths:
            d, t = start_korvex(p, width, height, fps, fmt)
            devs.append(d)
            tids.append(t)
        stamps = [[] for _ in devs]
        held = [None] * len(devs)

        def sweep(record):
            for i, d in enumerate(devs):
                f = d.get_frame()
                if f is not None:
                    held[i] = f
                    if record:
                        stamps[i].append(f.timestamp)

        end = time.monotonic() + warmup_s
        while time.monotonic() < end:
            sweep(False)
            time.sleep(poll_ms / 1000)
        u0 = [task_usage(t) for t in tids]
        b0 = system_busy()
        for i in range(len(devs)):
            if held[i] is not None:
                stamps[i].append(held[i].timestamp)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            sweep(True)
            time.sleep(poll_ms / 1000)
        u1 = [task_usage(t) for t in tids]
        b1 = system_busy()
    finally:
        for d in devs:
            d.stop()
    per = []
    for i, p in enumerate(paths):
        n, step = frames_between(stamps[i])
        per.append({"dev": p, "frames": n, "step_us": step, "cpu_ns": u1[i][0] - u0[i][0],
                    "minflt": u1[i][1] - u0[i][1], "wakeups": u1[i][2] - u0[i][2]})
    return {"peer": "korvex", "cameras": len(paths), "per_camera": per,
            "busy": (b1[0] - b0[0]) / max(1, b1[1] - b0[1])}


WORKERS = {f.__name__: f for f in (korvex_cost, pymmap_cost, opencv_cost, fresh, pycost, hammer,
                                   korvex_scale)}

if __name__ == "__main__":
    name, args = sys.argv[1], json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    print(json.dumps(WORKERS[name](**args)), flush=True)
