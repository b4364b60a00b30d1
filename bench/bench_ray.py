"""Quantization on Ray: one weight (1024 x 4096 at R = 2 by default, as the
quantizer hands it to the search) quantized by one process on two threads
and by two Ray workers of one thread each (a Ray instance started here with
2 CPUs, tasks of one core, its workers at this process's niceness), in
alternating rounds; the two results must be the same bytes. Printed: the medians of both, the speed-up of the workers,
tiles per second per core, the driver's own share of a weight's work, and
from these a projection of whole Llama-style models (8 G and 70 G weights)
on N machines of C cores: one weight after another, each cut into tasks of
whole 32-row blocks, at the measured rate per core.

    .venv/bin/python bench/bench_ray.py [--m N] [--k N] [--bits N] [--rounds N]"""

import argparse
import os
import statistics
import time

import torch

import zor
from zor import quantize
from zor.executor import TASKS_PER_SLOT, RayExecutor
from zor.operators import packed_tiles

CLUSTERS = [(1, 2), (1, 32), (4, 32), (16, 64), (64, 64)]  # (machines, cores each)
# The quantized weights of one decoder layer, (rows, columns) each, and the
# layers: Llama-style models of 7.0 G and 68.5 G quantized weights.
MODELS = {
    "8 G": (32, [(4096, 4096)] * 2 + [(1024, 4096)] * 2 + [(14336, 4096)] * 2 + [(4096, 14336)]),
    "70 G": (80, [(8192, 8192)] * 2 + [(1024, 8192)] * 2 + [(28672, 8192)] * 2 + [(8192, 28672)]),
}


class NoSearch:
    """A row coder that answers at once: what is left is the driver's own
    work on a weight (checks, transforms, packing, the fit)."""

    def code_rows(self, targets, R, report=None, feedback=None):
        return torch.zeros(targets.shape, dtype=torch.int32)


def projected_seconds(layers, shapes, slots, tiles_per_core, driver_weights_per_second):
    """A model's weights quantized one after another, each cut into tasks as
    the executor cuts it (two per slot, whole 32-row blocks, at most one per
    block) and run in waves of ``slots`` tasks of one core, after the
    driver's work on it."""
    total = 0.0
    for m, k in shapes:
        blocks = m // 32
        tasks = min(blocks, TASKS_PER_SLOT * slots)
        waves = -(-tasks // slots)
        largest = -(-blocks // tasks)
        total += m * k / driver_weights_per_second + waves * largest * (k // 8) / tiles_per_core
    return layers * total


def processor():
    with open("/proc/cpuinfo") as f:
        return next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def hours(seconds):
    return f"{seconds / 3600:8.1f} h" if seconds >= 3600 else f"{seconds / 60:8.1f} min"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--m", type=int, default=1024)
    ap.add_argument("--k", type=int, default=4096)
    ap.add_argument("--bits", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    weight = torch.randn(args.m, args.k, generator=torch.Generator().manual_seed(0))
    tiles = packed_tiles(args.m, args.k)

    def one_process():
        torch.set_num_threads(2)
        return zor.quantize_trellis(weight, args.bits)

    # Ray starts its workers at niceness 15: on a machine shared with other
    # work they would get less of it than this process. The same as this one.
    niceness = os.getpriority(os.PRIO_PROCESS, 0)
    with RayExecutor(num_cpus=2, object_store_memory=200 << 20, include_dashboard=False,
                     _system_config={"worker_niceness": niceness}) as executor:
        def workers():
            torch.set_num_threads(2)  # the driver's own work (transforms, fit)
            with quantize.rows_coded_by(executor):
                return zor.quantize_trellis(weight, args.bits)

        workers()  # the workers started and warm
        times = {"1 process x 2 threads": [], "2 Ray workers x 1 thread": []}
        for _ in range(args.rounds):
            for name, run in zip(times, (one_process, workers)):
                start = time.perf_counter()
                result = run()
                times[name].append(time.perf_counter() - start)
                if name.startswith("1"):
                    expected = result
                else:
                    assert all(torch.equal(result[key], expected[key]) if isinstance(result[key], torch.Tensor)
                               else result[key] == expected[key] for key in result), "not the same bytes"
    medians = {name: statistics.median(t) for name, t in times.items()}
    with quantize.rows_coded_by(NoSearch()):
        driver = statistics.median(seconds(lambda: zor.quantize_trellis(weight, args.bits)) for _ in range(3))
    print(f"{processor()}, tier {zor._C_cpu.zor_cpu_active_isa()}; a {args.m} x {args.k} weight at R = {args.bits} "
          f"({tiles} tiles), medians of {args.rounds} alternating rounds; the same bytes either way")
    for name, median in medians.items():
        print(f"{name:26s}: {median:7.2f} s, {tiles / median:7.1f} tiles/s, {tiles / median / 2:7.1f} per core")
    single, ray = medians.values()
    print(f"speed-up of the Ray workers: {single / ray:.2f}x")
    per_core, driver_rate = tiles / ray / 2, args.m * args.k / driver
    print(f"the driver's own work on a weight (two threads): {driver:.2f} s, {driver_rate / 1e6:.1f} M weights/s")
    print(f"projection at {per_core:.0f} tiles/s per core, every weight coded once at R = {args.bits}, one weight "
          "after another, each in tasks of whole 32-row blocks:")
    print("machines x cores " + "".join(f"{label + ' weights':>14s}" for label in MODELS))
    for machines, cores in CLUSTERS:
        print(f"{machines:8d} x {cores:<6d}" + "".join(
            f"{hours(projected_seconds(layers, shapes, machines * cores, per_core, driver_rate)):>14s}"
            for layers, shapes in MODELS.values()))


if __name__ == "__main__":
    main()
