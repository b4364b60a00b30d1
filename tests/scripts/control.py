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
"""

import sys

import numpy as np
import torch

from helpers import available_tiers
from reference import fp32_dot_bound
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
    sys.exit(f"unknown step {step}")


for step in sys.argv[1:]:
    try:
        print(run(step))
    except RuntimeError as e:
        print(e)
