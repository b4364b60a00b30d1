"""Properties of the public API over random valid calls (geometries, bit
widths, batches, tiers, decode variants, block tables, routings), each
against an independent numpy reference: bit for bit where bits are
promised, else within a bound derived from fp32 rounding. And, in a fresh
process, random spoilings of valid calls (scripts/spoiled_calls.py)."""

import ast
import math

import numpy as np
import torch
from hypothesis import given
from hypothesis import strategies as st

from helpers import (
    as_tensor, assert_rows_within, available_tiers, bits, forced_tier, make_experts, make_layer,
    moe_args, product_problem, property_settings, random_packed, run_layer, run_script, torch_threads,
)
from reference import (
    FP32_UNIT_ROUNDOFF, block_table, fht_float32_replay, fp32_dot_bound, layer_reference,
    moe_reference, reference_decompress,
)
from zor import _C_cpu as C

seeds = st.integers(0, 2**32 - 1)
tiers = st.sampled_from(available_tiers())
variants = st.sampled_from(["arith", "lut"])


def multiples(unit, most):
    return st.integers(1, most).map(lambda i: unit * i)


@st.composite
def block_lists(draw, n):
    """A valid block table for rows of n elements: blocks in any order, with
    gaps, overlaps and empty blocks (bs <= 0, any offset)."""
    blocks = []
    for _ in range(draw(st.integers(0, 4))):
        if n == 0 or draw(st.integers(0, 5)) == 0:
            blocks.append((draw(st.integers(-8, n + 8)), draw(st.integers(-4, 0))))
        else:
            bs = 2 ** draw(st.integers(0, n.bit_length() - 1))
            blocks.append((draw(st.integers(0, n - bs)), bs))
    return blocks


@property_settings(50)
@given(tier=tiers, variant=variants, m=multiples(32, 4), k=multiples(64, 70), R=st.integers(1, 4), seed=seeds)
def test_decompression_gives_the_reference_bits(tier, variant, m, k, R, seed):
    packed = random_packed(np.random.default_rng(seed), m, k, R)
    with forced_tier(tier, variant):
        W = C.zor_decompress_trellis_3inst_cpu(as_tensor(packed), m, k, allow_r1=R == 1)
    assert np.array_equal(bits(W), reference_decompress(packed, m, k, R))


@property_settings(100)
@given(tier=tiers, variant=variants, m=multiples(32, 4), k=multiples(64, 70), R=st.integers(1, 4),
       B=st.integers(1, 8), vector=st.booleans(), accum=st.booleans(),
       wscale=st.one_of(st.floats(1 / 64, 8), st.floats(-8, -1 / 64)), seed=seeds)
def test_products_agree_with_float64(tier, variant, m, k, R, B, vector, accum, wscale, seed):
    rng = np.random.default_rng(seed)
    packed, x, W = product_problem(rng, m, k, R, 1 if vector else B)
    accum = accum or R == 1  # 1-bit weights only as a second stage
    start = rng.standard_normal((len(x), m)).astype(np.float32) if accum else np.zeros((len(x), m), np.float32)
    out = as_tensor((start[0] if vector else start).copy())
    fn = C.zor_decode_matvec_trellis_3inst_cpu if vector else C.zor_decode_matmul_trellis_3inst_cpu
    with forced_tier(tier, variant):
        y = fn(as_tensor(x[0] if vector else x), as_tensor(packed), m, k, wscale, out, accum)
    assert y is out
    # The kernel's product v is within b of the exact one; with accum one more
    # rounding of start + v.
    exact_v = np.float64(np.float32(wscale)) * (x.astype(np.float64) @ W.astype(np.float64).T)
    b = fp32_dot_bound(W, x, np.float32(wscale))
    expected = start + exact_v if accum else exact_v
    bound = b * (1 + FP32_UNIT_ROUNDOFF) + FP32_UNIT_ROUNDOFF * np.abs(expected) if accum else b
    assert np.all(np.abs(np.atleast_2d(y.numpy()) - expected) <= bound)


@property_settings(100)
@given(n=st.integers(0, 300), rows=st.integers(0, 4), junk=st.booleans(), data=st.data(), seed=seeds)
def test_hadamard_transform_gives_the_replayed_bits(n, rows, junk, data, seed):
    blocks = data.draw(block_lists(n))
    rng = np.random.default_rng(seed)
    x = (rng.standard_normal((rows, n)) * np.exp2(rng.integers(-6, 7, (rows, n)))).astype(np.float32)
    xt = as_tensor(x)
    y = C.zor_blockdiag_fht_cpu(xt, as_tensor(block_table(blocks, junk)))
    assert np.array_equal(bits(y), fht_float32_replay(x, blocks).view(np.uint32))
    assert np.array_equal(bits(xt), x.view(np.uint32))


@property_settings(50)
@given(tier=tiers, variant=variants, m=multiples(32, 4), n=multiples(64, 6), R1=st.integers(2, 4),
       R2=st.sampled_from([None, 1, 2, 3, 4]), B=st.integers(1, 12), x_type=st.sampled_from(["float32", "bfloat16"]),
       data=st.data(), seed=seeds)
def test_fused_layer_agrees_with_float64(tier, variant, m, n, R1, R2, B, x_type, data, seed):
    rng = np.random.default_rng(seed)
    inv = data.draw(st.floats(0.01, 2)) if R2 else 0.0
    layer = make_layer(rng, R1, R2, inv, m=m, n=n, blocks_n=data.draw(block_lists(n)),
                       blocks_m=data.draw(block_lists(m)), wscale=data.draw(st.floats(0.05, 2)))
    x = torch.from_numpy(rng.standard_normal((B, n)).astype(np.float32)).to(getattr(torch, x_type))
    with forced_tier(tier, variant):
        y = run_layer(layer, x)
    assert y.dtype == torch.float32 and y.shape == (B, m) and y.is_contiguous()
    assert_rows_within(y, *layer_reference(layer, x.float().numpy()))


@property_settings(50)
@given(tier=tiers, E=st.integers(1, 5), T=st.integers(0, 10), topk=st.integers(1, 3),
       hidden=multiples(64, 2), inter=multiples(64, 2), R13=st.integers(2, 4), R2=st.integers(2, 4),
       activation=st.integers(0, 2), ids_type=st.sampled_from(["int16", "int32", "int64"]),
       threads=st.integers(1, 2), data=st.data(), seed=seeds)
def test_moe_agrees_with_float64(tier, E, T, topk, hidden, inter, R13, R2, activation, ids_type, threads,
                                 data, seed):
    """Ids outside [0, E) are ignored slots: whatever their weight (inf and NaN
    included) they contribute nothing."""
    rng = np.random.default_rng(seed)
    blocks = dict(n_w13=data.draw(block_lists(hidden)), m_w13=data.draw(block_lists(2 * inter)),
                  n_w2=data.draw(block_lists(inter)), m_w2=data.draw(block_lists(hidden)))
    ex = make_experts(rng, E, R13, R2, hidden, inter, blocks)
    x = rng.standard_normal((T, hidden)).astype(np.float32)
    ids = rng.integers(-2, E + 2, (T, topk))
    wts = rng.uniform(-1, 1, (T, topk)).astype(np.float32)
    ignored = (ids < 0) | (ids >= E)
    wts[ignored] = rng.choice(np.float32([0.5, math.inf, -math.inf, math.nan]), ignored.sum())
    args = moe_args(ex, x, as_tensor(ids).to(getattr(torch, ids_type)), wts, activation)
    # one thread: experts in parallel; two: blocks when only one expert is used
    with torch_threads(threads), forced_tier(tier):
        y = C.zor_fused_moe_trellis_3inst_cpu(**args)
    assert y.dtype == torch.float32 and y.shape == (T, hidden)
    assert_rows_within(y, *moe_reference(ex, x, ids, wts, activation))


def test_spoiled_calls_end_in_a_result_or_an_error():
    proc = run_script("spoiled_calls.py", 1500)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    outcomes = {}
    for (_, outcome), count in ast.literal_eval(proc.stdout):
        outcomes[outcome] = outcomes.get(outcome, 0) + count
    assert sum(outcomes.values()) == 1500
    assert min(outcomes.get(o, 0) for o in ("result", "RuntimeError", "TypeError")) > 0
