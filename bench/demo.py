"""The main job. A trellis-packed weight matrix of LLM size (4096 x 4096 at
2 bits per weight) decoded and multiplied without materialising it, checked
against the dense product of its decompressed weights and timed beside
PyTorch's dense fp32 product; then a whole quantized linear layer (an MLP
up-projection, 4096 -> 11008, with Hadamard blocks of 4096 and
8192 + 2048 + 512 + 256) and a mixture-of-experts block (hidden 2048,
intermediate 1024, 8 experts, top_k 2), each timed beside the equivalent
dense PyTorch computation."""

import argparse

import torch
import torch.nn.functional as F

from timing import median_seconds, ms, random_packed
from zor import _C_cpu as C
from zor import hadamard_blocks


def dense_equivalent(packed, m, n, sv, su, wscale, meta_n, meta_m):
    """The quantized map su * H_m * wscale * W * H_n * sv as one dense fp32 matrix."""
    W = C.zor_decompress_trellis_3inst_cpu(packed, m, n).float()
    W = C.zor_blockdiag_fht_cpu(W, meta_n) * sv
    W = C.zor_blockdiag_fht_cpu(W.t().contiguous(), meta_m).t() * (wscale * su[:, None])
    return W.contiguous()


def fused_linear_demo(repeat):
    n, m, R, wscale = 4096, 11008, 2, 0.05
    g = torch.Generator().manual_seed(3)
    packed = random_packed(m, n, R, seed=4)
    sv = torch.where(torch.rand(n, generator=g) < 0.5, -1.0, 1.0)
    su = torch.where(torch.rand(m, generator=g) < 0.5, -1.0, 1.0)
    meta_n, meta_m = hadamard_blocks(n), hadamard_blocks(m)

    def layer(x):
        return C.zor_fused_linear_trellis_3inst_cpu(x, sv, su, packed, meta_n, meta_m, wscale, n, m, n, m)

    W = dense_equivalent(packed, m, n, sv, su, wscale, meta_n, meta_m)

    print(f"\nfused linear layer {n} -> {m} at {R} bits/weight, Hadamard blocks "
          f"{meta_n[:, 1].tolist()} / {meta_m[:, 1].tolist()}")
    print(f"{'rows':>5} {'path':14} {'fused':>11} {'dense layer':>11}  dense/fused  max |difference|")
    for B, path in ((1, "matrix-vector"), (4, "small batch"), (32, "dense transient")):
        x = torch.randn(B, n, generator=g)
        y = layer(x)
        diff = (y.double() - x.double() @ W.double().t()).abs().max().item()
        t_fused = median_seconds(lambda: layer(x), repeat)
        t_dense = median_seconds(lambda: F.linear(x, W), repeat)
        print(f"{B:5} {path:14} {ms(t_fused)} {ms(t_dense)}  {t_dense / t_fused:9.2f}x  {diff:.3e}")


def moe_demo(repeat):
    hidden, inter, E, top_k, R = 2048, 1024, 8, 2, 2
    g = torch.Generator().manual_seed(5)
    signs = lambda *shape: torch.where(torch.rand(*shape, generator=g) < 0.5, -1.0, 1.0)
    w13 = torch.stack([random_packed(2 * inter, hidden, R, seed=10 + e) for e in range(E)])
    w2 = torch.stack([random_packed(hidden, inter, R, seed=20 + e) for e in range(E)])
    w13_su, w13_sv, w13_ws = signs(E, 2 * inter), signs(hidden), torch.full((E,), 0.03)
    w2_su, w2_sv, w2_ws = signs(E, hidden), signs(inter), torch.full((E,), 0.04)
    metas = [hadamard_blocks(n) for n in (hidden, 2 * inter, inter, hidden)]

    def moe(x, ids, wts):
        return C.zor_fused_moe_trellis_3inst_cpu(
            x, ids, wts, w13, w13_su, w13_sv, w13_ws, w2, w2_su, w2_sv, w2_ws,
            hidden, inter, 2 * inter, *metas, 0)

    # The same experts as dense fp32 matrices, run the usual way in PyTorch.
    dense13 = [dense_equivalent(w13[e], 2 * inter, hidden, w13_sv, w13_su[e], w13_ws[e].item(), metas[0], metas[1])
               for e in range(E)]
    dense2 = [dense_equivalent(w2[e], hidden, inter, w2_sv, w2_su[e], w2_ws[e].item(), metas[2], metas[3])
              for e in range(E)]

    def dense_moe(x, ids, wts):
        out = torch.zeros_like(x)
        for e in range(E):
            token, slot = torch.nonzero(ids == e, as_tuple=True)
            if token.numel():
                h = F.linear(x[token], dense13[e])
                z = F.linear(F.silu(h[:, :inter]) * h[:, inter:], dense2[e])
                out.index_add_(0, token, z * wts[token, slot, None])
        return out

    print(f"\nmixture of experts: hidden {hidden}, intermediate {inter}, {E} experts, top_k {top_k}, "
          f"{R} bits/weight, silu")
    print(f"{'tokens':>6} {'fused':>11} {'dense':>11}  dense/fused  max |difference|")
    for T in (1, 8, 64):
        x = torch.randn(T, hidden, generator=g)
        ids = torch.stack([torch.randperm(E, generator=g)[:top_k] for _ in range(T)])
        wts = torch.softmax(torch.randn(T, top_k, generator=g), dim=1)
        diff = (moe(x, ids, wts) - dense_moe(x, ids, wts)).abs().max().item()
        t_fused = median_seconds(lambda: moe(x, ids, wts), repeat)
        t_dense = median_seconds(lambda: dense_moe(x, ids, wts), repeat)
        print(f"{T:6} {ms(t_fused)} {ms(t_dense)}  {t_dense / t_fused:9.2f}x  {diff:.3e}")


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

    fused_linear_demo(args.repeat)
    moe_demo(args.repeat)


if __name__ == "__main__":
    main()
