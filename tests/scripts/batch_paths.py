"""For each batch size B of the arguments, runs a fused layer (first
argument "layer") or a mixture-of-experts block with every token on one
expert ("moe") on B rows, and prints "B fused" when every row has the bits
of that row run alone (the fused kernels give a row the same bits in a
batch as alone), "B dense" when not (the dense path), or "B <message>" of
the RuntimeError raised. The batch limit is the environment's."""

import sys

import numpy as np
import torch

from helpers import make_experts, make_layer, moe_args, run_layer
from zor import _C_cpu as C

kind, batches = sys.argv[1], [int(b) for b in sys.argv[2:]]
rng = np.random.default_rng(0)
if kind == "layer":
    layer = make_layer(rng, 2, m=64, n=512, blocks_n=[(0, 512)], blocks_m=[(0, 64)])
    x = rng.standard_normal((max(batches), 512)).astype(np.float32)
    run = lambda rows: run_layer(layer, rows)
else:
    ex = make_experts(rng, 2)
    x = rng.standard_normal((max(batches), ex["hidden"])).astype(np.float32)
    run = lambda rows: C.zor_fused_moe_trellis_3inst_cpu(**moe_args(
        ex, rows, np.zeros((len(rows), 1), np.int64), np.ones((len(rows), 1), np.float32), 2))

alone = torch.cat([run(x[b:b + 1]) for b in range(len(x))])
for B in batches:
    try:
        y = run(x[:B])
        fused = np.array_equal(y.numpy().view(np.uint32), alone[:B].numpy().view(np.uint32))
        print(B, "fused" if fused else "dense")
    except RuntimeError as e:
        print(B, e)
