"""The decode against its floor, from the compiled code.

Compiles every vector tier's unit to assembly (the flags of the build), finds
two hot loops of each of its decodes, the decode-only ceiling
(``vec_decode_peak``: states in registers, the decode and one multiply-add
per weight) and the one-row product at R = 2 with the arithmetic decode
(``vec_products_block<..., 2, true, 1, 1>``), and prints for each the
instructions, the micro-operations and the cycles llvm-mca's model of a core
gives, per 16 weights. docs/decode.md holds the same table beside the least
each step of the exact decode needs; rerun this after a change to the
decode and compare.

Weights per loop iteration are counted from the linear congruential step,
which every exact decode computes once per state: one 32-bit multiply
(``vpmulld``) per vector of 32-bit lanes, or, for the 16-bit step, one
unsigned high multiply (``vpmulhuw``) per vector of 16-bit lanes. A decode
that computes the step otherwise needs its rule added to ``STATES_PER``.

Needs g++ (or $CXX), c++filt and llvm-mca (Debian: binutils, llvm).

    .venv/bin/python bench/decode_floor.py [--cpu znver3 --cpu skylake-avx512 ...]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CPU_DIR = os.path.join(ROOT, "zor", "csrc", "cpu")
# The compile options of CMakeLists.txt that shape the kernels' code.
FLAGS = ["-O3", "-DNDEBUG", "-std=c++17", "-fPIC", "-ffp-contract=off", "-fno-fast-math"]
# Cores llvm-mca models for each width record: the 256-bit one on this
# project's AVX2 machines (Zen 3) and an Intel AVX2 core, the 512-bit ones on
# Skylake server and, for the half-precision decode, Sapphire Rapids.
CORES = {"Ymm": ["znver3", "skylake"], "Zmm": ["skylake-avx512"], "Zmm-fp16": ["sapphirerapids"]}
# States decoded per instruction of the step, by mnemonic and register width.
STATES_PER = {("vpmulld", "ymm"): 8, ("vpmulld", "zmm"): 16, ("vpmulhuw", "ymm"): 16, ("vpmulhuw", "zmm"): 32}


def tier_units():
    """The units that instantiate the vector kernels."""
    units, dirs = [], []
    for here, subdirs, files in os.walk(CPU_DIR):
        # The ARM tiers' units are for another compiler (and llvm-mca core).
        subdirs[:] = [d for d in subdirs if d != "arm"]
        dirs.append(here)
        for name in files:
            path = os.path.join(here, name)
            if name.endswith(".cpp") and "vec_kernels<" in open(path).read():
                units.append(path)
    return sorted(units), dirs


def functions(asm):
    """{demangled name: lines of the function}."""
    lines = asm.splitlines()
    starts = [(i, l[:-1]) for i, l in enumerate(lines) if re.match(r"^_Z[\w.]+:$", l)]
    names = subprocess.run(["c++filt"], input="\n".join(n for _, n in starts), capture_output=True, text=True,
                           check=True).stdout.splitlines()
    out = {}
    for (i, _), name in zip(starts, names):
        end = next((j for j in range(i, len(lines)) if ".cfi_endproc" in lines[j]), len(lines))
        out[name] = lines[i:end]
    return out


def hot_loops(body):
    """Straight-line loops: a label, instructions, a jump back to the label."""
    loops = []
    for i, line in enumerate(body):
        m = re.match(r"^(\.L\d+):$", line)
        if not m:
            continue
        insns = []
        for line2 in body[i + 1:]:
            if re.match(r"^\.L\d+:$", line2):
                break
            if line2.startswith("\t.") or not line2.strip():
                continue
            insns.append(line2.strip())
            # x86 jumps, and AArch64's branches (b.ne, cbnz x0, ...).
            if re.match(r"^(j|b|cbn?z)\w*(\.\w+)?\s+(\w+,\s*)?" + re.escape(m.group(1)) + "$", insns[-1]):
                loops.append(insns)
                break
    return loops


def states(insns):
    count = 0
    for insn in insns:
        op = insn.split()[0]
        width = "zmm" if "%zmm" in insn else "ymm" if "%ymm" in insn else "xmm"
        count += STATES_PER.get((op, width), 0)
    return count


def mca(insns, cpu):
    report = subprocess.run(["llvm-mca", f"-mcpu={cpu}", "-iterations=300"], input="\n".join(insns) + "\n",
                            capture_output=True, text=True, check=True).stdout
    value = lambda key: float(re.search(key + r":\s+([\d.]+)", report).group(1)) / 300
    return value("Total uOps"), value("Total Cycles")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cpu", action="append", help="llvm-mca cores instead of the defaults")
    args = ap.parse_args()
    for tool in ("c++filt", "llvm-mca"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed")
    cxx = os.environ.get("CXX", "g++")
    units, dirs = tier_units()
    version = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    mca_version = subprocess.run(["llvm-mca", "--version"], capture_output=True, text=True).stdout
    mca_version = re.search(r"LLVM version ([\d.]+)", mca_version).group(1)
    print(f"{version}; llvm-mca {mca_version}; per 16 weights: instructions, micro-operations, model cycles")
    print(f"{'unit':38} {'width':6} {'decode':30} {'loop':10} {'core':15} {'insns':>6} {'uops':>6} {'cycles':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        for unit in units:
            out = os.path.join(tmp, "unit.s")
            subprocess.run([cxx, *FLAGS, *(f"-I{d}" for d in dirs), "-S", "-o", out, unit], check=True)
            for name, body in sorted(functions(open(out).read()).items()):
                m = re.search(r"zor_cpu::\(anonymous namespace\)::(vec_decode_peak|vec_products_block)"
                             r"<zor_cpu::\(anonymous namespace\)::(\w+), zor_cpu::\(anonymous namespace\)::(.+?)"
                             r"(, 2, true, 1, 1)?>\(", name)
                if not m or (m[1] == "vec_products_block" and not m[4]):
                    continue
                width, decode = m[2], m[3].replace("zor_cpu::(anonymous namespace)::", "")
                loop = "ceiling" if m[1] == "vec_decode_peak" else "matvec R=2"
                cores = args.cpu or CORES.get(f"{width}-fp16" if "Fp16" in decode else width, [])
                for insns in hot_loops(body):
                    n = states(insns)
                    if n == 0:
                        continue
                    for core in cores:
                        uops, cycles = mca(insns, core)
                        per = 16 / n
                        print(f"{os.path.relpath(unit, CPU_DIR):38} {width:6} {decode:30} {loop:10} {core:15} "
                              f"{len(insns) * per:6.1f} {uops * per:6.1f} {cycles * per:7.2f}", flush=True)


if __name__ == "__main__":
    main()
