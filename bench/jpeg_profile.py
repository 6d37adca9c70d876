"""Where a 1080p MJPEG decode's time goes, whole and scaled (run by bench/jpeg-profile, which
builds the library with symbols and the loop):

    python bench/jpeg_profile.py --loop JPEG_LOOP --tjbench TJBENCH [--decodes N] [--rounds N]
        [--library-version V] [--files JPEG...]

The JPEGs are bench/mjpeg.py's (what its decode section serves on the fake camera), or --files.
Three tables: the loop's CPU per decode at each factor against the whole decode (rounds
interleaved, median (min-max) of per-round ratios); perf's samples of the loop (`-e task-clock`,
a fixed period, so a sample is a fixed slice of CPU) grouped by what TurboJPEG was doing, each
group as a share of its own decode and as a fraction of a whole decode; and libjpeg-turbo's own
tjbench (wall time, frames per second) whole and at each factor on each file. perf slows what it
records a little: its shares count, the first table's figures are the costs.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "tests", "fake")]

FACTORS = [(1, 1), (1, 2), (1, 4), (1, 8)]
PERIOD_NS = 100_000

# First match wins.
GROUPS = [
    ("Huffman decoding", r"decode_mcu|huff|fill_bit_buffer|process_restart"),
    ("inverse DCT", r"idct"),
    ("upsampling", r"upsample"),
    ("colour conversion", r"ycc|rgb_convert|color_convert|null_convert"),
    ("coefficient buffer (decompress_onepass, zeroing)", r"decompress_onepass|jzero_far|memset"),
]
OTHER = "everything else"


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def run_loop(loop, decodes, factor, files, perf_out=None):
    cmd = [loop, str(decodes), str(factor[0]), str(factor[1]), *files]
    if perf_out:
        cmd = ["perf", "record", "-q", "-e", "task-clock", "-c", str(PERIOD_NS), "-o", perf_out,
               "--", *cmd]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return float(out.split()[-1])


def perf_groups(perf_out):
    """Samples by group, from perf report's symbol table."""
    text = subprocess.run(["perf", "report", "-i", perf_out, "--no-children", "--sort", "symbol",
                           "-n", "--stdio"], check=True, capture_output=True, text=True).stdout
    counts = {name: 0 for name, _ in GROUPS}
    counts[OTHER] = 0
    line_re = re.compile(r"^\s+[\d.]+%\s+(\d+)\s+\[[.k]\]\s+(\S+)")
    for line in text.splitlines():
        m = line_re.match(line)
        if not m:
            continue
        samples, symbol = int(m.group(1)), m.group(2)
        for name, pattern in GROUPS:
            if re.search(pattern, symbol):
                counts[name] += samples
                break
        else:
            counts[OTHER] += samples
    return counts


def tjbench_fps(tjbench, path, factor):
    out = subprocess.run([tjbench, path, "-rgb", "-nowrite", "-benchtime", "1", "-warmup", "0.3",
                          "-scale", f"{factor[0]}/{factor[1]}", "-stoponwarning", "-limitscans"],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"Frame rate:\s+([\d.]+)", out)
    if not m:
        sys.exit(f"tjbench printed no frame rate:\n{out}")
    return float(m.group(1))


def spread(xs):
    return f"{statistics.median(xs):.3f} ({min(xs):.3f}–{max(xs):.3f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--loop", required=True)
    ap.add_argument("--tjbench", required=True)
    ap.add_argument("--decodes", type=int, default=400)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--library-version", default="(version not given)")
    ap.add_argument("--files", nargs="+", metavar="JPEG",
                    help="JPEGs of one size to decode instead of bench/mjpeg.py's")
    opts = ap.parse_args()

    import mjpeg

    with tempfile.TemporaryDirectory(prefix="korvex-jpeg-profile-") as tmp:
        files = opts.files or []
        for i, jpeg in enumerate([] if opts.files else mjpeg.pictures()):
            files.append(os.path.join(tmp, f"picture{i}.jpg"))
            with open(files[-1], "wb") as f:
                f.write(jpeg)
        which = ("the given JPEGs" if opts.files else "bench/mjpeg.py's JPEGs")
        sizes = ", ".join(f"{os.path.getsize(p) // 1000} KB" for p in files)

        ms = {f: [] for f in FACTORS}
        for r in range(opts.rounds):
            for f in FACTORS:
                ms[f].append(run_loop(opts.loop, opts.decodes, f, files))
            log(f"round {r + 1}: " + ", ".join(f"{a}/{b} {ms[(a, b)][-1]:.3f} ms"
                                                for a, b in FACTORS))
        counts = {}
        for f in FACTORS:
            out = os.path.join(tmp, f"perf-{f[1]}.data")
            run_loop(opts.loop, opts.decodes, f, files, perf_out=out)
            counts[f] = perf_groups(out)
            log(f"perf {f[0]}/{f[1]}: {counts[f]}")
        fps = {f: [] for f in FACTORS}
        for p in files:
            for f in FACTORS:
                fps[f].append(tjbench_fps(opts.tjbench, p, f))
            log(f"tjbench {os.path.basename(p)}: " + ", ".join(
                f"{a}/{b} {fps[(a, b)][-1]:.1f} fps" for a, b in FACTORS))

    whole = (1, 1)
    print("### Where a 1080p MJPEG decode's time goes (`bench/jpeg-profile`)")
    print()
    print(f"{which} ({sizes}) in turn; tjDecompress2 to RGB at exactly the scaled "
          f"size, korvex's flags; libjpeg-turbo {opts.library_version} built with its SIMD "
          f"kernels and symbols; {opts.decodes} decodes a run, {opts.rounds} rounds, factors "
          "interleaved; load " + open("/proc/loadavg").read().split()[0] + ".")
    print()
    print("| factor | ms CPU per decode | **x whole decode** |")
    print("|---|---|---|")
    for f in FACTORS:
        ratios = [a / b for a, b in zip(ms[f], ms[whole])]
        print(f"| {f[0]}/{f[1]} | {statistics.median(ms[f]):.2f} | **{spread(ratios)}** |")
    print()
    names = [name for name, _ in GROUPS] + [OTHER]
    total_whole = sum(counts[whole].values())
    print(f"perf (`perf record -e task-clock -c {PERIOD_NS}`, one run of {opts.decodes} decodes a "
          "factor): each group's share of its decode, and its CPU x a whole decode's.")
    print()
    print("| group | " + " | ".join(f"{a}/{b}" for a, b in FACTORS) + " |")
    print("|---|" + "---|" * len(FACTORS))
    for name in names:
        cells = []
        for f in FACTORS:
            c = counts[f][name]
            cells.append(f"{100 * c / sum(counts[f].values()):.1f} % ({c / total_whole:.3f}x)")
        print(f"| {name} | " + " | ".join(cells) + " |")
    print()
    print("libjpeg-turbo's tjbench on each file (`tjbench FILE -rgb -nowrite -benchtime 1 -scale "
          "M/N -stoponwarning -limitscans`, wall time): a whole decode's frame rate over the "
          "scaled one's, median (min–max) over the files.")
    print()
    print("| factor | fps | **x whole decode** |")
    print("|---|---|---|")
    for f in FACTORS:
        ratios = [a / b for a, b in zip(fps[whole], fps[f])]
        print(f"| {f[0]}/{f[1]} | {statistics.median(fps[f]):.0f} | **{spread(ratios)}** |")
    print()


if __name__ == "__main__":
    main()
