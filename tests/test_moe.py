"""The fused mixture-of-experts block against a float64 reference written from
its definition: grouped tokens, expert brackets around a gated activation,
and the routing-weighted sum."""

import math

import numpy as np
import pytest
import torch

from conftest import as_tensor, bits, run_python
from reference import FP32_UNIT_ROUNDOFF, block_table, bracket_reference, random_packed, reference_weights
from zor import _C_cpu as C

HIDDEN, INTER = 128, 64
BLOCKS = dict(
    n_w13=[(0, 64), (64, 32)],          # hidden inputs 96..127 are not rotated
    m_w13=[(0, 128)],
    n_w2=[(0, 32), (32, 16), (48, 16)],
    m_w2=[(32, 64), (0, 32)],
)
ARG_NAMES = [
    "x", "topk_ids", "topk_weights", "w13_trellis_packed", "w13_SU", "w13_SV", "w13_Wscale",
    "w2_trellis_packed", "w2_SU", "w2_SV", "w2_Wscale", "hidden_size", "intermediate_size",
    "w13_out_features", "blocks_n_w13_meta", "blocks_m_w13_meta", "blocks_n_w2_meta",
    "blocks_m_w2_meta", "activation_type",
]


def make_experts(rng, E, R13=2, R2=3, hidden=HIDDEN, inter=INTER):
    signs = lambda *shape: np.where(rng.random(shape) < 0.5, -1.0, 1.0)
    return dict(
        E=E, hidden=hidden, inter=inter, R13=R13, R2=R2,
        w13=np.stack([random_packed(rng, 2 * inter, hidden, R13) for _ in range(E)]),
        w2=np.stack([random_packed(rng, hidden, inter, R2) for _ in range(E)]),
        w13_SU=(rng.uniform(0.5, 1.5, (E, 2 * inter)) * signs(E, 2 * inter)).astype(np.float32),
        w13_SV=(rng.uniform(0.5, 1.5, hidden) * signs(hidden)).astype(np.float32),
        w13_Wscale=rng.uniform(0.02, 0.05, E).astype(np.float32),
        w2_SU=(rng.uniform(0.5, 1.5, (E, hidden)) * signs(E, hidden)).astype(np.float32),
        w2_SV=(rng.uniform(0.5, 1.5, inter) * signs(inter)).astype(np.float32),
        w2_Wscale=rng.uniform(0.05, 0.1, E).astype(np.float32),
    )


def moe_args(ex, x, ids, wts, activation, /, **override):
    """The 19 arguments by name, from an expert set; override replaces any."""
    a = dict(
        x=x, topk_ids=ids, topk_weights=wts,
        w13_trellis_packed=ex["w13"], w13_SU=ex["w13_SU"], w13_SV=ex["w13_SV"], w13_Wscale=ex["w13_Wscale"],
        w2_trellis_packed=ex["w2"], w2_SU=ex["w2_SU"], w2_SV=ex["w2_SV"], w2_Wscale=ex["w2_Wscale"],
        hidden_size=ex["hidden"], intermediate_size=ex["inter"], w13_out_features=2 * ex["inter"],
        blocks_n_w13_meta=block_table(BLOCKS["n_w13"]), blocks_m_w13_meta=block_table(BLOCKS["m_w13"]),
        blocks_n_w2_meta=block_table(BLOCKS["n_w2"]), blocks_m_w2_meta=block_table(BLOCKS["m_w2"]),
        activation_type=activation,
    )
    a.update(override)
    return {k: as_tensor(v) if isinstance(v, np.ndarray) else v for k, v in a.items()}


GATES = {  # g(v), and a bound on |g'| near v (for the carried error)
    0: (lambda v: v / (1 + np.exp(-v)), lambda v, dv: 1.1),
    1: (lambda v: 0.5 * v * (1 + np.tanh(math.sqrt(2 / math.pi) * (v + 0.044715 * v**3))), lambda v, dv: 1.13),
    2: (lambda v: np.maximum(v, 0) ** 2, lambda v, dv: 2 * (np.abs(v) + dv)),
}
ACTIVATION_ULPS = 8  # fp32 rounding of the activation and the gating product


def moe_reference(ex, x, ids, wts, activation):
    """float64 result and, per token, a bound on the 2-norm of its fp32 error,
    carried through both brackets, the activation and the weighted sum."""
    x = np.asarray(x, np.float64)
    T, topk = ids.shape
    hidden, inter = ex["hidden"], ex["inter"]
    g, dg = GATES[activation]
    u = FP32_UNIT_ROUNDOFF
    out = np.zeros((T, hidden))
    err = np.zeros(T)
    mag = np.zeros(T)
    for e in range(ex["E"]):
        slots = [(t, j) for t in range(T) for j in range(topk) if ids[t, j] == e]
        if not slots:
            continue
        W13 = reference_weights(ex["w13"][e], 2 * inter, hidden, ex["R13"]).astype(np.float64)
        W2 = reference_weights(ex["w2"][e], hidden, inter, ex["R2"]).astype(np.float64)
        h, e_h = bracket_reference(x[[t for t, _ in slots]], ex["w13_SV"], ex["w13_SU"][e], W13,
                                   ex["w13_Wscale"][e], BLOCKS["n_w13"], BLOCKS["m_w13"])
        gate, up = h[:, :inter], h[:, inter:]
        act = g(gate) * up
        slope = np.max(np.abs(dg(gate, e_h[:, None]) * up) + np.abs(g(gate)), axis=1)
        e_act = slope * e_h + ACTIVATION_ULPS * u * np.linalg.norm(act, axis=1)
        z, e_z = bracket_reference(act, ex["w2_SV"], ex["w2_SU"][e], W2, ex["w2_Wscale"][e],
                                   BLOCKS["n_w2"], BLOCKS["m_w2"], err_in=e_act)
        for i, (t, j) in enumerate(slots):
            out[t] += wts[t, j] * z[i]
            err[t] += abs(wts[t, j]) * e_z[i]
            mag[t] += abs(wts[t, j]) * np.linalg.norm(z[i])
    return out, err + (topk + 2) * u * mag + 1e-30


def check_moe(y, expected, bound):
    assert np.all(np.linalg.norm(y.numpy() - expected, axis=1) <= bound)


def routing(rng, E, T, topk):
    ids = rng.integers(0, E, (T, topk))
    if T * topk >= 3:
        ids.flat[0], ids.flat[1] = -1, E         # ignored slots
    if topk == 2 and T >= 3:
        ids[2] = [1, 1]                          # the same expert twice
    wts = rng.uniform(0.1, 1.0, (T, topk)).astype(np.float32)
    return ids.astype(np.int64), wts


@pytest.mark.parametrize(
    "E, topk, T, activation, dtype",
    [
        (4, 1, 1, 0, torch.float32),    # one token: matrix-vector
        (8, 2, 5, 1, torch.float32),    # few tokens per expert: small batch
        (4, 2, 20, 2, torch.float32),   # ten per expert: dense
        (8, 1, 20, 0, torch.float16),
        (4, 2, 5, 1, torch.bfloat16),
        (8, 2, 20, 2, torch.float32),
    ],
)
def test_moe_matches_float64_reference(rng, E, topk, T, activation, dtype):
    ex = make_experts(rng, E)
    x = torch.from_numpy(rng.standard_normal((T, HIDDEN)).astype(np.float32)).to(dtype)
    ids, wts = routing(rng, E, T, topk)
    y = C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, ids, wts, activation))
    assert y.dtype == torch.float32 and y.shape == (T, HIDDEN)
    check_moe(y, *moe_reference(ex, x.float().numpy(), ids, wts, activation))


def test_positional_arguments_and_widths(rng):
    ex = make_experts(rng, 4, R13=4, R2=2)
    x = rng.standard_normal((3, HIDDEN)).astype(np.float32)
    ids, wts = routing(rng, 4, 3, 2)
    args = moe_args(ex, x, ids, wts, 0)
    y = C.zor_fused_moe_trellis_3inst_cpu(*[args[n] for n in ARG_NAMES])
    check_moe(y, *moe_reference(ex, x, ids, wts, 0))


def test_unrouted_tokens_and_no_tokens(rng):
    ex = make_experts(rng, 4)
    x = rng.standard_normal((3, HIDDEN)).astype(np.float32)
    ids = np.array([[-1, 4], [7, -2], [-1, -1]])
    y = C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, ids, np.ones((3, 2), np.float32), 0))
    assert torch.equal(y, torch.zeros(3, HIDDEN))
    empty = C.zor_fused_moe_trellis_3inst_cpu(
        **moe_args(ex, np.zeros((0, HIDDEN), np.float32), np.zeros((0, 2), np.int64), np.zeros((0, 2), np.float32), 1))
    assert empty.shape == (0, HIDDEN) and empty.dtype == torch.float32


@pytest.mark.parametrize("T", [3, 9])  # every expert at most 8 rows: no dense path
def test_expert_and_block_parallel_give_identical_bits(rng, T):
    ex = make_experts(rng, 8)
    x = rng.standard_normal((T, HIDDEN)).astype(np.float32)
    ids = np.array([[(t + j) % 8 for j in range(2)] for t in range(T)])
    wts = rng.uniform(0.1, 1, (T, 2)).astype(np.float32)
    threads = torch.get_num_threads()
    results = []
    try:
        for n in (1, 4, 16):  # 1 and 4: expert-parallel; 16 threads > 8 used: block-parallel
            torch.set_num_threads(n)
            results.append(C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, ids, wts, 1)))
    finally:
        torch.set_num_threads(threads)
    for r in results[1:]:
        assert np.array_equal(bits(r), bits(results[0]))


def _moe_error_cases():
    E, T = 4, 3
    x = np.ones((T, HIDDEN), np.float32)
    ids, wts = np.zeros((T, 2), np.int64), np.ones((T, 2), np.float32)
    rng = np.random.default_rng(0)
    ex = make_experts(rng, E)
    R_MSG = "trellis CPU MoE supports R (bits/weight) 2-4, got {}"
    COUNT = "per-expert tensors disagree on the number of experts"
    FIT = "{} block {} {{offset {}, bs {}}} does not fit rows of {} elements: a block needs offset >= 0, bs a power of two and offset + bs <= {}"
    cases = [
        (dict(x=torch.ones(T, HIDDEN, device="meta")), "x must be a CPU tensor"),
        (dict(x=np.ones((T, HIDDEN + 1), np.float32)), "x must be (tokens, hidden)"),
        (dict(x=np.ones(HIDDEN, np.float32)), "x must be (tokens, hidden)"),
        (dict(topk_ids=np.zeros(T, np.int64)), "topk_ids and topk_weights must both be (tokens, top_k)"),
        (dict(topk_weights=np.ones((T, 1), np.float32)), "topk_ids and topk_weights must both be (tokens, top_k)"),
        (dict(topk_ids=np.zeros((T + 1, 2), np.int64), topk_weights=np.ones((T + 1, 2), np.float32)), "routing rows must match tokens"),
        (dict(w13_out_features=2 * INTER + 16), f"this entry is gated-only: w13_out must be 2*intermediate, got {2 * INTER + 16} vs {INTER}"),
        (dict(w13_out_features=2 * INTER + 1), f"this entry is gated-only: w13_out must be 2*intermediate, got {2 * INTER + 1} vs {INTER}"),
        (dict(activation_type=3), "activation must be 0 (silu), 1 (gelu-tanh) or 2 (relu^2); the *_no_mul variants have no gated fused path"),
        (dict(activation_type=-1), "activation must be 0 (silu), 1 (gelu-tanh) or 2 (relu^2); the *_no_mul variants have no gated fused path"),
        (dict(w2_trellis_packed=ex["w2"][:3]), COUNT),
        (dict(w13_SU=np.ones((E + 1, 2 * INTER), np.float32)), COUNT),
        (dict(w2_SU=np.ones((E - 1, HIDDEN), np.float32)), COUNT),
        (dict(w13_Wscale=np.ones(E + 1, np.float32)), COUNT),
        (dict(w2_Wscale=np.ones((E, 2), np.float32)), COUNT),
        (dict(w13_trellis_packed=np.zeros((), np.int16)), COUNT),
        (dict(w13_SV=np.ones(HIDDEN - 1, np.float32)), "SV is shared across experts and sized by the shard's INPUT dim"),
        (dict(w2_SV=np.ones(HIDDEN, np.float32)), "SV is shared across experts and sized by the shard's INPUT dim"),
        (dict(w13_trellis_packed=ex["w13"].reshape(E, -1)), "packed MoE weights must be (E, tiles, 16*R)"),
        (dict(w13_trellis_packed=np.zeros((E, 64, 40), np.int16)), R_MSG.format("2.5")),
        (dict(w13_trellis_packed=np.zeros((E, 64, 16), np.int16)), R_MSG.format("1")),
        (dict(w13_trellis_packed=np.zeros((E, 64, 80), np.int16)), R_MSG.format("5")),
        (dict(w2_trellis_packed=np.zeros((E, 32, 72), np.int16)), R_MSG.format("4.5")),
        (dict(w2_trellis_packed=ex["w2"].reshape(E, 32, 3, 16)), "packed MoE weights must be (E, tiles, 16*R)"),
        # refused before any expert reads them
        (dict(topk_ids=torch.zeros(T, 2, dtype=torch.int64, device="meta")), "topk_ids must be a plain CPU tensor"),
        (dict(topk_weights=torch.ones(T, 2, device="meta")), "topk_weights must be a plain CPU tensor"),
        (dict(w13_Wscale=torch.ones(E, device="meta")), "w13_Wscale must be a plain CPU tensor"),
        (dict(w2_trellis_packed=torch.zeros(E, 32, 48, dtype=torch.int16, device="meta")), "w2_trellis_packed must be a plain CPU tensor"),
        (dict(w13_trellis_packed=ex["w13"][:, :63]), "w13_trellis_packed must be (E, (w13_out/16)*(hidden/16), 16*R) = (4, 64, 32), got [4, 63, 32]"),
        (dict(w2_trellis_packed=np.zeros((E, 33, 48), np.int16)), "w2_trellis_packed must be (E, (hidden/16)*(inter/16), 16*R) = (4, 32, 48), got [4, 33, 48]"),
        (dict(w13_SU=np.ones((E, INTER), np.float32)), f"w13_SU must be (E, w13_out) = (4, {2 * INTER}), got [4, {INTER}]"),
        (dict(w2_SU=np.ones(E, np.float32)), f"w2_SU must be (E, hidden) = (4, {HIDDEN}), got [4]"),
        (dict(blocks_n_w13_meta=block_table([(0, 256)])), FIT.format("blocks_n_w13_meta", 0, 0, 256, HIDDEN, HIDDEN)),
        (dict(blocks_m_w13_meta=block_table([(0, 64), (100, 32)])), FIT.format("blocks_m_w13_meta", 1, 100, 32, 2 * INTER, 2 * INTER)),
        (dict(blocks_n_w2_meta=block_table([(0, 48)])), FIT.format("blocks_n_w2_meta", 0, 0, 48, INTER, INTER)),
        (dict(blocks_m_w2_meta=block_table([(-1, 2)])), FIT.format("blocks_m_w2_meta", 0, -1, 2, HIDDEN, HIDDEN)),
        (dict(blocks_m_w2_meta=block_table([(0, 2)]).astype(np.int64)), "blocks_m_w2_meta must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}"),
    ]
    return [(ex, x, ids, wts, override, message) for override, message in cases]


@pytest.mark.parametrize("ex, x, ids, wts, override, message", _moe_error_cases())
def test_errors_leave_caller_tensors_unchanged(ex, x, ids, wts, override, message):
    args = moe_args(ex, x, ids, wts, 0, **override)
    tensors = [t for t in args.values() if isinstance(t, torch.Tensor) and t.device.type == "cpu"]
    before = [t.clone() for t in tensors]
    with pytest.raises(RuntimeError) as info:
        C.zor_fused_moe_trellis_3inst_cpu(**args)
    assert str(info.value) == message
    assert all(torch.equal(t, b) for t, b in zip(tensors, before))


def test_geometry_is_checked_when_an_expert_runs():
    hidden = 96  # not a multiple of 64
    E, w13_out = 2, 2 * INTER
    args = dict(
        x=np.ones((2, hidden), np.float32), topk_ids=np.array([[0], [5]]), topk_weights=np.ones((2, 1), np.float32),
        w13_trellis_packed=np.zeros((E, (w13_out // 16) * (hidden // 16), 32), np.int16),
        w13_SU=np.ones((E, w13_out), np.float32), w13_SV=np.ones(hidden, np.float32), w13_Wscale=np.ones(E, np.float32),
        w2_trellis_packed=np.zeros((E, (hidden // 16) * (INTER // 16), 32), np.int16),
        w2_SU=np.ones((E, hidden), np.float32), w2_SV=np.ones(INTER, np.float32), w2_Wscale=np.ones(E, np.float32),
        hidden_size=hidden, intermediate_size=INTER, w13_out_features=w13_out,
        blocks_n_w13_meta=block_table([]), blocks_m_w13_meta=block_table([]),
        blocks_n_w2_meta=block_table([]), blocks_m_w2_meta=block_table([]), activation_type=0,
    )
    args = {k: as_tensor(v) if isinstance(v, np.ndarray) else v for k, v in args.items()}
    with pytest.raises(RuntimeError) as info:
        C.zor_fused_moe_trellis_3inst_cpu(**args)
    assert str(info.value) == f"CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got ({w13_out}, {hidden})"
    args["topk_ids"] = torch.tensor([[-1], [5]])  # no expert runs: nothing to refuse
    assert torch.equal(C.zor_fused_moe_trellis_3inst_cpu(**args), torch.zeros(2, hidden))


NOT_PLAIN = """
import numpy as np
import test_moe as t
from torch.utils._pytree import tree_map

class Wrapped(torch.Tensor):  # a Python tensor subclass: its operations need the interpreter
    @staticmethod
    def __new__(cls, inner):
        return torch.Tensor._make_wrapper_subclass(cls, inner.shape, dtype=inner.dtype, device=inner.device)

    def __init__(self, inner):
        self.inner = inner

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        unwrap = lambda a: a.inner if isinstance(a, Wrapped) else a
        return func(*tree_map(unwrap, args), **tree_map(unwrap, kwargs or {}))

torch.set_num_threads(2)
rng = np.random.default_rng(2)
ex = t.make_experts(rng, 4)
x = rng.standard_normal((8, t.HIDDEN)).astype(np.float32)
ids = np.array([[i % 4, (i + 1) % 4] for i in range(8)])
wts = np.ones((8, 2), np.float32)
for name, make in (("w13_SV", lambda a: a.to("meta")), ("w2_SU", lambda a: a.to("meta")),
                   ("w13_SU", Wrapped), ("x", Wrapped)):
    args = t.moe_args(ex, x, ids, wts, 0)
    args[name] = make(args[name])
    try:
        C.zor_fused_moe_trellis_3inst_cpu(**args)
        print(name, "accepted")
    except RuntimeError as e:
        print(e)
"""


def test_tensors_the_workers_would_send_to_python_are_refused():
    # Experts run on worker threads while the caller holds the interpreter
    # lock; an operation dispatched to Python there would never return.
    proc = run_python(NOT_PLAIN)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "w13_SV must be a plain CPU tensor",
        "w2_SU must be a plain CPU tensor",
        "w13_SU must be a plain CPU tensor",
        "x must be a plain CPU tensor",
    ]


RAISED_LIMIT = """
import numpy as np
import test_moe as t
rng = np.random.default_rng(1)
ex = t.make_experts(rng, 2)
for T in (10, 17):
    x = rng.standard_normal((T, t.HIDDEN)).astype(np.float32)
    ids, wts = np.zeros((T, 1), np.int64), np.ones((T, 1), np.float32)
    try:
        y = C.zor_fused_moe_trellis_3inst_cpu(**t.moe_args(ex, x, ids, wts, 2))
        expected, bound = t.moe_reference(ex, x, ids, wts, 2)
        print(T, bool(np.all(np.linalg.norm(y.numpy() - expected, axis=1) <= bound)))
    except RuntimeError as e:
        print(T, e)
"""


def test_batch_limit_above_eight():
    proc = run_python(RAISED_LIMIT, ZOR_TRELLIS_CPU_BATCH_MAX="16")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "10 fused CPU GEMM handles B <= 8 (got 10); larger batches take the dense-transient path",
        "17 True",
    ]
