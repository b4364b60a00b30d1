"""Before and after for the trellis search: the search benchmark
(bench/search_bench.cpp) of this tree beside the same benchmark built against
another commit's kernel library, on this processor.

First the states: each build searches the same targets once in every tier
this processor runs, at R = 1 to 4, and the script holds the digests of the
two builds' states against each other (it fails on any difference). The
targets are Gaussian ones at the code's scale and two real-shaped sets made by
this tree's quantizer: a heavy-tailed weight with outlier input channels,
made incoherent and scaled to the code as the quantizer does, and the target
of its second stage (what the first stage at R = 2 leaves).

Then the speed: the two binaries run one after the other, --pairs times, on
the Gaussian targets; for every tier and R the script prints both rates (the
best of the runs, what an unshared core gives) and the median over pairs of
the after/before ratio. The other commit's tree is built once in
build/ab-<commit> from `git archive`.

    .venv/bin/python bench/search_ab.py BEFORE [--pairs 7] [--tiers avx2] [--cpu 3]
"""

import argparse
import collections
import os
import re
import statistics
import subprocess
import sys

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.dirname(sys.executable)
AFTER = os.path.join(ROOT, "build", "release", "search_bench")
LINE = re.compile(r"^(\S+)\s+R=(\d) \| best\s+([\d.]+) tiles/s \| median\s+([\d.]+) tiles/s \| states (\w+)")


def build_before(commit):
    """The search benchmark against the commit's kernel library, built once per commit."""
    sha = subprocess.run(["git", "rev-parse", "--short", commit], cwd=ROOT, capture_output=True, text=True,
                         check=True).stdout.strip()
    tree = os.path.join(ROOT, "build", f"ab-{sha}")
    build = os.path.join(tree, "build")
    binary = os.path.join(build, "search_bench_ab")
    if not os.path.exists(binary):
        os.makedirs(tree, exist_ok=True)
        archive = subprocess.run(["git", "archive", sha], cwd=ROOT, capture_output=True, check=True).stdout
        subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
        subprocess.run([os.path.join(BIN, "cmake"), "-S", tree, "-B", build, "-G", "Ninja",
                        f"-DCMAKE_MAKE_PROGRAM={os.path.join(BIN, 'ninja')}", "-DZOR_BUILD_PYTHON=OFF",
                        "-DZOR_BUILD_TESTS=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(BIN, "cmake"), "--build", build, "--target", "zor_kernels"], check=True,
                       stdout=subprocess.DEVNULL)
        header = open(os.path.join(tree, "zor", "csrc", "cpu", "kernels", "zor_trellis_search.h")).read()
        by_pass = [] if "trellis_search_for_tier" in header else ["-DZOR_SEARCH_BY_PASS"]
        library = os.path.join(build, "zor", "csrc", "cpu", "kernels", "libzor_kernels.a")
        subprocess.run([os.environ.get("CXX", "g++"), "-O3", "-DNDEBUG", "-std=c++17", *by_pass,
                        f"-I{os.path.join(tree, 'zor', 'csrc', 'cpu')}", os.path.join(ROOT, "bench", "search_bench.cpp"),
                        library, "-o", binary], check=True)
    return sha, binary


def real_shaped_targets(directory):
    """Files of targets as the quantizer hands them to the search: a heavy-
    tailed 256 x 512 weight with outlier input channels, incoherent and
    scaled to the code, and its second stage's target after R = 2."""
    from zor import quantize

    torch.manual_seed(5)
    W = torch.distributions.StudentT(3.0).sample((256, 512)) * 0.02
    W[:, torch.randperm(512)[:8]] *= 12.0
    prepared = quantize.prepare_weight(W, 2)
    first = prepared.target / quantize._scale_to_code(prepared.target)
    _, decoded, scale = quantize.code_stage(prepared.target, 2, prepared)
    residual = prepared.target - scale * decoded
    second = residual / quantize._scale_to_code(residual)
    files = {}
    os.makedirs(directory, exist_ok=True)
    for name, T in (("heavy-tailed", first), ("second stage", second)):
        path = os.path.join(directory, name.replace(" ", "-") + ".f32")
        T.contiguous().float().numpy().tofile(path)
        files[name] = (path, T.shape[1])
    return files


def run(binary, args, cpu):
    command = ([] if cpu is None else ["taskset", "-c", str(cpu)]) + [binary, *args]
    out = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    return {(m[1], int(m[2])): (float(m[3]), float(m[4]), m[5]) for m in map(LINE.match, out.splitlines()) if m}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("before", help="the commit to compare with (e.g. main)")
    ap.add_argument("--pairs", type=int, default=7)
    ap.add_argument("--tiers", default="avx2", help="tiers timed (the states are checked in every tier)")
    ap.add_argument("--tiles", type=int, default=256, help="Gaussian tiles per timed run")
    ap.add_argument("--check-tiles", type=int, default=1024, help="Gaussian tiles whose states are compared")
    ap.add_argument("--cpu", type=int, help="pin both binaries to this core")
    args = ap.parse_args()
    sha, before = build_before(args.before)

    sets = {"Gaussian": [f"--tiles={args.check_tiles}"]}
    for name, (path, cols) in real_shaped_targets(os.path.join(ROOT, "build", "search-ab")).items():
        sets[name] = [f"--targets={path}", f"--cols={cols}"]
    differ = 0
    for name, extra in sets.items():
        found = {which: run(binary, [*extra, "--rounds=1"], args.cpu)
                 for which, binary in (("before", before), ("after", AFTER))}
        for key, (_, _, states) in found["after"].items():
            same = found["before"].get(key, (0, 0, None))[2] == states
            differ += not same
            print(f"states, {name:13} {key[0]:7} R={key[1]}: {'same' if same else 'DIFFERENT'} ({states})", flush=True)
    if differ:
        sys.exit(f"{differ} searches give other states than {sha}'s")

    command = [f"--tiles={args.tiles}", "--rounds=3", f"--tiers={args.tiers}"]
    runs = collections.defaultdict(list)
    for _ in range(args.pairs):
        for which, binary in (("before", before), ("after", AFTER)):
            runs[which].append(run(binary, command, args.cpu))
    print(f"search_bench {' '.join(command)}: {sha} (before) and this tree (after), {args.pairs} pairs; "
          "tiles/s on one thread, the best of the runs; after/before: median over pairs of the best rounds")
    for key in runs["after"][0]:
        b = [r[key][0] for r in runs["before"]]
        a = [r[key][0] for r in runs["after"]]
        ratio = statistics.median(x / y for x, y in zip(a, b))
        print(f"{key[0]:7} R={key[1]} | {max(b):7.1f} -> {max(a):7.1f} tiles/s  x{ratio:4.2f}", flush=True)


if __name__ == "__main__":
    main()
