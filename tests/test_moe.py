"""The fused mixture-of-experts block against a float64 reference written from
its definition: grouped tokens, expert brackets around a gated activation,
and the routing-weighted sum."""

import math
import re

import numpy as np
import pytest
import torch

from helpers import (
    ACTIVATION, BATCH, BLOCK_FIT, EXPERT_TILES, EXPERT_VECTOR, EXPERTS, GATED, GEOMETRY, HIDDEN,
    IDS_INTEGER, INT16, INTER, MOE_3D, MOE_ARGUMENTS, MOE_BITS, PLAIN, REAL, ROUTING, ROUTING_ROWS,
    SV_SHARED, TABLE, WORKING_MEMORY, X_MOE, X_MOE_CPU, as_tensor, assert_refused, assert_rows_within, bits,
    make_experts, moe_args, routing, run_script, torch_threads,
)
from reference import block_table, moe_reference
from zor import _C_cpu as C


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
    assert_rows_within(y, *moe_reference(ex, x.float().numpy(), ids, wts, activation))


def test_positional_arguments_and_widths(rng):
    ex = make_experts(rng, 4, R13=4, R2=2)
    x = rng.standard_normal((3, HIDDEN)).astype(np.float32)
    ids, wts = routing(rng, 4, 3, 2)
    args = moe_args(ex, x, ids, wts, 0)
    y = C.zor_fused_moe_trellis_3inst_cpu(*[args[n] for n in MOE_ARGUMENTS])
    assert_rows_within(y, *moe_reference(ex, x, ids, wts, 0))


@pytest.mark.parametrize("ids_type", [torch.int64, torch.int32, torch.int16, torch.uint8])
def test_ids_of_every_integer_type_route_alike(rng, ids_type):
    ex = make_experts(rng, 4)
    x = rng.standard_normal((5, HIDDEN)).astype(np.float32)
    ids, wts = routing(rng, 4, 5, 2)
    ids[ids < 0] = 200  # ignored, and representable in uint8
    expected = C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, ids, wts, 1))
    y = C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, as_tensor(ids).to(ids_type), wts, 1))
    assert np.array_equal(bits(y), bits(expected))


def test_ignored_slots_contribute_nothing_whatever_their_weight(rng):
    ex = make_experts(rng, 4)
    x = rng.standard_normal((3, HIDDEN)).astype(np.float32)
    ids = np.array([[-1, 4], [7, -2], [-1, -1]])
    wts = np.float32([[math.inf, math.nan], [-math.inf, 1.0], [math.nan, 2.0]])
    y = C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, ids, wts, 0))
    assert torch.equal(y, torch.zeros(3, HIDDEN))
    # and beside a routed slot, the token is that slot's weighted output
    ids = np.array([[0, -1], [1, 4], [9, 2]])
    wts = np.float32([[0.5, math.inf], [1.0, math.nan], [-math.inf, 2.0]])
    y = C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, ids, wts, 0))
    assert torch.isfinite(y).all()
    assert_rows_within(y, *moe_reference(ex, x, ids, wts, 0))


def test_result_carries_no_graph(rng):
    ex = make_experts(rng, 4)
    x = rng.standard_normal((12, HIDDEN)).astype(np.float32)  # dense path on some experts
    ids, wts = routing(rng, 4, 12, 2)
    y = C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, torch.from_numpy(x).requires_grad_(), ids,
                                                     torch.from_numpy(wts).requires_grad_(), 2))
    assert not y.requires_grad and y.grad_fn is None
    assert np.array_equal(bits(y), bits(C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, ids, wts, 2))))


def test_no_tokens(rng):
    ex = make_experts(rng, 4)
    empty = C.zor_fused_moe_trellis_3inst_cpu(
        **moe_args(ex, np.zeros((0, HIDDEN), np.float32), np.zeros((0, 2), np.int64), np.zeros((0, 2), np.float32), 1))
    assert empty.shape == (0, HIDDEN) and empty.dtype == torch.float32


@pytest.mark.parametrize("T", [3, 9])  # every expert at most 8 rows: no dense path
def test_expert_and_block_parallel_give_identical_bits(rng, T):
    ex = make_experts(rng, 8)
    x = rng.standard_normal((T, HIDDEN)).astype(np.float32)
    ids = np.array([[(t + j) % 8 for j in range(2)] for t in range(T)])
    wts = rng.uniform(0.1, 1, (T, 2)).astype(np.float32)
    results = []
    for n in (1, 4, 16):  # 1 and 4: expert-parallel; 16 threads > 8 used: block-parallel
        with torch_threads(n):
            results.append(C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, ids, wts, 1)))
    for r in results[1:]:
        assert np.array_equal(bits(r), bits(results[0]))


@pytest.mark.parametrize("threads", [1, 2, 4])
def test_busy_and_idle_experts_together(rng, threads):
    """Two experts above the batch limit (their panels spread over the
    threads) beside six with a few tokens each (one expert per thread)."""
    ex = make_experts(rng, 8)
    T = 40
    x = rng.standard_normal((T, HIDDEN)).astype(np.float32)
    ids = np.stack([np.where(np.arange(T) < 30, 0, np.arange(T) % 6 + 2), np.where(np.arange(T) < 20, 1, 7)], 1)
    wts = rng.uniform(0.1, 1, (T, 2)).astype(np.float32)
    with torch_threads(threads):
        y = C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, ids, wts, 2))
    assert_rows_within(y, *moe_reference(ex, x, ids, wts, 2))


def test_working_memory_beyond_the_machine_is_refused(rng):
    """Refused before the routing is read (stride-0 views of 2^40 tokens)."""
    ex = make_experts(rng, 2)
    T = 2**40
    x = torch.zeros(1, HIDDEN).expand(T, HIDDEN)
    ids = torch.zeros(1, 1, dtype=torch.int64).expand(T, 1)
    wts = torch.ones(1, 1).expand(T, 1)
    with pytest.raises(RuntimeError) as info:
        C.zor_fused_moe_trellis_3inst_cpu(**moe_args(ex, x, ids, wts, 0))
    call = re.escape(f"a mixture-of-experts block of {T} tokens, top 1, {HIDDEN} hidden and {INTER} intermediate features")
    needed = re.fullmatch(WORKING_MEMORY.format(call=call), str(info.value))
    assert needed and int(needed.group(1)) >= T * HIDDEN * 4 * 2  # the fp32 tokens, the experts' outputs


def fit(name, b, offset, bs, n):
    return BLOCK_FIT.format(name=name, b=b, offset=offset, bs=bs, n=n)


def _error_cases():
    E, T = 4, 3
    ex = make_experts(np.random.default_rng(0), E)
    ids = np.zeros((T, 2), np.int64)
    cases = [
        (dict(x=torch.ones(T, HIDDEN, device="meta")), X_MOE_CPU),
        (dict(x=np.ones((T, HIDDEN + 1), np.float32)), X_MOE),
        (dict(x=np.ones(HIDDEN, np.float32)), X_MOE),
        (dict(topk_ids=np.zeros(T, np.int64)), ROUTING),
        (dict(topk_weights=np.ones((T, 1), np.float32)), ROUTING),
        (dict(topk_ids=np.zeros((T + 1, 2), np.int64), topk_weights=np.ones((T + 1, 2), np.float32)), ROUTING_ROWS),
        (dict(w13_out_features=2 * INTER + 16), GATED.format(2 * INTER + 16, INTER)),
        (dict(w13_out_features=2 * INTER + 1), GATED.format(2 * INTER + 1, INTER)),
        (dict(activation_type=3), ACTIVATION),
        (dict(activation_type=-1), ACTIVATION),
        (dict(w2_trellis_packed=ex["w2"][:3]), EXPERTS),
        (dict(w13_SU=np.ones((E + 1, 2 * INTER), np.float32)), EXPERTS),
        (dict(w2_SU=np.ones((E - 1, HIDDEN), np.float32)), EXPERTS),
        (dict(w13_Wscale=np.ones(E + 1, np.float32)), EXPERTS),
        (dict(w2_Wscale=np.ones((E, 2), np.float32)), EXPERTS),
        (dict(w13_trellis_packed=np.zeros((), np.int16)), EXPERTS),
        (dict(w13_SV=np.ones(HIDDEN - 1, np.float32)), SV_SHARED),
        (dict(w2_SV=np.ones(HIDDEN, np.float32)), SV_SHARED),
        (dict(w13_trellis_packed=ex["w13"].reshape(E, -1)), MOE_3D),
        (dict(w13_trellis_packed=np.zeros((E, 64, 40), np.int16)), MOE_BITS.format("2.5")),
        (dict(w13_trellis_packed=np.zeros((E, 64, 16), np.int16)), MOE_BITS.format("1")),
        (dict(w13_trellis_packed=np.zeros((E, 64, 80), np.int16)), MOE_BITS.format("5")),
        (dict(w2_trellis_packed=np.zeros((E, 32, 72), np.int16)), MOE_BITS.format("4.5")),
        (dict(w2_trellis_packed=ex["w2"].reshape(E, 32, 3, 16)), MOE_3D),
        # refused before any expert reads them
        (dict(topk_ids=torch.zeros(T, 2, dtype=torch.int64, device="meta")), PLAIN.format("topk_ids")),
        (dict(topk_weights=torch.ones(T, 2, device="meta")), PLAIN.format("topk_weights")),
        (dict(w13_Wscale=torch.ones(E, device="meta")), PLAIN.format("w13_Wscale")),
        (dict(w2_trellis_packed=torch.zeros(E, 32, 48, dtype=torch.int16, device="meta")), PLAIN.format("w2_trellis_packed")),
        (dict(w2_SV=torch.ones(INTER).to_sparse()), PLAIN.format("w2_SV")),
        # ids are never rounded to an expert; nothing is converted from complex
        (dict(topk_ids=np.full((T, 2), -0.5, np.float32)), IDS_INTEGER),
        (dict(topk_ids=np.zeros((T, 2), np.complex64)), IDS_INTEGER),
        (dict(topk_ids=np.zeros((T, 2), bool)), IDS_INTEGER),
        (dict(topk_weights=np.ones((T, 2), np.complex64)), REAL.format("topk_weights")),
        (dict(x=np.ones((T, HIDDEN), np.complex64)), REAL.format("x")),
        (dict(w13_SU=ex["w13_SU"].astype(np.complex64)), REAL.format("w13_SU")),
        (dict(w2_Wscale=ex["w2_Wscale"].astype(np.complex128)), REAL.format("w2_Wscale")),
        # packed weights of another type are refused even when no expert runs
        (dict(w13_trellis_packed=ex["w13"].astype(np.int32)), INT16.format("w13_trellis_packed")),
        (dict(w2_trellis_packed=ex["w2"].astype(np.float16)), INT16.format("w2_trellis_packed")),
        (dict(x=np.ones((0, HIDDEN), np.float32), topk_ids=np.zeros((0, 2), np.int64),
              topk_weights=np.ones((0, 2), np.float32), w2_trellis_packed=ex["w2"].astype(np.uint16)),
         INT16.format("w2_trellis_packed")),
        (dict(w13_trellis_packed=ex["w13"][:, :63]), EXPERT_TILES.format(
            "w13_trellis_packed", "(w13_out/16)*(hidden/16)", 4, 64, 32, [4, 63, 32])),
        (dict(w2_trellis_packed=np.zeros((E, 33, 48), np.int16)), EXPERT_TILES.format(
            "w2_trellis_packed", "(hidden/16)*(inter/16)", 4, 32, 48, [4, 33, 48])),
        (dict(w13_SU=np.ones((E, INTER), np.float32)), EXPERT_VECTOR.format("w13_SU", "w13_out", 4, 2 * INTER, f"[4, {INTER}]")),
        (dict(w2_SU=np.ones(E, np.float32)), EXPERT_VECTOR.format("w2_SU", "hidden", 4, HIDDEN, "[4]")),
        (dict(blocks_n_w13_meta=block_table([(0, 256)])), fit("blocks_n_w13_meta", 0, 0, 256, HIDDEN)),
        (dict(blocks_m_w13_meta=block_table([(0, 64), (100, 32)])), fit("blocks_m_w13_meta", 1, 100, 32, 2 * INTER)),
        (dict(blocks_n_w2_meta=block_table([(0, 48)])), fit("blocks_n_w2_meta", 0, 0, 48, INTER)),
        (dict(blocks_m_w2_meta=block_table([(-1, 2)])), fit("blocks_m_w2_meta", 0, -1, 2, HIDDEN)),
        (dict(blocks_m_w2_meta=block_table([(0, 2)]).astype(np.int64)), TABLE.format("blocks_m_w2_meta")),
    ]
    return [(ex, ids, override, message) for override, message in cases]


@pytest.mark.parametrize("ex, ids, override, message", _error_cases())
def test_refused_with_message_and_nothing_touched(ex, ids, override, message):
    x, wts = np.ones((len(ids), HIDDEN), np.float32), np.ones(ids.shape, np.float32)
    assert_refused(C.zor_fused_moe_trellis_3inst_cpu, kwargs=moe_args(ex, x, ids, wts, 0, **override),
                   message=message)


def test_geometry_is_checked_when_an_expert_runs(rng):
    hidden = 96  # not a multiple of 64
    ex = make_experts(rng, 2, hidden=hidden, blocks=dict(n_w13=[], m_w13=[], n_w2=[], m_w2=[]))
    args = moe_args(ex, np.ones((2, hidden), np.float32), np.array([[0], [5]]), np.ones((2, 1), np.float32), 0)
    assert_refused(C.zor_fused_moe_trellis_3inst_cpu, kwargs=args, message=GEOMETRY.format(2 * INTER, hidden))
    args["topk_ids"] = torch.tensor([[-1], [5]])  # no expert runs: nothing to refuse
    assert torch.equal(C.zor_fused_moe_trellis_3inst_cpu(**args), torch.zeros(2, hidden))


def test_tensors_the_workers_would_send_to_python_are_refused():
    # Experts run on worker threads while the caller holds the interpreter
    # lock; an operation dispatched to Python there would never return.
    proc = run_script("moe_not_plain.py", "w13_SV:meta", "w2_SU:meta", "w13_SU:wrapped", "x:wrapped")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [PLAIN.format(name) for name in ("w13_SV", "w2_SU", "w13_SU", "x")]


def test_batch_limit_above_eight():
    proc = run_script("batch_paths.py", "moe", 1, 8, 10, 17, env={"ZOR_TRELLIS_CPU_BATCH_MAX": "16"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["1 fused", "8 fused", f"10 {BATCH.format(10)}", "17 dense"]
