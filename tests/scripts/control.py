"""Runs the steps named by the arguments, in order, in this fresh process
(the environment variables are read on first use) and prints one line per
step: its result, or the message of the RuntimeError it raised.

  active         the active tier
  set:NAME       zor_cpu_set_isa(NAME), then "set NAME"
  available      the tiers this processor can run
  best           whether the active tier is the best available one
  product        a decompression and a matrix product into the caller's out,
                 against float64: "product ok"; on an error out must be
                 as it was
  untiered       what runs no kernel (the Hadamard transform, the table
                 copy, the geometry test, the tier test, a mixture-of-experts
                 call that routes no token to an expert): "untiered ok"
"""

import sys

import numpy as np
import torch

from helpers import available_tiers, make_experts, moe_args
from reference import LUT16, block_table, fp32_dot_bound
from zor import _C_cpu as C


def product():
    g = torch.Generator().manual_seed(0)
    packed = torch.randint(-32768, 32768, (32, 32), dtype=torch.int16, generator=g)  # 64 x 128, 2 bits
    x = torch.randn(3, 128, generator=g)
    out = torch.full((3, 64), 5.0)
    try:
        W = C.zor_decompress_trellis_3inst_cpu(packed, 64, 128).double().numpy()
        C.zor_decode_matmul_trellis_3inst_cpu(x, packed, 64, 128, out=out)
    except RuntimeError:
        assert torch.equal(out, torch.full((3, 64), 5.0)), "out was written before the error"
        raise
    exact = x.double().numpy() @ W.T
    return "product ok" if np.all(np.abs(out.numpy() - exact) <= fp32_dot_bound(W, x.numpy())) else "product wrong"


def untiered():
    y = C.zor_blockdiag_fht_cpu(torch.ones(2, 4), torch.from_numpy(block_table([(0, 4)])))
    assert torch.equal(y, torch.tensor([[2.0, 0, 0, 0]] * 2))
    assert np.array_equal(C.zor_trellis_3inst_lut_cpu().numpy().view(np.uint16), LUT16)
    assert C.zor_trellis_cpu_kernel_supported(32, 64) and C.zor_cpu_isa_available("scalar")
    ex = make_experts(np.random.default_rng(0), 2)
    ids, wts = np.array([[-1], [2]]), np.ones((2, 1), np.float32)
    y = C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, np.ones((2, ex["hidden"]), np.float32), ids, wts, 0))
    assert torch.equal(y, torch.zeros(2, ex["hidden"]))
    return "untiered ok"


def run(step):
    name, _, arg = step.partition(":")
    if name == "active":
        return C.zor_cpu_active_isa()
    if name == "set":
        C.zor_cpu_set_isa(arg)
        return f"set {arg}"
    if name == "available":
        return available_tiers()
    if name == "best":
        return C.zor_cpu_active_isa() == available_tiers()[-1]
    if name == "product":
        return product()
    if name == "untiered":
        return untiered()
    sys.exit(f"unknown step {step}")


for step in sys.argv[1:]:
    try:
        print(run(step))
    except RuntimeError as e:
        print(e)
