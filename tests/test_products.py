"""The decode-fused products through the tensor entry points: the scalar tier
bit for bit against a float32 replay of its operation order, every tier
within fp32 rounding of a float64 reference, and the behaviour of out,
accumulate mode and threading."""

import numpy as np
import pytest
import torch

from helpers import (
    VECTOR_TIERS, as_tensor, bits, forced_tier, product, product_problem, tier_params, torch_threads,
)
from reference import fp32_dot_bound, scalar_matmul_replay

GEOMETRIES = [(32, 64), (64, 4096), (96, 2112), (64, 4160)]


@pytest.mark.parametrize("isa", tier_params(["scalar"]), indirect=True)
@pytest.mark.parametrize("m, k", GEOMETRIES)
@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_scalar_products_replay_bit_for_bit(C, isa, rng, R, m, k):
    packed, x, W = product_problem(rng, m, k, R, B=5)
    wscale = 0.1  # rounded to fp32 once, applied once per output
    expected = scalar_matmul_replay(W, x, wscale, out=np.zeros((5, m)) if R == 1 else None)
    y = product(x[0], packed, m, k, wscale, R)
    assert np.array_equal(bits(y), expected[0].view(np.uint32))
    Y = product(x, packed, m, k, wscale, R)
    assert np.array_equal(bits(Y), expected.view(np.uint32))


@pytest.mark.parametrize("isa", tier_params(), indirect=True)
@pytest.mark.parametrize("m, k", GEOMETRIES)
@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_products_within_fp32_rounding_of_float64(C, isa, rng, R, m, k):
    packed, x, W = product_problem(rng, m, k, R, B=3)
    wscale = 0.75
    exact = wscale * (x.astype(np.float64) @ W.astype(np.float64).T)
    bound = fp32_dot_bound(W, x, wscale)
    Y = product(x, packed, m, k, wscale, R).numpy()
    assert np.all(np.abs(Y - exact) <= bound)
    y = product(x[1], packed, m, k, wscale, R).numpy()
    assert np.all(np.abs(y - exact[1]) <= bound[1])


@pytest.mark.parametrize("isa", tier_params(), indirect=True)
@pytest.mark.parametrize("B", range(1, 9))
def test_matmul_rows_equal_matvec_bit_for_bit(C, isa, rng, B):
    m, k, R = 64, 2112, 2
    packed, x, _ = product_problem(rng, m, k, R, B)
    Y = product(x, packed, m, k, 1.5, R)
    for b in range(B):
        assert np.array_equal(bits(Y[b]), bits(product(x[b], packed, m, k, 1.5, R)))


@pytest.mark.parametrize("k", [64, 2112, 4160])
@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_vector_tiers_and_decode_variants_give_identical_bits(C, rng, R, k):
    """The vector tiers share one order of fused multiply-adds and decode
    exactly, so every tier and decode variant gives the same bits, and a
    matmul row is the matvec of that row."""
    runnable = [t for t in VECTOR_TIERS if C.zor_cpu_isa_available(t)]
    if not runnable:
        pytest.skip("no vector tier is available on this processor")
    m = 96
    packed, x, _ = product_problem(rng, m, k, R, B=8)
    results = {}
    for tier in runnable:
        for variant in ("arith", "lut"):
            with forced_tier(tier, variant):
                rows = np.stack([bits(product(x[b], packed, m, k, 0.75, R)) for b in range(8)])
                for B in (5, 8):
                    Y = bits(product(x[:B], packed, m, k, 0.75, R))
                    assert np.array_equal(Y, rows[:B]), (tier, variant, B)
            results[tier, variant] = rows
    first = results[runnable[0], "arith"]
    for key, rows in results.items():
        assert np.array_equal(rows, first), key


@pytest.mark.parametrize("isa", tier_params(), indirect=True)
def test_accumulate_adds_into_out_and_returns_it(C, isa, rng):
    m, k, R = 96, 128, 3
    packed, x, _ = product_problem(rng, m, k, R, B=2)
    stage1 = product(x[0], packed, m, k, 0.5, R)
    out = torch.from_numpy(rng.standard_normal(m).astype(np.float32))
    before = out.clone()
    got = C.zor_decode_matvec_trellis_3inst_cpu(as_tensor(x[0]), as_tensor(packed), m, k, 0.5, out, True)
    assert got is out
    assert np.array_equal(bits(out), bits(before + stage1))

    stage1 = product(x, packed, m, k, 0.5, R)
    out = torch.from_numpy(rng.standard_normal((2, m)).astype(np.float32))
    before = out.clone()
    got = C.zor_decode_matmul_trellis_3inst_cpu(as_tensor(x), as_tensor(packed), m, k, 0.5, out=out, accum=True)
    assert got is out
    assert np.array_equal(bits(out), bits(before + stage1))


def test_out_without_accumulate_is_overwritten_not_read(C, rng):
    m, k, R = 64, 128, 2
    packed, x, _ = product_problem(rng, m, k, R)
    fresh = product(x[0], packed, m, k, 1.0, R)
    out = torch.full((m,), float("nan"))
    got = C.zor_decode_matvec_trellis_3inst_cpu(as_tensor(x[0]), as_tensor(packed), m, k, out=out)
    assert got is out and np.array_equal(bits(out), bits(fresh))


def test_writing_out_moves_its_version(C, rng):
    """A graph that saved out refuses to back-propagate once the product has
    overwritten it, as after any in-place write."""
    m, k, R = 64, 128, 2
    packed, x, _ = product_problem(rng, m, k, R, B=2)
    for x_rows, out in ((x[0], torch.ones(m)), (x, torch.ones(2, m))):
        w = torch.ones_like(out, requires_grad=True)
        loss = (w * out).sum()  # saves out for w's gradient
        version = out._version
        fn = C.zor_decode_matvec_trellis_3inst_cpu if out.dim() == 1 else C.zor_decode_matmul_trellis_3inst_cpu
        fn(as_tensor(x_rows), as_tensor(packed), m, k, out=out)
        assert out._version > version
        with pytest.raises(RuntimeError, match="modified by an inplace operation"):
            loss.backward()


def test_out_beside_x_in_one_buffer_and_inference_out_are_written(C, rng):
    m, k, R = 64, 64, 2
    packed, x, _ = product_problem(rng, m, k, R)
    expected = product(x[0], packed, m, k, 1.0, R)
    buf = torch.zeros(2 * k)
    buf[:k] = as_tensor(x[0])
    C.zor_decode_matvec_trellis_3inst_cpu(buf[:k], as_tensor(packed), m, k, out=buf[k:])
    assert np.array_equal(bits(buf[k:]), bits(expected)) and np.array_equal(bits(buf[:k]), bits(as_tensor(x[0])))
    with torch.inference_mode():  # outside inference mode it is refused (see test_errors)
        out = torch.zeros(m)
        C.zor_decode_matvec_trellis_3inst_cpu(as_tensor(x[0]), as_tensor(packed), m, k, out=out)
    assert np.array_equal(bits(out), bits(expected))


def test_matvec_accepts_any_shape_with_k_elements(C, rng):
    m, k, R = 32, 64, 2
    packed, x, _ = product_problem(rng, m, k, R)
    ref = C.zor_decode_matvec_trellis_3inst_cpu(as_tensor(x[0]), trellis_packed=as_tensor(packed), m=m, k=k)
    assert ref.shape == (m,) and ref.dtype == torch.float32
    for shaped in (x.reshape(1, k), x.reshape(8, 8), np.asfortranarray(x.reshape(8, 8))):
        y = C.zor_decode_matvec_trellis_3inst_cpu(torch.from_numpy(shaped), as_tensor(packed), m, k)
        assert np.array_equal(bits(y), bits(ref))


def test_noncontiguous_activations_are_read_by_value(C, rng):
    m, k, R = 64, 128, 4
    packed, x, _ = product_problem(rng, m, k, R, B=4)
    strided = torch.from_numpy(x.T.copy()).T
    assert not strided.is_contiguous()
    expected = product(x, packed, m, k, 1.0, R)
    got = C.zor_decode_matmul_trellis_3inst_cpu(strided, as_tensor(packed), m, k)
    assert got.shape == (4, m) and np.array_equal(bits(got), bits(expected))


@pytest.mark.parametrize("isa", tier_params(), indirect=True)
def test_thread_count_does_not_change_bits(C, isa, rng):
    # 70 blocks: at 2, 3 and 7 threads the products take chunks of 4, 2 and 1
    # blocks (two and more for 3 rows), the last one short.
    m, k, R = 2240, 128, 2
    packed, x, _ = product_problem(rng, m, k, R, B=3)
    with torch_threads(1):
        one = (product(x[0], packed, m, k, 1.0, R), product(x, packed, m, k, 1.0, R))
    for threads in (2, 3, 7):
        with torch_threads(threads):
            many = (product(x[0], packed, m, k, 1.0, R), product(x, packed, m, k, 1.0, R))
        for a, b in zip(one, many):
            assert np.array_equal(bits(a), bits(b)), threads
