"""Valid calls with one to three arguments spoiled at random (another device,
element type, shape, stride, a tiny or huge integer, a corrupted block
table) must end in a result, a RuntimeError or a TypeError: never a crash,
a hang or another exception. Run in a fresh process so that a crash fails
the test instead of the test run."""

import pytest

from conftest import run_python

MUTATE_CALLS = r"""
import random, sys
import numpy as np
import test_fused_linear as fl
import test_moe as tm
from reference import block_table

seed, calls = {seed}, {calls}
random.seed(seed)
rng = np.random.default_rng(seed)


def spoil(v):
    if isinstance(v, bool) or v is None:
        return v
    if isinstance(v, int):
        return random.choice([0, 1, -1, 3, 16, 48, 96, 2**31, 2**40, -2**62])
    if isinstance(v, float):
        return random.choice([0.0, -0.0, float("nan"), float("inf"), 1e300])
    t, r = v, random.randrange(9)
    if r == 0:
        return torch.empty(t.shape, dtype=t.dtype, device="meta")
    if r == 1:
        return t.to(random.choice([torch.float16, torch.int32, torch.int64, torch.float64, torch.int16, torch.uint8]))
    if r == 2 and t.dim() >= 1:
        return t.reshape(-1)
    if r == 3 and t.dim() >= 1 and t.shape[0] > 0:
        return t[: t.shape[0] - 1]
    if r == 4 and t.dim() >= 1:
        return torch.cat([t, t[:1]])
    if r == 5 and t.dim() == 2:
        return t.t()
    if r == 6 and t.dim() >= 1 and t.shape[0] > 0:
        return t[:1].expand(3 * t.shape[0], *t.shape[1:])
    if r == 7:
        return t.unsqueeze(0)
    if r == 8 and t.numel() > 0 and t.dtype == torch.int32:
        t = t.clone()
        t.view(-1)[random.randrange(t.numel())] = random.choice([-5, 3, 1000, 2**31 - 1, -2**31])
    return t


def valid_call():
    kind = random.randrange(4)
    if kind == 0:
        E, T, topk = random.choice([1, 4]), random.choice([0, 1, 5, 12]), random.choice([1, 2])
        ex = tm.make_experts(rng, E)
        x = rng.standard_normal((T, tm.HIDDEN)).astype(np.float32)
        ids, wts = tm.routing(rng, E, T, topk)
        return C.zor_fused_moe_trellis_3inst_cpu, tm.moe_args(ex, x, ids, wts, random.randrange(3))
    if kind == 1:
        layer = fl.make_layer(rng, random.choice([2, 3, 4]), random.choice([None, 1, 2]), inv=0.5)
        kw = dict(x=torch.from_numpy(fl.inputs(rng, random.choice([0, 1, 3, 9]))),
                  sv=torch.from_numpy(layer["sv"]), su=torch.from_numpy(layer["su"]),
                  trellis_packed=torch.from_numpy(layer["packed"]),
                  blocks_n_meta=torch.from_numpy(block_table(layer["blocks_n"])),
                  blocks_m_meta=torch.from_numpy(block_table(layer["blocks_m"])), wscale=0.5,
                  in_features=layer["n"], out_features=layer["m"], n_pad=layer["n"], m_pad=layer["m"])
        if layer["R2"] is None:
            return C.zor_fused_linear_trellis_3inst_cpu, kw
        kw.update(trellis_packed2=torch.from_numpy(layer["packed2"]), inv_resid_scale2=0.5)
        return C.zor_fused_linear_trellis_3inst_rvq2_cpu, kw
    m, k, R = 64, 128, random.choice([1, 2, 3, 4])
    P = torch.randint(-32768, 32768, ((m // 16) * (k // 16), 16 * R), dtype=torch.int16)
    B = random.choice([1, 2, 8, 9])
    if kind == 2:
        return random.choice([
            (C.zor_decompress_trellis_3inst_cpu, dict(trellis_packed=P, m=m, k=k, allow_r1=R == 1)),
            (C.zor_blockdiag_fht_cpu, dict(x=torch.randn(B, k), meta=torch.from_numpy(block_table([(0, 64), (64, 32)])))),
        ])
    return random.choice([
        (C.zor_decode_matvec_trellis_3inst_cpu, dict(x=torch.randn(k), trellis_packed=P, m=m, k=k, out=torch.zeros(m), accum=R == 1)),
        (C.zor_decode_matmul_trellis_3inst_cpu, dict(x=torch.randn(B, k), trellis_packed=P, m=m, k=k, out=None, accum=False)),
    ])


torch.set_num_threads(2)
outcomes = {{}}
for _ in range(calls):
    fn, kw = valid_call()
    for _ in range(random.choice([1, 1, 2, 3])):
        key = random.choice(list(kw))
        kw[key] = spoil(kw[key])
    try:
        fn(**kw)
        outcome = "result"
    except (RuntimeError, TypeError) as e:
        outcome = type(e).__name__
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
print(sorted(outcomes.items()))
"""


@pytest.mark.parametrize("seed", [1, 2])
def test_spoiled_calls_end_in_a_result_or_an_error(seed):
    proc = run_python(MUTATE_CALLS.format(seed=seed, calls=150))
    assert proc.returncode == 0, proc.stderr[-2000:]
    outcomes = dict(eval(proc.stdout))
    assert sum(outcomes.values()) == 150
    assert outcomes.get("result", 0) > 0 and outcomes.get("RuntimeError", 0) > 0
