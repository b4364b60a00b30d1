"""Matrix-vector and matrix-matrix products of every available tier, beside
PyTorch's dense fp32 product of the same weights, in one process."""

import argparse

import torch

from timing import median_seconds, ms, random_packed
from zor import TIERS
from zor import _C_cpu as C


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--m", type=int, default=4096)
    ap.add_argument("--k", type=int, default=4096)
    ap.add_argument("--bits", type=int, default=2, choices=(2, 3, 4))
    ap.add_argument("--batch", type=int, default=8, help="rows of the matrix-matrix product")
    ap.add_argument("--threads", type=int, default=torch.get_num_threads())
    ap.add_argument("--repeat", type=int, default=30)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    m, k, R, B = args.m, args.k, args.bits, args.batch

    packed = random_packed(m, k, R)
    W = C.zor_decompress_trellis_3inst_cpu(packed, m, k).float()
    x = torch.randn(k)
    X = torch.randn(B, k)
    t_mv = median_seconds(lambda: torch.mv(W, x), args.repeat)
    t_mm = median_seconds(lambda: X @ W.T, args.repeat)
    print(f"{m} x {k}, R = {R}, B = {B}, threads = {args.threads}")
    print(f"{'tier':12} {'decode':6} {'matvec':>11} {'dense/it':>8} {'matmul':>11} {'dense/it':>8}")
    print(f"{'dense fp32':19} {ms(t_mv)} {'':8} {ms(t_mm)}")
    try:
        for tier in TIERS:
            if not C.zor_cpu_isa_available(tier):
                print(f"{tier:12} skipped: not available on this processor")
                continue
            C.zor_cpu_set_isa(tier)
            for variant in ("arith", "lut") if tier != "scalar" else ("lut",):
                C.zor_cpu_set_decode_variant(variant)
                a = median_seconds(lambda: C.zor_decode_matvec_trellis_3inst_cpu(x, packed, m, k), args.repeat)
                b = median_seconds(lambda: C.zor_decode_matmul_trellis_3inst_cpu(X, packed, m, k), args.repeat)
                print(f"{tier:12} {variant:6} {ms(a)} {t_mv / a:7.2f}x {ms(b)} {t_mm / b:7.2f}x")
    finally:
        C.zor_cpu_set_isa("auto")
        C.zor_cpu_set_decode_variant("auto")


if __name__ == "__main__":
    main()
