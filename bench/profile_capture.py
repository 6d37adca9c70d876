"""Where a capture thread's time goes: perf samples of korvex's capture thread beside those of the
C reference's thread, grouped by what the code was doing, and which call the driver-lock spinning
comes from. Runs inside the VM (bench/run-vm profile).

    python bench/profile_capture.py --cpeer BIN [--case 1920x1080:YUY2:5:40:20 ...]

`perf record -e cpu-clock` is the one event the guest has (no PMU under TCG), and it cannot attach
to a running thread here, so each reader runs under perf from its start; the samples are cut to
the measured thread (--tid) and to its measurement window (--time, perf's clock set to
CLOCK_MONOTONIC, which the readers report their windows in). perf slows what it records: the
shares are what counts here, the suite's figures are the costs.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# First match wins; the order puts the specific groups before the broad kernel ones.
GROUPS = [
    ("copy of the image (memmove)", r"memmove|memcpy|rep_movs"),
    ("page faults, zeroing new pages", r"clear_page|page_fault|handle_mm_fault|do_anonymous_page|"
     r"do_user_addr_fault|alloc_pages|get_page_from_freelist|rmqueue|__folio|lru_|"
     r"mem_cgroup|set_pte|pte_alloc|do_fault|__mod_lruvec|count_memcg|lock_mm_and_find_vma"),
    ("allocator, mmap/munmap/madvise", r"malloc|free|operator new|operator delete|arena|"
     r"sysmalloc|systrim|heap_trim|tcache|do_mmap|mmap_region|munmap|do_vmi|"
     r"unmap_|zap_|tlb_|free_pages|release_pages|madvise|vma_|free_unref|free_pcp|brk"),
    ("driver lock spin/wait (vb2 queue lock = vivid's mutex)", r"mutex_spin_on_owner|osq_lock|"
     r"__mutex_lock|mutex_lock|mutex_unlock"),
    ("poll", r"poll|select|hrtimeout|pollwait|inotify|eventfd|timespec64"),
    ("DQBUF/QBUF ioctls", r"ioctl|vb2_|v4l2_|v4l_|video_|__fill_v4l2|__buf_prepare|"
     r"copy_user|_copy_from_user|_copy_to_user|tomoyo|security_|bpf_lsm|__fget|fdget|"
     r"check_stack_object|__check_object_size|__enqueue_in_driver|__get_user|__copy_timestamp"),
    ("scheduler, syscall entry/exit, clock", r"finish_task_switch|__schedule|schedule|raw_spin|"
     r"rseq|syscall|entry_SYSCALL|exit_to_user|irqentry|pick_next|enqueue|dequeue_task|"
     r"update_curr|try_to_wake|ttwu|switch_|psi_|cpuacct|native_sched|read_hpet|ktime_get"),
    ("korvex's own code (frame record, queue, shared_ptr)", r"uvc::|Frame|_Sp_|shared_ptr|"
     r"pthread_mutex|std::"),
]
# The vb2 entry points that take the queue lock, innermost first in a kernel stack.
LOCK_CALLERS = [("poll (vb2_fop_poll)", "vb2_fop_poll"), ("DQBUF", "vb2_ioctl_dqbuf"),
                ("QBUF", "vb2_ioctl_qbuf")]


def classify(sym):
    for name, pat in GROUPS:
        if re.search(pat, sym):
            return name
    return "other"


def perf_record(cmd, out):
    with open(out + ".json", "w") as sink:
        subprocess.run(["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-g", "-e", "cpu-clock",
                        "-F", "1000", "-o", out, "--"] + cmd,
                       check=True, stdout=sink, stderr=subprocess.DEVNULL)
    with open(out + ".json") as f:
        return json.loads([line for line in f if line.startswith("{")][-1])


def samples_of(data, rec):
    """The measured thread's samples inside its window: a list of call stacks, leaf first."""
    window = f"{rec['t0_ns'] / 1e9:.6f},{rec['t1_ns'] / 1e9:.6f}"
    p = subprocess.run(["perf", "script", "-i", data, "--tid", str(rec["tid"]), "--time", window,
                        "-F", "tid,time,ip,sym"], capture_output=True, text=True, check=True)
    stacks, cur = [], None
    for line in p.stdout.splitlines():
        if not line.strip():
            if cur is not None:
                stacks.append(cur)
            cur = None
        elif line[:1] not in (" ", "\t") or re.match(r"\s*\d+\s+[\d.]+:", line):
            if cur is not None:
                stacks.append(cur)
            cur = []
        elif cur is not None:
            parts = line.split(None, 1)
            cur.append(parts[1].strip() if len(parts) > 1 else "?")
    if cur is not None:
        stacks.append(cur)
    return [s for s in stacks if s]


def leaf(stack):
    return re.sub(r"\+0x[0-9a-f]+$", "", stack[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpeer", required=True)
    ap.add_argument("--case", action="append",
                    help="WxH:FMT:FPS:FRAMES:WARMUP (default 640x480:YUY2:25:250:25, "
                         "1920x1080:YUY2:5:40:20, 3840x2160:YUY2:2:16:10)")
    ap.add_argument("--top", type=int, default=10)
    opts = ap.parse_args()
    cases = opts.case or ["640x480:YUY2:25:250:25", "1920x1080:YUY2:5:40:20",
                          "3840x2160:YUY2:2:16:10"]
    tmp = tempfile.mkdtemp(prefix="korvex-profile-")
    print("\n### Where the capture thread's time goes (perf, VM)\n")
    print("`perf record -k CLOCK_MONOTONIC -g -e cpu-clock -F 1000` around each reader, samples cut "
          "to the measured thread and its window. Columns: korvex's capture thread (a reader takes "
          "every frame); the C reference (`copy`, poll time-out 3 s); the same with a 100 ms poll "
          "time-out (korvex's until commit 5cdcc58); `handoff` (a new block per frame, freed by a "
          "reader thread; poll time-out 3 s). Cells: share of the thread's samples "
          "(ms/frame under perf).\n")
    for case in cases:
        size, fmt, fps, frames, warmup = case.split(":")
        w, h = (int(x) for x in size.split("x"))
        fps, frames, warmup = int(fps), int(frames), int(warmup)
        args = {"path": "/dev/video0", "width": w, "height": h, "fmt": fmt, "fps": fps,
                "frames": frames, "warmup": warmup}
        runs = {}
        data = os.path.join(tmp, f"korvex-{size}-{fmt}.data")
        rec = perf_record([sys.executable, os.path.join(HERE, "workers.py"), "korvex_cost",
                           json.dumps(args)], data)
        runs["korvex"] = (rec, samples_of(data, rec))
        for mode, poll_ms in (("copy", 3000), ("copy", 100), ("handoff", 3000)):
            data = os.path.join(tmp, f"c-{mode}-{poll_ms}-{size}-{fmt}.data")
            rec = perf_record([opts.cpeer, "-s", size, "-f", "NV12" if fmt == "NV12" else "YUYV",
                               "-r", str(fps), "-n", str(frames), "-w", str(warmup), "-m", mode,
                               "-t", str(poll_ms)], data)
            runs[f"C {mode}, {poll_ms} ms"] = (rec, samples_of(data, rec))
        for name, (rec, stacks) in runs.items():
            print("raw " + json.dumps({"case": case, "peer": name, "rec": rec,
                                       "samples": len(stacks)}), file=sys.stderr)

        names = list(runs)
        cost = {n: runs[n][0]["cpu_ns"] / runs[n][0]["frames"] / 1e6 for n in names}
        shares = {}
        for n in names:
            stacks = runs[n][1]
            g = {}
            for s in stacks:
                k = classify(leaf(s))
                g[k] = g.get(k, 0) + 1 / len(stacks)
            shares[n] = g
        print(f"\n#### {size} {fmt} at {fps} fps, {frames} frames\n")
        print("| what | " + " | ".join(names) + " |")
        print("|---|" + "---|" * len(names))
        for k in [g for g, _ in GROUPS] + ["other"]:
            if all(shares[n].get(k, 0) < 0.005 for n in names):
                continue
            print(f"| {k} | " + " | ".join(
                f"{shares[n].get(k, 0) * 100:.0f}% ({shares[n].get(k, 0) * cost[n]:.2f})"
                for n in names) + " |")
        print("| **ms/frame under perf** | " + " | ".join(f"**{cost[n]:.2f}**" for n in names)
              + " |")
        print("| wake-ups/frame; minor faults/frame | " + " | ".join(
            f"{runs[n][0]['wakeups'] / runs[n][0]['frames']:.2f}; "
            f"{runs[n][0]['minflt'] / runs[n][0]['frames']:.1f}" for n in names) + " |")
        print("| samples | " + " | ".join(str(len(runs[n][1])) for n in names) + " |")
        # Which vb2 entry point the thread was in while it spun or waited on the queue lock.
        lock = "driver lock spin/wait (vb2 queue lock = vivid's mutex)"
        print("| lock time entered from: " + ", ".join(c for c, _ in LOCK_CALLERS) + " | "
              + " | ".join(_callers(runs[n][1], lock) for n in names) + " |")
        top = {}
        for s in runs["korvex"][1]:
            top[leaf(s)] = top.get(leaf(s), 0) + 1 / len(runs["korvex"][1])
        print("\nTop leaf symbols of korvex's capture thread: " + ", ".join(
            f"`{sym}` {v * 100:.0f}%" for sym, v in sorted(top.items(), key=lambda kv: -kv[1])
            [:opts.top]))


def _callers(stacks, lock_group):
    counts = [0] * (len(LOCK_CALLERS) + 1)
    total = 0
    for s in stacks:
        if classify(leaf(s)) != lock_group:
            continue
        total += 1
        for i, (_, fn) in enumerate(LOCK_CALLERS):
            if any(fn in frame for frame in s):
                counts[i] += 1
                break
        else:
            counts[-1] += 1
    if not total:
        return "–"
    return " / ".join(f"{c * 100 // total}%" for c in counts[:-1]) + (
        f" (+{counts[-1] * 100 // total}% other)" if counts[-1] else "")


if __name__ == "__main__":
    main()
