"""The quantizer's speed: tiles searched per second on one core at R = 2, 3
and 4 and in every tier, what that rate means for whole models (8 G and
70 G weights on N machines of C cores), how the search scales from one
thread to more, and a whole LLM-sized matrix (4096 x 4096 at R = 2 by
default) quantized on all threads. Runs of different settings are
interleaved and their medians quoted, so that a change in the machine's load
touches them alike."""

import argparse
import statistics
import time

import torch

import zor
from zor import TIERS
from zor import _C_cpu as C
from zor.operators import packed_tiles


def seconds(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def interleaved_medians(runs, repeat):
    """{name: median seconds} of runs {name: fn}, run round-robin."""
    times = {name: [] for name in runs}
    for _ in range(repeat):
        for name, fn in runs.items():
            times[name].append(seconds(fn))
    return {name: statistics.median(t) for name, t in times.items()}


def search(target, R, threads):
    def run():
        torch.set_num_threads(threads)
        zor.search_trellis(target, R)
    return run


# Machines x cores of the projection's rows.
CLUSTERS = ((1, 1), (1, 32), (4, 32), (16, 64))


def projection(rate):
    """Lines of the search time of 8 G and 70 G weights at one bit width, at
    rate tiles/s per core: a tile is 256 weights, tiles are independent, so
    the time divides by machines x cores (a second stage adds its own
    tiles)."""
    lines = []
    for weights in (8e9, 70e9):
        core_hours = weights / 256 / rate / 3600
        spread = ", ".join(f"{n} x {c}: {hours(core_hours / (n * c))}" for n, c in CLUSTERS[1:])
        lines.append(f"  {weights / 1e9:.0f} G weights: {core_hours:.1f} core-hours; machines x cores {spread}")
    return lines


def hours(h):
    return f"{h:.1f} h" if h >= 1 else f"{60 * h:.0f} min"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--m", type=int, default=4096, help="rows of the whole matrix")
    ap.add_argument("--k", type=int, default=4096, help="columns of the whole matrix")
    ap.add_argument("--bits", type=int, default=2, choices=(2, 3, 4), help="bits of the whole matrix")
    ap.add_argument("--threads", type=int, default=torch.get_num_threads())
    ap.add_argument("--tiles", type=int, default=256, help="tiles per timed search (a multiple of 64)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-matrix", action="store_true", help="only the per-core rates and the scaling")
    args = ap.parse_args()
    threads = args.threads
    g = torch.Generator().manual_seed(0)
    # Targets as the quantizer hands them on: Gaussian, at the code's scale.
    target = torch.randn(32 * max(1, args.tiles // 64), 512, generator=g) * 1.24  # 64 tiles a block
    tiles = target.numel() // 256
    zor.search_trellis(target[:32, :64], 2)  # tables built before timing

    print(f"tier {C.zor_cpu_active_isa()}; {tiles} tiles per search; medians of {args.repeat} interleaved runs")
    rates = interleaved_medians({R: search(target, R, 1) for R in (2, 3, 4)}, args.repeat)
    print("one thread:   " + "   ".join(f"R = {R}: {tiles / t:6.1f} tiles/s ({1e3 * t / tiles:.2f} ms/tile)"
                                        for R, t in rates.items()))
    print(f"projection at R = 2 from {tiles / rates[2]:.0f} tiles/s per core (time = weights / 256 / rate / cores):")
    print("\n".join(projection(tiles / rates[2])))

    available = [t for t in TIERS if C.zor_cpu_isa_available(t)]
    active = C.zor_cpu_active_isa()

    def in_tier(tier):
        def run():
            C.zor_cpu_set_isa(tier)
            search(target, 2, 1)()
        return run
    try:
        by_tier = interleaved_medians({tier: in_tier(tier) for tier in available}, args.repeat)
    finally:
        C.zor_cpu_set_isa(active)
    print("R = 2, one thread, by tier:   " + "   ".join(f"{tier}: {tiles / t:6.1f} tiles/s" for tier, t in by_tier.items()))

    # PyTorch's own fp32 matrix product on the same threads shows what the
    # machine gives more threads at the moment.
    counts = sorted({1, threads})
    A = torch.randn(1024, 1024, generator=g)

    def matmul(n):
        def run():
            torch.set_num_threads(n)
            for _ in range(50):
                A @ A
        return run
    scaling = interleaved_medians({n: search(target, 2, n) for n in counts}, args.repeat)
    control = interleaved_medians({n: matmul(n) for n in counts}, args.repeat)
    print("R = 2, scaling: " + "   ".join(
        f"{n} thread{'s' if n > 1 else ''}: {tiles / t:6.1f} tiles/s ({scaling[1] / t:.2f}x; "
        f"PyTorch's matmul {control[1] / control[n]:.2f}x)" for n, t in scaling.items()))

    if not args.skip_matrix:
        torch.set_num_threads(threads)
        W = torch.randn(args.m, args.k, generator=g) * 0.02
        t = seconds(lambda: zor.quantize_trellis(W, args.bits))
        tiles = packed_tiles(args.m, args.k)
        print(f"{args.m} x {args.k} at R = {args.bits} on {threads} threads: {t:.1f} s "
              f"({tiles / t:.1f} tiles/s, {tiles / t / threads:.1f} per thread)")


if __name__ == "__main__":
    main()
