"""The capture-cost ratios of a run beside the last recorded ones (bench/recorded.json).

    python bench/recorded.py native|vm RESULTS [--record [--commit C] [--note TEXT]]

RESULTS is capture_cost's --json file (native) or the log of vivid_suite.py's cost section (the
VM; its line `raw {"cost_ratios": ...}`): each case's per-round ratios of korvex's capture thread
to the one-copy reader of the same round. Prints a markdown table: the ratio now and recorded, as
median (min–max) of the rounds, the change of the median, the noise, and whether the ratio moved.

Noise is read from the rounds' spread: half the min–max range of a run's per-round ratios. A
ratio has moved when its median differs from the recorded median by more than the two runs'
noise added (their ranges, centred on the medians, would not overlap). On a shared host a few
rounds can agree by chance, so the sum rather than either alone; a run of one round has no noise
of its own. With --record the run
becomes the recorded one for its place (commit, date, load and note kept beside it); without it
the file is left alone. Standard library only.
"""

import argparse
import datetime
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDED = os.path.join(HERE, "recorded.json")


def load_ratios(path):
    with open(path) as f:
        text = f.read()
    try:
        return json.loads(text)["ratios"]
    except (ValueError, KeyError):
        pass
    found = None
    for line in text.splitlines():
        if line.startswith("raw ") and "cost_ratios" in line:
            found = json.loads(line[4:])["cost_ratios"]
    if found is None:
        sys.exit(f"{path}: no capture-cost ratios in it")
    return found


def summary(xs):
    xs = [x for x in xs if x is not None]
    if not xs:
        return None
    return {"median": statistics.median(xs), "min": min(xs), "max": max(xs), "n": len(xs)}


def noise(s):
    return (s["max"] - s["min"]) / 2


def fmt(s):
    if s is None:
        return "–"
    if s["n"] == 1:
        return f"{s['median']:.2f}"
    return f"{s['median']:.2f} ({s['min']:.2f}–{s['max']:.2f})"


def git(*args):
    try:
        return subprocess.run(["git", "-C", HERE, *args], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "?"


def dump(book):
    """JSON with one line per case, so that a new record reads as a small diff."""
    out = ["{"]
    for i, (where, run) in enumerate(sorted(book.items())):
        out.append(f' "{where}": {{')
        for key in ("commit", "date", "rounds", "note"):
            out.append(f'  "{key}": {json.dumps(run.get(key, ""))},')
        out.append('  "ratios": {')
        cases = list(run["ratios"].items())
        for j, (case, xs) in enumerate(cases):
            out.append(f'   {json.dumps(case)}: {json.dumps(xs)}' + ("," if j < len(cases) - 1 else ""))
        out.append("  }")
        out.append(" }" + ("," if i < len(book) - 1 else ""))
    out.append("}")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("where", choices=["native", "vm"])
    ap.add_argument("results")
    ap.add_argument("--record", action="store_true", help="make this run the recorded one")
    ap.add_argument("--note", default="", help="kept with a recorded run (host load, say)")
    ap.add_argument("--commit", help="the korvex commit the run measured (default: HEAD)")
    ap.add_argument("--file", default=RECORDED)
    opts = ap.parse_args()

    now = load_ratios(opts.results)
    try:
        with open(opts.file) as f:
            book = json.load(f)
    except FileNotFoundError:
        book = {}
    last = book.get(opts.where)

    label = "natively on the fake" if opts.where == "native" else "in the VM (vivid)"
    print(f"\n### Capture thread x the one-copy reader {label}, beside the last recorded run\n")
    if last:
        print(f"Recorded: korvex at {last['commit']}, {last['date']}, {last['rounds']} rounds"
              + (f", {last['note']}" if last.get("note") else "") + ". ", end="")
    else:
        print("Nothing recorded yet. ", end="")
    print("Ratios: median (min–max) of per-round ratios. Noise: half the min–max spread of a "
          "run's rounds, the two runs' added; *moved* when the change of the median exceeds it.\n")
    print("| case | now | recorded | change | noise | |")
    print("|---|---|---|---|---|---|")
    moved = 0
    for case, xs in now.items():
        s = summary(xs)
        r = summary(last["ratios"].get(case, [])) if last else None
        if s is None or r is None:
            print(f"| {case} | {fmt(s)} | {fmt(r)} | – | – | |")
            continue
        change = s["median"] - r["median"]
        n = noise(s) + noise(r)
        verdict = "within noise"
        if abs(change) > n:
            verdict = "**moved up**" if change > 0 else "**moved down**"
            moved += 1
        print(f"| {case} | {fmt(s)} | {fmt(r)} | {change:+.2f} | {n:.2f} | {verdict} |")
    print(f"\n{moved} of {len(now)} ratios moved beyond their noise.")

    if opts.record:
        rounds = max((len(v) for v in now.values()), default=0)
        # The host's load now says something of this run only when it has just ended.
        load = ""
        if not opts.commit:
            try:
                load = f"load {os.getloadavg()[0]:.0f}"
            except OSError:
                pass
        book[opts.where] = {
            "commit": opts.commit or git("rev-parse", "--short", "HEAD"),
            "date": datetime.date.today().isoformat(),
            "rounds": rounds,
            "note": ", ".join(x for x in (load, opts.note) if x),
            "ratios": {k: [round(x, 4) for x in v if x is not None] for k, v in now.items()},
        }
        with open(opts.file, "w") as f:
            f.write(dump(book))
        print(f"\nRecorded as the last {opts.where} run in {os.path.relpath(opts.file)}.")


if __name__ == "__main__":
    main()
