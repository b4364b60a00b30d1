"""The main job: a trellis-packed weight matrix of LLM size (4096 x 4096 at
2 bits per weight) decoded and multiplied without materialising it, checked
against the dense product of its decompressed weights and timed beside
PyTorch's dense fp32 product."""

import argparse

import torch

from timing import median_seconds, ms, random_packed
from zor import _C_cpu as C


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--m", type=int, default=4096)
    ap.add_argument("--k", type=int, default=4096)
    ap.add_argument("--bits", type=int, default=2, choices=(2, 3, 4))
    ap.add_argument("--threads", type=int, default=torch.get_num_threads())
    ap.add_argument("--repeat", type=int, default=30)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    m, k, R = args.m, args.k, args.bits

    packed = random_packed(m, k, R)
    W = C.zor_decompress_trellis_3inst_cpu(packed, m, k).float()
    x = torch.randn(k, generator=torch.Generator().manual_seed(1))
    X = torch.randn(8, k, generator=torch.Generator().manual_seed(2))

    print(f"active tier: {C.zor_cpu_active_isa()}   threads: {args.threads}")
    print(f"weights: {m} x {k} at {R} bits/weight: {packed.numel() * 2 / 2**20:.1f} MiB packed, "
          f"{W.numel() * 4 / 2**20:.1f} MiB as dense fp32")

    y = C.zor_decode_matvec_trellis_3inst_cpu(x, packed, m, k)
    Y = C.zor_decode_matmul_trellis_3inst_cpu(X, packed, m, k)
    ref_y = (W.double() @ x.double()).float()
    ref_Y = (X.double() @ W.double().T).float()
    print(f"max |difference| vs float64 dense product: matvec {(y - ref_y).abs().max().item():.3e}, "
          f"matmul {(Y - ref_Y).abs().max().item():.3e} (output magnitude ~{ref_y.abs().mean().item():.1f})")

    rows = [
        ("matvec (1 row)", lambda: C.zor_decode_matvec_trellis_3inst_cpu(x, packed, m, k),
         lambda: torch.mv(W, x)),
        ("matmul (8 rows)", lambda: C.zor_decode_matmul_trellis_3inst_cpu(X, packed, m, k),
         lambda: X @ W.T),
    ]
    print(f"{'product':18} {'trellis':>11} {'dense fp32':>11}  dense/trellis")
    for name, trellis, dense in rows:
        t_trellis = median_seconds(trellis, args.repeat)
        t_dense = median_seconds(dense, args.repeat)
        print(f"{name:18} {ms(t_trellis)} {ms(t_dense)}  {t_dense / t_trellis:6.2f}x")


if __name__ == "__main__":
    main()
