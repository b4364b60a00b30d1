"""Before and after: the kernel benchmark of another commit beside this
tree's, on this processor. The other commit's kernel benchmark is built (once)
in build/ab-<commit>, from `git archive` of the commit; the two binaries then
run one after the other, --pairs times, each with one round, and for every
decode-only ceiling and product the script prints both rates (the best of the
runs, which is what an unshared core gives) and the median over pairs of the
after/before ratio. On a machine shared with other work, a run that lost its
core to another process is about half as fast as one that did not: the best
of the runs is the figure to quote, the median ratio the check that it is
not one lucky run.

Each binary reports the decode its processor runs (for a tier with several
formulations, the kernel benchmark lists that one first).

    .venv/bin/python bench/kernel_bench_ab.py BEFORE [--pairs 12] [--tiers avx512,avx2]
        [--bits 2] [--rows 1,8] [--threads 1,2,8]

A thread count the other commit's benchmark does not run (before the
chunked split it ran 1 and 2) is shown for this tree only, as its per-core
rate over one thread's and over the busy one's (every thread running the
whole one-thread product at once: what the cores give when that many are
busy), which is what the split itself loses.
"""

import argparse
import collections
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.dirname(sys.executable)
AFTER = os.path.join(ROOT, "build", "release", "kernel_bench")

CEILING = re.compile(r"^(\S+)\s+(?:\S+\s+)?decode-only ceiling: ([\d.]+)")
CASE = re.compile(r"^(\S+)\s+(?:[a-z]\w*\s+)?R=(\d) B=(\d) (\S+)\s+\|([^|]*)\|([^|]*)(?:\|([^|]*))?")
# The thread counts of the columns, from the header (older benchmarks: 1 and 2).
HEADER = re.compile(r"\| hot((?: \d+T)+) \|")
BUSY = re.compile(r"\| busy((?: \d+T)*) \|")


def build_before(commit):
    """The kernel benchmark of the commit, built once per commit."""
    sha = subprocess.run(["git", "rev-parse", "--short", commit], cwd=ROOT, capture_output=True, text=True,
                         check=True).stdout.strip()
    tree = os.path.join(ROOT, "build", f"ab-{sha}")
    binary = os.path.join(tree, "build", "kernel_bench")
    if not os.path.exists(binary):
        os.makedirs(tree, exist_ok=True)
        archive = subprocess.run(["git", "archive", sha], cwd=ROOT, capture_output=True, check=True).stdout
        subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
        subprocess.run([os.path.join(BIN, "cmake"), "-S", tree, "-B", os.path.join(tree, "build"), "-G", "Ninja",
                        f"-DCMAKE_MAKE_PROGRAM={os.path.join(BIN, 'ninja')}", "-DZOR_BUILD_PYTHON=OFF",
                        "-DZOR_BUILD_TESTS=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(BIN, "cmake"), "--build", os.path.join(tree, "build"), "--target",
                        "kernel_bench"], check=True, stdout=subprocess.DEVNULL)
    return sha, binary


def rates(output):
    """{(tier, what): {(hot, cold or busy, threads): G weights/s per core}}
    of the decode the processor runs: the first row of each case, the
    marked ceiling (under (hot, 1))."""
    found, threads, busy = {}, [1, 2], []
    for line in output.splitlines():
        m = HEADER.search(line)
        if m:
            threads = [int(t[:-1]) for t in m[1].split()]
            b = BUSY.search(line)
            busy = [int(t[:-1]) for t in b[1].split()] if b else []
            continue
        m = CEILING.match(line)
        if m and ((m[1], "ceiling") not in found or "this processor runs" in line):
            found[m[1], "ceiling"] = {("hot", 1): float(m[2])}
            continue
        m = CASE.match(line)
        if m and (m[1], f"R={m[2]} B={m[3]} {m[4]}") not in found:
            # Older benchmarks follow each group with a ratio in parentheses.
            numbers = lambda g: [float(v) for v in re.findall(r"(?<![x\d.])(\d+\.\d+)", g or "")]
            groups = [(threads, numbers(m[5])), (threads, numbers(m[6])), (busy, numbers(m[7]))]
            found[m[1], f"R={m[2]} B={m[3]} {m[4]}"] = {
                (temp, n): v for temp, (counts, g) in zip(("hot", "cold", "busy"), groups) for n, v in zip(counts, g)}
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before", help="the commit to compare with (e.g. main)")
    ap.add_argument("--pairs", type=int, default=12)
    ap.add_argument("--tiers", default="avx512,avx2")
    ap.add_argument("--threads", default="1,2",
                    help="thread counts of this tree's runs (a benchmark of before the chunked split runs 1 and 2)")
    ap.add_argument("--bits", default="1,2,3,4")
    ap.add_argument("--rows", default="1,8")
    args = ap.parse_args()
    sha, before = build_before(args.before)
    command = ["--quick", "--rounds=1", f"--tiers={args.tiers}", f"--bits={args.bits}", f"--rows={args.rows}"]
    after_command = [*command, f"--threads={args.threads}"]
    runs = collections.defaultdict(list)  # which -> [rates of one run]
    for _ in range(args.pairs):
        for which, binary, cmd in (("before", before, command), ("after", AFTER, after_command)):
            out = subprocess.run([binary, *cmd], capture_output=True, text=True, check=True).stdout
            runs[which].append(rates(out))
    print(f"kernel_bench {' '.join(command)}: {sha} (before) and this tree (after, --threads={args.threads}), "
          f"{args.pairs} pairs; G weights/s per core, the best of the runs; after/before: median over pairs; "
          "per core at n threads over one thread: median over this tree's runs")
    columns = [(temp, n) for temp in ("hot", "cold") for n in [int(t) for t in args.threads.split(",")]]
    print(f"{'tier':7} {'case':24} " + " ".join(f"| {f'{temp} {n}T':>13} {'ratio':>6}" for temp, n in columns))
    for key in runs["after"][0]:
        if key not in runs["before"][0]:
            continue
        line = f"{key[0]:7} {key[1]:24}"
        for column in columns:
            a = [r[key].get(column) for r in runs["after"]]
            if a[0] is None:
                continue
            b = [r[key].get(column) for r in runs["before"]]
            if b[0] is not None:
                ratio = statistics.median(x / y for x, y in zip(a, b))
                line += f" | {max(b):5.2f} -> {max(a):5.2f} x{ratio:4.2f}"
            else:
                # Only this tree runs that many threads: its per-core rate over
                # one thread's, and (hot) over the busy cores'.
                one = [r[key][column[0], 1] for r in runs["after"]]
                line += f" | {'':5}    {max(a):5.2f} /1T {statistics.median(x / y for x, y in zip(a, one)):4.2f}"
                busy = [r[key].get(("busy", column[1])) for r in runs["after"]]
                if column[0] == "hot" and busy[0] is not None:
                    line += f" /busy {statistics.median(x / y for x, y in zip(a, busy)):4.2f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
