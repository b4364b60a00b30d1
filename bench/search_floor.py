"""The trellis search step from the compiled code.

Compiles every unit that builds the search pass (the flags of the build;
the AArch64 one with the cross compiler, when there is one), finds the hot
loop of each kind of step (``trellis_step<Lanes, R, saturating, decisions>``,
one function each), and prints per candidate vector (the costs of W suffixes
through one predecessor: W = 16 lanes of AVX2, 32 of AVX-512, 8 of NEON) the
instructions, the micro-operations and the cycles llvm-mca's model of a core
gives, and per step (65536 / W candidate vectors) the thousands of
instructions and model cycles. With --ports, for the steps of R = 2, the
pressure on each port of every core and the instructions by mnemonic, per
candidate vector. docs/search.md holds these tables beside what a tile costs; rerun this
after a change to the pass or a lane record and compare.

Candidate vectors are counted by the square of each, the one rounding
multiply (``vpmulhrsw``, NEON ``sqrdmulh``) every candidate takes.

Needs g++ (or $CXX), c++filt and llvm-mca (Debian: binutils, llvm);
aarch64-linux-gnu-g++ for the NEON unit.

    .venv/bin/python bench/search_floor.py [--ports] [--source DIR] [--cpu skylake ...]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from decode_floor import functions, hot_loops

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The compile options of CMakeLists.txt that shape the kernels' code.
FLAGS = ["-O3", "-DNDEBUG", "-std=c++17", "-fPIC", "-ffp-contract=off", "-fno-fast-math"]
# Cores llvm-mca models for each lane record: the AVX2 one on this project's
# AVX2 machines (Zen 3) and an Intel AVX2 core, the AVX-512 one on Skylake
# server (the core the search was slowest on), the NEON one on two AArch64
# cores of the kind the emulated tests run.
CORES = {"SearchLanesAvx2": ["znver3", "skylake"], "SearchLanesZmm": ["skylake-avx512"],
         "SearchLanesNeon": ["neoverse-n1", "cortex-a53"]}
LANES = {"SearchLanesAvx2": 16, "SearchLanesZmm": 32, "SearchLanesNeon": 8}
SQUARE = re.compile(r"^(vpmulhrsw|sqrdmulh)\b")
STEP = re.compile(r"trellis_step<zor_cpu::\(anonymous namespace\)::(\w+), (\d), (true|false), (true|false)>\(")


def units(source):
    """(unit, compiler, mca triple) of every unit that builds the search pass."""
    found = []
    cpu_dir = os.path.join(source, "zor", "csrc", "cpu")
    for here, _, files in os.walk(cpu_dir):
        for name in sorted(files):
            path = os.path.join(here, name)
            if not name.endswith(".cpp") or '#include "kernels/zor_trellis_search_pass.h"' not in open(path).read():
                continue
            if "/arm/" in path:
                found.append((path, "aarch64-linux-gnu-g++", "aarch64"))
            elif "/x86/" in path:
                found.append((path, os.environ.get("CXX", "g++"), None))
    return sorted(found), cpu_dir


def hot_loop(body):
    """The straight-line loop of a step function with the most squares."""
    return max(hot_loops(body), key=squares, default=[])


def squares(insns):
    return sum(1 for insn in insns if SQUARE.match(insn))


def mix(insns, n):
    """The loop's instructions by mnemonic, per candidate vector."""
    counts = {}
    for insn in insns:
        op = insn.split()[0]
        counts[op] = counts.get(op, 0) + 1
    return "  ".join(f"{op} {c / n:.2f}" for op, c in sorted(counts.items(), key=lambda kv: -kv[1]))


def mca(insns, cpu, triple, ports=False):
    command = ["llvm-mca", f"-mcpu={cpu}", "-iterations=300"] + ([f"-mtriple={triple}"] if triple else [])
    report = subprocess.run(command, input="\n".join(insns) + "\n", capture_output=True, text=True,
                            check=True).stdout
    value = lambda key: float(re.search(key + r":\s+([\d.]+)", report).group(1)) / 300
    if not ports:
        return value("Total uOps"), value("Total Cycles")
    names = re.findall(r"^\[(\d+)\]\s+- (\S+)$", report, re.M)
    pressure = re.search(r"Resource pressure per iteration:\n.*\n(.*)\n", report).group(1).split()
    return {name: float(p) for (_, name), p in zip(names, pressure) if p != "-"}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source", default=ROOT, help="the tree whose units are compiled (default: this one)")
    ap.add_argument("--cpu", action="append", help="llvm-mca cores instead of the defaults")
    ap.add_argument("--ports", action="store_true", help="port pressure of the R = 2 steps")
    args = ap.parse_args()
    for tool in ("c++filt", "llvm-mca"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    found, cpu_dir = units(args.source)
    mca_version = re.search(r"LLVM version ([\d.]+)", subprocess.run(["llvm-mca", "--version"], capture_output=True,
                                                                      text=True).stdout).group(1)
    print(f"llvm-mca {mca_version}; per candidate vector: instructions, micro-operations, model cycles; "
          "per step: thousands of instructions and model cycles")
    print(f"{'lanes':16} {'R':>1} {'kind':12} {'core':15} {'insns':>6} {'uops':>6} {'cycles':>6} | "
          f"{'k insns':>8} {'k cycles':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for unit, cxx, triple in found:
            if shutil.which(cxx) is None:
                print(f"{os.path.relpath(unit, cpu_dir)}: skipped, {cxx} is not installed")
                continue
            out = os.path.join(tmp, "unit.s")
            subprocess.run([cxx, *FLAGS, f"-I{cpu_dir}", "-S", "-o", out, unit], check=True)
            steps = []
            for name, body in functions(open(out).read()).items():
                m = STEP.search(name)
                if m and m[3] == "false":  # the steps with saturation are the first few of a pass only
                    steps.append(((m[1], int(m[2]), m[4] == "true", m[3] == "true"), body))
            for (lanes, R, decisions, saturating), body in sorted(steps, key=lambda s: (s[0][0], s[0][1], not s[0][2], s[0][3])):
                insns = hot_loop(body)
                n = squares(insns)
                if n == 0:
                    continue
                kind = "decisions" if decisions else "no decisions"
                per_step = 65536 / LANES.get(lanes, 1)
                for core in args.cpu or CORES.get(lanes, []):
                    if args.ports:
                        if R != 2:
                            continue
                        pressure = mca(insns, core, triple, ports=True)
                        shown = "  ".join(f"{port} {p / n:.2f}" for port, p in pressure.items())
                        print(f"{lanes:16} {R} {kind:12} {core:15} {shown}", flush=True)
                        if core == (args.cpu or CORES.get(lanes, [core]))[0]:
                            print(f"{'':16}   {'':12} {'mix':15} {mix(insns, n)}", flush=True)
                        continue
                    uops, cycles = mca(insns, core, triple)
                    print(f"{lanes:16} {R} {kind:12} {core:15} {len(insns) / n:6.2f} {uops / n:6.2f} {cycles / n:6.2f} | "
                          f"{len(insns) / n * per_step / 1e3:8.1f} {cycles / n * per_step / 1e3:8.1f}", flush=True)


if __name__ == "__main__":
    main()
