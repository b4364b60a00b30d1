"""Tensor-level benchmark: the fused quantized linear layer and the
mixture-of-experts block beside the dense PyTorch computation they replace
(and, up to 8 rows, the layer beside its trellis product alone, on rows
already transformed), decompression beside an fp16 clone, and the panel
product's peak transient memory.

Method. The machine is shared and noisy, so every figure comes from one
process: in each round every variant of a case runs once (the median of
--calls calls), a ratio is taken per round, and the medians over --rounds
rounds are reported. "hot" reuses one set of weights (cache-resident where
it fits); "cold" rotates over at least 512 MiB of distinct weights per
variant, so that they come from memory. The rows above the batch limit run
a second time in a child process with ZOR_TRELLIS_CPU_DENSE_DTYPE=bf16 (the
variable is read once per process). Results go to stdout, to a CSV file and
to a PNG plot of time against rows.
"""

import argparse
import csv
import json
import math
import os
import statistics
import subprocess
import sys

import torch
import torch.nn.functional as F

from timing import median_seconds, random_packed
from zor import _C_cpu as C
from zor import hadamard_blocks

COLD_BYTES = 512 << 20
LAYERS = [(4096, 4096), (14336, 4096), (4096, 14336)]
ROWS = [1, 2, 4, 8, 9, 16, 32, 128]
MOE = dict(hidden=2048, inter=1408, E=8, topk=2)
MOE_TOKENS = [64, 512]


def copies(nbytes, cold):
    return max(1, math.ceil(COLD_BYTES / nbytes)) if cold else 1


class Rotation:
    """Calls fn(weights) with the next of a list of weight sets."""

    def __init__(self, sets):
        self.sets, self.i = sets, 0

    def __call__(self, fn):
        w = self.sets[self.i % len(self.sets)]
        self.i += 1
        return fn(w)


def interleaved(variants, rounds, calls):
    """{name: median seconds}, {name: median ratio to the first variant}."""
    for fn in variants.values():
        fn()  # warm-up: code, thread pool, thread-local buffers
    per_round = {name: [] for name in variants}
    for _ in range(rounds):
        for name, fn in variants.items():
            per_round[name].append(median_seconds(fn, calls, warmup=0))
    first = next(iter(variants))
    seconds = {name: statistics.median(t) for name, t in per_round.items()}
    ratios = {name: statistics.median(a / b for a, b in zip(per_round[first], t)) for name, t in per_round.items()}
    return seconds, ratios


# --------------------------------------------------------------- layers ----

def layer_sets(m, k, R, cold, seed=0):
    packed = [random_packed(m, k, R, seed=seed + i) for i in range(copies(m * k * R // 8, cold))]
    g = torch.Generator().manual_seed(seed)
    # Any dense matrix of the shape serves as the dense layer's weights.
    dense32 = [torch.randn(m, k, generator=g) for _ in range(copies(m * k * 4, cold))]
    dense16 = [torch.randn(m, k, generator=g).bfloat16() for _ in range(copies(m * k * 2, cold))]
    return packed, dense32, dense16


def layer_variants(m, k, B, sets, zor_only):
    packed, dense32, dense16 = (Rotation(s) for s in sets)
    sv, su = torch.ones(k), torch.ones(m)
    mn, mm = hadamard_blocks(k), hadamard_blocks(m)
    x = torch.randn(B, k)
    xb = x.bfloat16()
    variants = {"zor": lambda: packed(lambda p: C.zor_fused_linear_trellis_3inst_cpu(x, sv, su, p, mn, mm, 0.5, k, m, k, m))}
    if not zor_only and B <= 8:
        # The layer's trellis product alone, on rows already transformed:
        # what the transforms, the signs and the call add to it.
        if B == 1:
            xv = x[0]
            variants["product"] = lambda: packed(lambda p: C.zor_decode_matvec_trellis_3inst_cpu(xv, p, m, k, 0.5))
        else:
            variants["product"] = lambda: packed(lambda p: C.zor_decode_matmul_trellis_3inst_cpu(x, p, m, k, 0.5))
    if not zor_only:
        variants["fp32"] = lambda: dense32(lambda W: F.linear(x, W))
        variants["bf16"] = lambda: dense16(lambda W: F.linear(xb, W))
    return variants


# ------------------------------------------------ mixture of experts ----

def moe_sets(cold, R=2, seed=1):
    h, i, E = MOE["hidden"], MOE["inter"], MOE["E"]
    per_set = E * 3 * h * i * R // 8
    g = torch.Generator().manual_seed(seed)
    trellis = []
    for c in range(copies(per_set, cold)):
        w13 = torch.stack([random_packed(2 * i, h, R, seed=1000 * c + e) for e in range(E)])
        w2 = torch.stack([random_packed(h, i, R, seed=1000 * c + E + e) for e in range(E)])
        trellis.append((w13, w2))
    dense = [([torch.randn(2 * i, h, generator=g) for _ in range(E)], [torch.randn(h, i, generator=g) for _ in range(E)])
             for _ in range(copies(E * 3 * h * i * 4, cold))]
    dense16 = [([w.bfloat16() for w in a], [w.bfloat16() for w in b]) for a, b in dense[:copies(E * 3 * h * i * 2, cold)]]
    return trellis, dense, dense16


def dense_moe(x, ids, wts, w13, w2, inter):
    """The dense block the fused one replaces: experts looped, index_add_."""
    out = torch.zeros_like(x)
    flat_ids, flat_wts = ids.reshape(-1), wts.reshape(-1).to(x.dtype)
    tokens = torch.arange(ids.numel()) // ids.shape[1]
    for e in range(len(w13)):
        slots = (flat_ids == e).nonzero().squeeze(1)
        if slots.numel() == 0:
            continue
        rows = tokens[slots]
        h = F.linear(x[rows], w13[e])
        act = F.silu(h[:, :inter]) * h[:, inter:]
        out.index_add_(0, rows, F.linear(act, w2[e]) * flat_wts[slots, None])
    return out


def moe_variants(T, sets, zor_only):
    h, i, E, topk = MOE["hidden"], MOE["inter"], MOE["E"], MOE["topk"]
    trellis, dense, dense16 = (Rotation(s) for s in sets)
    g = torch.Generator().manual_seed(T)
    x = torch.randn(T, h, generator=g)
    ids = torch.stack([torch.randperm(E, generator=g)[:topk] for _ in range(T)])
    wts = torch.softmax(torch.randn(T, topk, generator=g), 1)
    ones = lambda *s: torch.ones(*s)
    none = torch.zeros(0, 4, dtype=torch.int32)
    w13_blocks, w2_blocks = hadamard_blocks(h), hadamard_blocks(i)

    def fused(ws):
        w13, w2 = ws
        return C.zor_fused_moe_trellis_3inst_cpu(
            x, ids, wts, w13, ones(E, 2 * i), ones(h), ones(E) * 0.5, w2, ones(E, h), ones(i), ones(E) * 0.5,
            h, i, 2 * i, w13_blocks, none, w2_blocks, none, 0)

    variants = {"zor": lambda: trellis(fused)}
    if not zor_only:
        xb, wb = x.bfloat16(), wts.bfloat16()
        variants["fp32"] = lambda: dense(lambda ws: dense_moe(x, ids, wts, *ws, i))
        variants["bf16"] = lambda: dense16(lambda ws: dense_moe(xb, ids, wb, *ws, i))
    return variants


# ------------------------------------------------------------- runs ----

def run_cases(args, zor_only, above_limit_only):
    """Rows of results: dicts with case, rows, mode and the figures."""
    results = []

    def record(case, rows, temp, seconds, ratios):
        row = dict(case=case, rows=rows, weights=temp, dense_type=args.dense_type)
        for name, s in seconds.items():
            row[f"{name}_ms"] = s * 1e3
            if name != "zor":
                row[f"zor_over_{name}"] = ratios[name]
        results.append(row)
        others = "  ".join(f"{n} {s * 1e3:8.2f} ms (x{ratios[n]:.2f})" for n, s in seconds.items() if n != "zor")
        print(f"{case:22} {rows:5} {temp:4} {args.dense_type:4}  zor {seconds['zor'] * 1e3:8.2f} ms  {others}", flush=True)

    for temp in args.weights:
        cold = temp == "cold"
        for m, k in LAYERS:
            sets = layer_sets(m, k, 2, cold)
            for B in args.rows:
                if above_limit_only and B <= 8:
                    continue
                record(f"layer {m}x{k} R=2", B, temp, *interleaved(layer_variants(m, k, B, sets, zor_only), args.rounds, args.calls))
            del sets
        sets = moe_sets(cold)
        for T in MOE_TOKENS:
            record("moe 2048/1408 E8 top2", T, temp, *interleaved(moe_variants(T, sets, zor_only), args.rounds, args.calls))
        del sets
    return results


def decompress_case(args):
    m, k = 14336, 4096
    packed = random_packed(m, k, 2, seed=2)
    W = torch.randn(m, k).half()
    variants = {"zor": lambda: C.zor_decompress_trellis_3inst_cpu(packed, m, k), "clone": lambda: W.clone()}
    seconds, ratios = interleaved(variants, args.rounds, args.calls)
    print(f"decompress {m}x{k} R=2: {seconds['zor'] * 1e3:.2f} ms, fp16 clone of the output's size "
          f"{seconds['clone'] * 1e3:.2f} ms (x{ratios['clone']:.2f})", flush=True)
    return dict(case=f"decompress {m}x{k} R=2", rows=0, weights="hot", dense_type="fp32",
                zor_ms=seconds["zor"] * 1e3, clone_ms=seconds["clone"] * 1e3, zor_over_clone=ratios["clone"])


PEAK_SCRIPT = """
import sys, torch
from zor import _C_cpu as C
from zor.operators import packed_shape
torch.set_num_threads(int(sys.argv[4]))
m, k, B = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
packed = torch.randint(-32768, 32768, packed_shape(m, k, 2), dtype=torch.int16)
sv, su, x = torch.ones(k), torch.ones(m), torch.randn(B, k)
none = torch.zeros(0, 4, dtype=torch.int32)

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from the current one
before = status("VmRSS:")
y = C.zor_fused_linear_trellis_3inst_cpu(x, sv, su, packed, none, none, 0.5, k, m, k, m)
print(status("VmHWM:") - before)
"""


def peak_memory_case(args):
    """The peak resident memory a panel-path call adds, in a fresh process,
    less its own transformed rows and result (B x (k + m) floats)."""
    rows = []
    for m, k in [(4096, 4096), (14336, 4096), (14336, 14336)]:
        B = 128
        proc = subprocess.run([sys.executable, "-P", "-c", PEAK_SCRIPT, str(m), str(k), str(B), str(args.threads)],
                              capture_output=True, text=True, check=True)
        added = int(proc.stdout)
        transient = added - B * (k + m) * 4
        print(f"panel product {m}x{k}, {B} rows: peak resident memory +{added / 2**20:.1f} MiB, "
              f"{transient / 2**20:.1f} MiB beyond the rows and the result", flush=True)
        rows.append(dict(case=f"peak memory {m}x{k}", rows=B, weights="hot", dense_type="fp32",
                         added_mib=added / 2**20, transient_mib=transient / 2**20))
    return rows


def plot(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cases = sorted({r["case"] for r in results if r["case"].startswith("layer")})
    fig, axes = plt.subplots(1, len(cases), figsize=(6 * len(cases), 4.5), squeeze=False)
    for ax, case in zip(axes[0], cases):
        for temp, style in (("hot", "-"), ("cold", ":")):
            rows = [r for r in results if r["case"] == case and r["weights"] == temp]
            if not rows:
                continue
            for key, label in (("zor_ms", "zor"), ("fp32_ms", "dense fp32"), ("bf16_ms", "dense bf16")):
                pts = sorted((r["rows"], r[key]) for r in rows if r["dense_type"] == "fp32" and key in r)
                if pts:
                    ax.plot(*zip(*pts), style, marker="o", label=f"{label} ({temp})")
            pts = sorted((r["rows"], r["zor_ms"]) for r in rows if r["dense_type"] == "bf16")
            if pts:
                ax.plot(*zip(*pts), style, marker="s", label=f"zor, bf16 panels ({temp})")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xlabel("rows")
        ax.set_ylabel("ms per call")
        ax.set_title(case)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--calls", type=int, default=3, help="calls per variant and round (their median)")
    ap.add_argument("--rows", type=int, nargs="+", default=ROWS)
    ap.add_argument("--weights", nargs="+", choices=("hot", "cold"), default=["hot", "cold"])
    ap.add_argument("--out", default="build/bench", help="directory of the CSV file and the plot")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    args.dense_type = os.environ.get("ZOR_TRELLIS_CPU_DENSE_DTYPE") or "fp32"
    if args.child:
        # The bf16 rows, zor beside the same dense layers.
        print(json.dumps(run_cases(args, zor_only=False, above_limit_only=True)))
        return
    print(f"tier {C.zor_cpu_active_isa()}, {args.threads} threads, {args.rounds} rounds of {args.calls} calls; "
          f"ratios are zor's time over the other's", flush=True)
    results = run_cases(args, zor_only=False, above_limit_only=False)
    child = subprocess.run([sys.executable, *sys.argv, "--child"], capture_output=True, text=True,
                           env={**os.environ, "ZOR_TRELLIS_CPU_DENSE_DTYPE": "bf16"})
    if child.returncode != 0:
        sys.exit(child.stderr)
    lines = child.stdout.splitlines()
    print("\n".join(lines[:-1]), flush=True)
    results += json.loads(lines[-1])
    results.append(decompress_case(args))
    results += peak_memory_case(args)
    os.makedirs(args.out, exist_ok=True)
    fields = sorted({key for r in results for key in r}, key=lambda f: (f not in ("case", "rows", "weights", "dense_type"), f))
    with open(os.path.join(args.out, "bench_trellis.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=fields)
        writer.writeheader()
        writer.writerows(results)
    plot(results, os.path.join(args.out, "bench_trellis.png"))
    print(f"wrote {args.out}/bench_trellis.csv and {args.out}/bench_trellis.png")


if __name__ == "__main__":
    main()
