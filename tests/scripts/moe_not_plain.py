"""For each argument NAME:KIND, calls the mixture-of-experts block with its
operand NAME replaced by the same tensor on the meta device (KIND "meta") or
wrapped in a Python tensor subclass ("wrapped"), on two threads with every
expert used (so the experts run on worker threads), and prints the message
of the RuntimeError raised, or "NAME accepted". Run in a fresh process: an
operand that reached the workers could wait forever for the interpreter
lock the calling thread holds."""

import sys

import numpy as np
import torch

from helpers import Wrapped, make_experts, moe_args
from zor import _C_cpu as C

torch.set_num_threads(2)
rng = np.random.default_rng(2)
ex = make_experts(rng, 4)
x = rng.standard_normal((8, ex["hidden"])).astype(np.float32)
ids = np.array([[i % 4, (i + 1) % 4] for i in range(8)])
wts = np.ones((8, 2), np.float32)
spoil = {"meta": lambda t: t.to("meta"), "wrapped": Wrapped}
for arg in sys.argv[1:]:
    name, kind = arg.split(":")
    args = moe_args(ex, x, ids, wts, 0)
    args[name] = spoil[kind](args[name])
    try:
        C.zor_fused_moe_trellis_3inst_cpu(**args)
        print(name, "accepted")
    except RuntimeError as e:
        print(e)
