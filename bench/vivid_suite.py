"""The benchmarks against the kernel's vivid driver, run inside the VM by bench/run-vm.

    python bench/vivid_suite.py SECTION [--rounds N] --cpeer BIN --cv-python PY [--quick]

SECTION is cost, explain, pycost, fresh or scale. Tables (markdown) go to stdout, progress and
every raw record (one JSON line each, prefixed "raw ") to stderr. Under TCG only ratios between
figures of the same run mean anything: peers run in turns, round after round, and each ratio is
taken between figures of the same round before the median is taken.
"""

import argparse
import json
import os
import platform
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WORKERS = os.path.join(HERE, "workers.py")
# A worker that has not finished by then is stuck, not slow (4K frames at 2 fps included).
WORKER_TIMEOUT_S = 240
# A streaming v4l2-ctl writes at least once per frame (2 fps at 4K).
SILENT_S = 30


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Runner:
    def __init__(self, opts):
        self.opts = opts
        self.py = sys.executable
        self.cv_py = opts.cv_python
        self.cpeer = opts.cpeer

    def raw(self, rec):
        log("raw " + json.dumps(rec))
        return rec

    def worker(self, name, args, python=None, env=None):
        cmd = [python or self.py, WORKERS, name, json.dumps(args)]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=WORKER_TIMEOUT_S,
                           env=dict(os.environ, **env) if env else None)
        if p.returncode != 0:
            raise RuntimeError(f"{name} failed ({p.returncode}): {p.stderr.strip()[-2000:]}")
        rec = json.loads(p.stdout.strip().splitlines()[-1])
        rec["worker"] = name
        return self.raw(rec)

    def memcpy(self, devs, width, height, fmt, fps, frames, warmup, mode="copy", poll_ms=3000):
        cmd = [self.cpeer, "-s", f"{width}x{height}", "-f", "NV12" if fmt == "NV12" else "YUYV",
               "-r", str(fps), "-n", str(frames), "-w", str(warmup), "-m", mode,
               "-t", str(poll_ms)]
        for d in devs:
            cmd += ["-d", d]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=WORKER_TIMEOUT_S)
        recs = [json.loads(line) for line in p.stdout.splitlines() if line.startswith("{")]
        bad = [r for r in recs if not r.get("ok")]
        if p.returncode != 0 or bad or len(recs) != len(devs):
            raise RuntimeError(f"v4l2_memcpy failed ({p.returncode}): {bad or p.stderr}")
        for r in recs:
            r["peer"] = f"memcpy-c/{mode}/{poll_ms}"
            self.raw(r)
        return recs

    def v4l2ctl(self, dev, width, height, fmt, fps, frames, warmup):
        """CPU and minor faults of `v4l2-ctl --stream-mmap` over `frames` frames after `warmup`:
        it writes one '<' to stderr per buffer it dequeues, and it is single-threaded, so its
        process counters read at the warmup-th and at the last '<' bound exactly those frames."""
        cmd = ["v4l2-ctl", "-d", dev,
               f"--set-fmt-video=width={width},height={height},"
               f"pixelformat={'NV12' if fmt == 'NV12' else 'YUYV'}",
               f"--set-parm={fps}", "--stream-mmap=4", f"--stream-count={warmup + frames + 1}"]
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        marks, seen, err = {}, 0, b""
        try:
            # Read to the end: a pipe closed early would kill it with SIGPIPE at its next '<'.
            while True:
                if not select.select([p.stderr], [], [], SILENT_S)[0]:
                    raise RuntimeError(f"v4l2-ctl silent for {SILENT_S} s")
                chunk = os.read(p.stderr.fileno(), 1)
                if not chunk:
                    break
                err += chunk
                if chunk == b"<":
                    seen += 1
                    if seen in (warmup, warmup + frames):
                        marks[seen] = self._proc_usage(p.pid)
        except BaseException:
            p.kill()
            raise
        finally:
            p.stderr.close()
            rc = p.wait()
        if rc != 0 or len(marks) != 2:
            raise RuntimeError(f"v4l2-ctl failed ({rc}): {err.decode(errors='replace')[-300:]}")
        (c0, f0), (c1, f1) = marks[warmup], marks[warmup + frames]
        return c1 - c0, f1 - f0

    @staticmethod
    def _proc_usage(pid):
        with open(f"/proc/{pid}/schedstat") as f:
            cpu = int(f.read().split()[0])
        with open(f"/proc/{pid}/stat") as f:
            minflt = int(f.read().rsplit(")", 1)[1].split()[7])
        return cpu, minflt


def ms(ns_per_frame):
    return ns_per_frame / 1e6


def per_frame(rec):
    return rec["cpu_ns"] / rec["frames"]


def fmt_ratio(xs):
    """median (min-max) of a list of ratios."""
    xs = [x for x in xs if x is not None]
    if not xs:
        return "–"
    if len(xs) == 1:
        return f"{xs[0]:.2f}"
    return f"{statistics.median(xs):.2f} ({min(xs):.2f}–{max(xs):.2f})"


def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


# ---- 1. capture cost -------------------------------------------------------------------------------

# The warm-up is long enough for a reader that allocates per frame to have grown its heap: a
# capture thread's arena reaches its high-water mark (and stops faulting in new pages) only after
# a few seconds of frames.
COST_CASES = [  # width, height, fps, frames, warmup
    (640, 480, 25, 150, 25),
    (1920, 1080, 5, 30, 20),
    (3840, 2160, 2, 12, 10),
]
COST_PEERS = ["memcpy", "korvex", "v4l2-ctl", "python-mmap", "opencv-raw", "opencv-bgr"]


def cost_one(r, peer, dev, w, h, fmt, fps, frames, warmup):
    """CPU ns and minor faults per frame of one peer's run."""
    base = {"path": dev, "width": w, "height": h, "fmt": fmt, "fps": fps, "frames": frames,
            "warmup": warmup}
    if peer == "memcpy":
        rec = r.memcpy([dev], w, h, fmt, fps, frames, warmup)[0]
    elif peer == "korvex":
        rec = r.worker("korvex_cost", base)
    elif peer == "python-mmap":
        rec = r.worker("pymmap_cost", base)
    elif peer in ("opencv-raw", "opencv-bgr"):
        rec = r.worker("opencv_cost", dict(base, convert=peer == "opencv-bgr"), python=r.cv_py)
    elif peer == "v4l2-ctl":
        c, f = r.v4l2ctl(dev, w, h, fmt, fps, frames, max(1, warmup))
        rec = r.raw({"peer": "v4l2-ctl", "width": w, "height": h, "fmt": fmt,
                     "frames": frames, "cpu_ns": c, "minflt": f})
    else:
        raise ValueError(peer)
    return per_frame(rec), rec["minflt"] / rec["frames"]


def section_cost(r):
    rounds = r.opts.rounds
    cases = COST_CASES[:1] if r.opts.quick else COST_CASES
    rows = []
    for (w, h, fps, frames, warmup) in cases:
        if r.opts.quick:
            frames = max(2, frames // 3)
        for fmt in ("YUY2", "NV12"):
            got = {p: [] for p in COST_PEERS}
            faults = {p: [] for p in COST_PEERS}
            for rnd in range(rounds):
                # Each round starts with another peer, so that no peer always follows the same one.
                order = COST_PEERS[rnd % len(COST_PEERS):] + COST_PEERS[:rnd % len(COST_PEERS)]
                res = {}
                for peer in order:
                    log(f"cost {w}x{h} {fmt} round {rnd + 1}/{rounds}: {peer}")
                    try:
                        res[peer] = cost_one(r, peer, "/dev/video0", w, h, fmt, fps, frames,
                                             warmup)
                    except Exception as e:  # a peer that cannot do this case leaves a gap
                        log(f"  {peer}: {e}")
                for p in COST_PEERS:
                    got[p].append(res.get(p, (None, None))[0])
                    faults[p].append(res.get(p, (None, None))[1])
            rows.append((w, h, fmt, got, faults))

    print("\n### 1. Capture cost: CPU ms per frame, and x the memcpy reference of the same round\n")
    print(f"VM: 2 vCPUs, TCG; vivid 640x480@25, 1920x1080@5, 3840x2160@2 fps; {rounds} rounds; "
          "figures are medians, ratios median (min–max) of per-round ratios.\n")
    print("| size | fmt | memcpy (C) ms | korvex ms | **korvex x memcpy** | korvex faults/frame "
          "| v4l2-ctl x | plain Python mmap x | OpenCV raw x | OpenCV BGR x |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (w, h, fmt, got, faults) in rows:
        ref = got["memcpy"]

        def ratios(p):
            return [a / b if a is not None and b else None for a, b in zip(got[p], ref)]

        def msf(p):
            m = med(got[p])
            return f"{ms(m):.3f}" if m is not None else "–"
        kf = med(faults["korvex"])
        print(f"| {w}x{h} | {fmt} | {msf('memcpy')} | {msf('korvex')} | "
              f"**{fmt_ratio(ratios('korvex'))}** | {f'{kf:.1f}' if kf is not None else '–'} | "
              f"{fmt_ratio(ratios('v4l2-ctl'))} | {fmt_ratio(ratios('python-mmap'))} | "
              f"{fmt_ratio(ratios('opencv-raw'))} | {fmt_ratio(ratios('opencv-bgr'))} |")
    # Each case's per-round ratios of korvex to the one-copy reader, for bench/recorded.py.
    r.raw({"cost_ratios": {
        f"{w}x{h} {fmt}": [a / b if a is not None and b else None
                           for a, b in zip(got["korvex"], got["memcpy"])]
        for (w, h, fmt, got, _) in rows}})
    print("\nAbsolute ms/frame of the peers (medians):\n")
    print("| size | fmt | " + " | ".join(COST_PEERS) + " |")
    print("|---|---|" + "---|" * len(COST_PEERS))
    for (w, h, fmt, got, faults) in rows:
        cells = []
        for p in COST_PEERS:
            m = med(got[p])
            cells.append(f"{ms(m):.3f}" if m is not None else "–")
        print(f"| {w}x{h} | {fmt} | " + " | ".join(cells) + " |")


# ---- 1c. the multi-planar queue against the single-planar one ---------------------------------

PLANES_CASES = COST_CASES[1:]  # 1080p and 4K
# vivid loaded with "n_devs=2 node_types=0x1,0x1 multiplanar=1,2" (bench/run-vm's planes section):
# the first instance single-planar, the second multi-planar, each streaming NV12 as it offers it
# (NV12 / NM12, a memory block per plane) and YUYV (one plane either way).
PLANES_NODES = {"single": "/dev/video0", "mplane": "/dev/video1"}


def section_planes(r):
    rounds = r.opts.rounds
    cases = PLANES_CASES[:1] if r.opts.quick else PLANES_CASES
    rows = []
    for (w, h, fps, frames, warmup) in cases:
        if r.opts.quick:
            frames = max(2, frames // 3)
        for fmt in ("YUY2", "NV12"):
            got = {q: [] for q in PLANES_NODES}
            for rnd in range(rounds):
                # Alternate which queue goes first, so neither always follows the other.
                order = list(PLANES_NODES) if rnd % 2 == 0 else list(reversed(PLANES_NODES))
                for queue in order:
                    log(f"planes {w}x{h} {fmt} round {rnd + 1}/{rounds}: {queue}")
                    rec = r.worker("korvex_cost", {"path": PLANES_NODES[queue], "width": w,
                                                   "height": h, "fmt": fmt, "fps": fps,
                                                   "frames": frames, "warmup": warmup})
                    got[queue].append(per_frame(rec))
            rows.append((w, h, fmt, got))

    print("\n### 1c. Capture cost of the multi-planar queue, x the single-planar one of the same "
          "round\n")
    print(f"VM: 2 vCPUs, TCG; vivid instance 0 single-planar, instance 1 multiplanar=2 (NV12 as "
          f"NV12M, YUYV through a one-plane queue); {rounds} rounds; medians, ratio median "
          "(min–max) of per-round ratios.\n")
    print("| size | fmt | single-planar ms | multi-planar ms | **multi x single** |")
    print("|---|---|---|---|---|")
    for (w, h, fmt, got) in rows:
        ratios = [a / b if a and b else None for a, b in zip(got["mplane"], got["single"])]
        name = "NV12 (NV12M)" if fmt == "NV12" else fmt
        print(f"| {w}x{h} | {name} | {ms(med(got['single'])):.3f} | "
              f"{ms(med(got['mplane'])):.3f} | **{fmt_ratio(ratios)}** |")


# ---- 1b. why: the capture thread's excess over the memcpy reference, taken apart -----------------

EXPLAIN_VARIANTS = [
    # name, kind, options
    ("C copy, poll 3 s (the reference)", "c", {"mode": "copy", "poll_ms": 3000}),
    ("C copy, poll 100 ms", "c", {"mode": "copy", "poll_ms": 100}),
    ("C handoff, poll 3 s", "c", {"mode": "handoff", "poll_ms": 3000}),
    ("C handoff, poll 100 ms", "c", {"mode": "handoff", "poll_ms": 100}),
    ("korvex, a reader takes each frame", "k", {"reader": "take"}),
    ("korvex, no reader", "k", {"reader": "none"}),
]


def section_explain(r):
    rounds = r.opts.rounds
    cases = COST_CASES[:2] if r.opts.quick else COST_CASES
    rows = []
    for (w, h, fps, frames, warmup) in cases:
        if r.opts.quick:
            frames = max(2, frames // 3)
        got = {v[0]: [] for v in EXPLAIN_VARIANTS}
        for rnd in range(rounds):
            order = EXPLAIN_VARIANTS[rnd % 2::2] + EXPLAIN_VARIANTS[1 - rnd % 2::2]
            for name, kind, o in order:
                log(f"explain {w}x{h} round {rnd + 1}/{rounds}: {name}")
                try:
                    if kind == "c":
                        rec = r.memcpy(["/dev/video0"], w, h, "YUY2", fps, frames, warmup,
                                       mode=o["mode"], poll_ms=o["poll_ms"])[0]
                    else:
                        rec = r.worker("korvex_cost", {
                            "path": "/dev/video0", "width": w, "height": h, "fmt": "YUY2",
                            "fps": fps, "frames": frames, "warmup": warmup,
                            "reader": o["reader"]})
                    got[name].append(rec)
                except Exception as e:
                    log(f"  {name}: {e}")
                    got[name].append(None)
        rows.append((w, h, fps, got))

    print("\n### 1b. Where korvex's excess over one memcpy comes from (VM, YUY2)\n")
    print("The C reference taken step by step towards korvex's design: a 100 ms poll time-out "
          "(korvex's capture thread woke this often until commit 5cdcc58; each re-poll takes the "
          "vb2 queue lock, which vivid holds while it draws the next frame), and `handoff`: a new "
          "heap block per frame, left in a one-frame slot and "
          "freed by a reader thread that takes it every 2 ms. Then korvex with a reader that takes "
          "every frame (frames are freed on the reader's thread) and with none (each frame is "
          "freed on the capture thread by the next). x = per-round ratio to the reference (its "
          f"ms/frame); {rounds} rounds, medians.\n")
    print("| variant | " + " | ".join(f"{w}x{h}@{fps} x ref | wake-ups / faults per frame"
                                      for (w, h, fps, _) in rows) + " |")
    print("|---|" + "---|---|" * len(rows))
    for name, _, _ in EXPLAIN_VARIANTS:
        cells = []
        for (w, h, fps, got) in rows:
            ref = got[EXPLAIN_VARIANTS[0][0]]
            ratios = [per_frame(a) / per_frame(b) if a and b else None
                      for a, b in zip(got[name], ref)]
            recs = [x for x in got[name] if x]
            wk = med([x["wakeups"] / x["frames"] for x in recs])
            fl = med([x["minflt"] / x["frames"] for x in recs])
            msf = med([per_frame(x) for x in recs])
            cells.append(f"{fmt_ratio(ratios)} ({ms(msf):.2f} ms)" if msf else "–")
            cells.append(f"{wk:.2f} / {fl:.1f}" if recs else "–")
        print(f"| {name} | " + " | ".join(cells) + " |")


# ---- 2. Python cost per call ---------------------------------------------------------------------

PYCOST_CASES = [(640, 480, "YUY2"), (640, 480, "NV12"), (1920, 1080, "YUY2")]


def section_pycost(r, where="VM, vivid", fps_of=lambda w: 25 if w == 640 else 5, pace_ms=1.0,
                   cases=None):
    """pace_ms: each thread's pause between two calls; 0 polls back to back."""
    rounds = r.opts.rounds
    seconds = 2.0 if r.opts.quick else 4.0
    cases = cases or PYCOST_CASES
    cases = cases[:1] if r.opts.quick else cases
    rows = []
    for (w, h, fmt) in cases:
        fps = fps_of(w)
        for threads in (1, 8):
            recs = {"korvex": [], "python-mmap": []}
            for rnd in range(rounds):
                for impl in (("korvex", "python-mmap") if rnd % 2 == 0
                             else ("python-mmap", "korvex")):
                    log(f"pycost {w}x{h} {fmt} {threads} threads pace {pace_ms} ms round "
                        f"{rnd + 1}: {impl}")
                    recs[impl].append(r.worker("pycost", {
                        "impl": impl, "path": "/dev/video0", "width": w, "height": h,
                        "fmt": fmt, "fps": fps, "threads": threads, "seconds": seconds,
                        "pace_ms": pace_ms}))
            rows.append((w, h, fmt, threads, recs))

    how = (f"Every thread polls every {pace_ms:g} ms" if pace_ms else
           "Every thread polls back to back, without pause")
    print(f"\n### 2. Python cost of one call ({where}; {how.lower()})\n")
    print(f"{how}. A *frame call* is one that returns a frame: korvex "
          "`get_frame()` + `to_yuy2()`/`to_nv12()` (a zero-copy view), plain Python `DQBUF` + "
          "copy into `bytes` + `QBUF`; an *empty call* finds nothing (`None` / `EAGAIN`). "
          f"Python 3.13t for both; {rounds} rounds, medians.\n")
    print("| size | fmt | threads | korvex frame call µs | plain Python frame call µs "
          "| **plain / korvex** | korvex empty call µs | plain empty call µs | frames/s k / p |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (w, h, fmt, threads, recs) in rows:
        k, p = recs["korvex"], recs["python-mmap"]
        kf = med([x["frame_call_us"] for x in k])
        pf = med([x["frame_call_us"] for x in p])
        ratio = [b["frame_call_us"] / a["frame_call_us"]
                 if a["frame_call_us"] and b["frame_call_us"] else None for a, b in zip(k, p)]
        ke = med([x["empty_call_us"] for x in k])
        pe = med([x["empty_call_us"] for x in p])
        kr = med([x["frames"] / x["seconds"] for x in k])
        pr = med([x["frames"] / x["seconds"] for x in p])
        print(f"| {w}x{h} | {fmt} | {threads} | {kf:.1f} | {pf:.1f} | **{fmt_ratio(ratio)}** | "
              f"{ke:.1f} | {pe:.1f} | {kr:.1f} / {pr:.1f} |")


# ---- 3. freshness ---------------------------------------------------------------------------------

def section_fresh(r):
    rounds = r.opts.rounds
    frames = 15 if r.opts.quick else 40
    impls = [("korvex", None), ("opencv", r.cv_py), ("python-mmap", None)]
    recs = {i: [] for i, _ in impls}
    floor = []
    for rnd in range(rounds):
        for impl, py in (impls if rnd % 2 == 0 else impls[::-1]):
            log(f"fresh round {rnd + 1}: {impl}")
            recs[impl].append(r.worker("fresh", {"impl": impl, "path": "/dev/video0",
                                                 "frames": frames}, python=py))
        # vivid stamps a buffer with the end of its frame period, which may lie ahead of the
        # moment it hands the buffer over: a reader that takes each frame at once measures that
        # offset, and every reader's age is also given beyond it.
        log(f"fresh round {rnd + 1}: immediate reader")
        floor.append(r.worker("fresh", {"impl": "python-mmap", "path": "/dev/video0",
                                        "frames": frames, "work_s": 0}))
    print("\n### 3. Freshness: age of each frame when a 100 ms-per-frame reader takes it\n")
    print("640x480 YUY2 at 25 fps (a frame every 40 ms); age = CLOCK_MONOTONIC at the take minus "
          f"the driver's timestamp; {frames} frames per run after 3 skipped, {rounds} rounds "
          "(median of the runs' medians, max over all runs).\n")
    off = med([x["median_ms"] for x in floor])
    print(f"A reader that takes every frame at once sees a median age of {off:.1f} ms: vivid stamps "
          "the end of the frame period, which can lie ahead of the hand-over, so ages are also "
          "given *beyond* that reader's.\n")
    print("| reader | median age ms | max age ms | median beyond immediate ms "
          "| max beyond immediate ms | **median beyond, x korvex** |")
    print("|---|---|---|---|---|---|")
    base = med([x["median_ms"] for x in recs["korvex"]]) - off
    names = {"korvex": "korvex `get_frame()` (newest frame)",
             "opencv": "OpenCV `VideoCapture(CAP_V4L2).read()` (BGR)",
             "python-mmap": "plain Python DQBUF loop (4 buffers)"}
    for impl, _ in impls:
        m = med([x["median_ms"] for x in recs[impl]])
        mx = max(x["max_ms"] for x in recs[impl])
        extra = ""
        if impl == "opencv" and recs[impl] and recs[impl][0].get("buffers"):
            extra = f" ({int(recs[impl][0]['buffers'])} buffers)"
        ratio = f"{(m - off) / base:.1f}" if base > 0 else "–"
        print(f"| {names[impl]}{extra} | {m:.1f} | {mx:.1f} | {m - off:.1f} | {mx - off:.1f} "
              f"| **{ratio}** |")


# ---- 4. scale ------------------------------------------------------------------------------------

def section_scale(r):
    seconds = 2.0 if r.opts.quick else 5.0
    fps, frames = 25, int(seconds * 25)
    devs = [f"/dev/video{i}" for i in range(8)]
    counts = [1, 2, 8] if r.opts.quick else list(range(1, 9))
    rows = []
    for k in counts:
        kv, mc = [], []
        for rnd in range(r.opts.rounds):
            log(f"scale {k} cameras round {rnd + 1}")
            kv.append(r.worker("korvex_scale", {"paths": devs[:k], "width": 640, "height": 480,
                                                "fmt": "YUY2", "fps": fps, "seconds": seconds}))
            mc.append(r.memcpy(devs[:k], 640, 480, "YUY2", fps, frames, 10))
        rows.append((k, kv, mc))

    print("\n### 4a. Several cameras at once: CPU per camera per frame\n")
    print(f"k vivid cameras, 640x480 YUY2 at 25 fps each, all streaming; {seconds:.0f} s window; "
          "korvex: one process, one reader thread taking every camera's frames; memcpy: one "
          f"process, one C thread per camera; {r.opts.rounds} rounds, medians.\n")
    print("| cameras | korvex ms/frame/camera | x 1 camera | memcpy (C) ms/frame/camera "
          "| x 1 camera | **korvex x memcpy** | korvex frames/s/camera | VM busy (korvex run) |")
    print("|---|---|---|---|---|---|---|---|")
    base_k = base_m = None
    for (k, kv, mc) in rows:
        kper = [statistics.mean(c["cpu_ns"] / max(1, c["frames"]) for c in rec["per_camera"])
                for rec in kv]
        mper = [statistics.mean(per_frame(c) for c in recs) for recs in mc]
        kpf, mpf = med(kper), med(mper)
        base_k = base_k or kpf
        base_m = base_m or mpf
        fr = med([statistics.mean(c["frames"] for c in rec["per_camera"]) / (seconds)
                  for rec in kv])
        busy = med([rec["busy"] for rec in kv])
        ratio = [a / b for a, b in zip(kper, mper)]
        print(f"| {k} | {ms(kpf):.3f} | {kpf / base_k:.2f} | {ms(mpf):.3f} | {mpf / base_m:.2f} | "
              f"**{fmt_ratio(ratio)}** | {fr:.1f} | {busy * 100:.0f}% |")

    threads_scale(r, "/dev/video0", "VM, vivid 640x480 YUY2 at 25 fps")


def threads_scale(r, path, where, counts=(1, 8, 64), seconds=None):
    seconds = seconds or (1.0 if r.opts.quick else 3.0)
    rows = {}
    for impl in ("korvex", "builtin"):
        for n in counts:
            vals = []
            for rnd in range(r.opts.rounds):
                log(f"threads {impl} {n} round {rnd + 1}")
                vals.append(r.worker("hammer", {"impl": impl, "path": path, "threads": n,
                                                "seconds": seconds}))
            rows[(impl, n)] = vals
    print(f"\n### 4b. Python threads polling one device: calls/s ({where})\n")
    print("Each thread calls without pause for "
          f"{seconds:.0f} s. korvex: `get_frame()` (+ export when it returns a frame); reference: "
          "the same loop calling a C method of an object of the thread's own (`[].__len__`), the "
          "interpreter's own ceiling on this machine; frames/s taken shows whether the capture "
          f"thread still got its frames; {r.opts.rounds} rounds, medians.\n")
    print("| threads | korvex calls/s | x 1 thread | frames/s taken | reference calls/s "
          "| x 1 thread |")
    print("|---|---|---|---|---|---|")
    kb = med([x["calls_per_s"] for x in rows[("korvex", counts[0])]])
    bb = med([x["calls_per_s"] for x in rows[("builtin", counts[0])]])
    for n in counts:
        k = med([x["calls_per_s"] for x in rows[("korvex", n)]])
        b = med([x["calls_per_s"] for x in rows[("builtin", n)]])
        f = med([x["frames_per_s"] for x in rows[("korvex", n)]])
        print(f"| {n} | {k:,.0f} | {k / kb:.2f} | {f:.1f} | {b:,.0f} | {b / bb:.2f} |")


# ---- 9. zero-copy frames: the capture thread's CPU with zero_copy on, against one copy ----------

ZERO_COPY_CASES = [  # width, height, fps, frames, warmup
    (1920, 1080, 5, 30, 20),
    (3840, 2160, 2, 12, 10),
]
ZERO_COPY_PEERS = ["memcpy", "korvex", "korvex-zero-copy"]


def section_zerocopy(r):
    rounds = r.opts.rounds
    cases = ZERO_COPY_CASES[1:] if r.opts.quick else ZERO_COPY_CASES
    rows = []
    for (w, h, fps, frames, warmup) in cases:
        if r.opts.quick:
            frames = max(2, frames // 3)
        for fmt in ("YUY2", "NV12"):
            got = {p: [] for p in ZERO_COPY_PEERS}
            for rnd in range(rounds):
                order = ZERO_COPY_PEERS[rnd % 3:] + ZERO_COPY_PEERS[:rnd % 3]
                res = {}
                for peer in order:
                    log(f"zerocopy {w}x{h} {fmt} round {rnd + 1}/{rounds}: {peer}")
                    base = {"path": "/dev/video0", "width": w, "height": h, "fmt": fmt,
                            "fps": fps, "frames": frames, "warmup": warmup}
                    if peer == "memcpy":
                        rec = r.memcpy(["/dev/video0"], w, h, fmt, fps, frames, warmup)[0]
                    else:
                        rec = r.worker("korvex_cost",
                                       dict(base, zero_copy=peer == "korvex-zero-copy"))
                    res[peer] = per_frame(rec)
                for p in ZERO_COPY_PEERS:
                    got[p].append(res.get(p))
            rows.append((w, h, fmt, got))

    print("\n### 9. Zero-copy frames: the capture thread's CPU ms per frame with `zero_copy` on, "
          "x korvex copying once, in the same round\n")
    print(f"VM: 2 vCPUs, TCG; vivid; {rounds} interleaved rounds; figures are medians, ratios "
          "median (min–max) of per-round ratios. Goal: zero-copy x copy <= 0.1 at 4K.\n")
    print("| size | fmt | memcpy (C) ms | korvex copy ms | korvex zero-copy ms "
          "| **zero-copy x copy** | zero-copy x memcpy |")
    print("|---|---|---|---|---|---|---|")
    for (w, h, fmt, got) in rows:
        def ratio(a, b):
            return [x / y if x is not None and y else None for x, y in zip(got[a], got[b])]

        def msf(p):
            m = med(got[p])
            return f"{ms(m):.3f}" if m is not None else "–"
        print(f"| {w}x{h} | {fmt} | {msf('memcpy')} | {msf('korvex')} | "
              f"{msf('korvex-zero-copy')} | **{fmt_ratio(ratio('korvex-zero-copy', 'korvex'))}** "
              f"| {fmt_ratio(ratio('korvex-zero-copy', 'memcpy'))} |")


SECTIONS = {"cost": section_cost, "explain": section_explain, "pycost": section_pycost,
            "fresh": section_fresh, "scale": section_scale, "planes": section_planes,
            "zerocopy": section_zerocopy}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("sections", nargs="+", choices=sorted(SECTIONS))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="fewer cases and frames: a smoke run")
    ap.add_argument("--cpeer", required=True, help="the v4l2_memcpy binary")
    ap.add_argument("--cv-python", required=True, help="python of the OpenCV venv")
    opts = ap.parse_args()
    r = Runner(opts)
    log(f"guest: {platform.release()}, {os.cpu_count()} CPUs, python {sys.version.split()[0]}")
    for s in opts.sections:
        t0 = time.monotonic()
        SECTIONS[s](r)
        sys.stdout.flush()
        log(f"section {s}: {time.monotonic() - t0:.0f} s")


if __name__ == "__main__":
    main()
