"""The quantizer: zor.quantize_trellis against the quality a sound tail-biting
search reaches (its result decompressed by the library and turned back into
a dense matrix in float64 by the reference transforms), zor.search_trellis
against the independent decoder of the packed layout, determinism,
refusals, TrellisLinear.from_linear and zor.nn.quantize_model, and a tiny
transformers model quantized at 4 bits."""

import copy
import functools
import math
import os

# Every config is built here: nothing may be fetched from a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import numpy as np
import pytest
import torch
from transformers import LlamaConfig, LlamaForCausalLM

import zor
from helpers import (
    BIAS, BITS, DENSE_EXPERTS, HESSIAN_DIAGONAL, HESSIAN_FINITE, HESSIAN_NOT_PSD, HESSIAN_SHAPE, HESSIAN_SYMMETRIC, DENSE_MODEL, DENSE_SHAPE, DENSE_SHARED, DENSE_SUBCLASS, DENSE_TIED, GEOMETRY, IN_LAYER, SEED, TARGET,
    TARGET_FINITE, WEIGHT_2D, WEIGHT_FINITE, WEIGHT_FLOAT, WEIGHT_META, WEIGHT_SCALE, assert_beyond_memory,
    assert_refused, forced_tier, tier_params, torch_threads,
)
from reference import LUT16, LUT32, TILE_COL, TILE_ROW, blockdiag_reference, blocks_of, reference_states
from zor import _C_cpu as C
from zor.nn import TrellisLinear, quantize_model

# Relative mean squared error on i.i.d. Gaussian weights that a sound
# tail-biting search of this code stays within (it reaches about 0.069,
# 0.018 and 0.0054; rate-distortion bounds are 0.0625, 0.0156 and 0.0039).
QUALITY = {2: 0.071, 3: 0.0185, 4: 0.0055}
# ... and on the error a first stage leaves, coded by a second of 1 or 2 bits.
RESIDUAL_QUALITY = {1: 0.30, 2: 0.075}
M, K = 256, 512


def dense_equivalent(q, m, k):
    """su * H_m * wscale * (W1 + inv_resid_scale2 * W2) * H_n * sv in float64
    for a layer's tensors, the weights from the library's decompression."""
    W = C.zor_decompress_trellis_3inst_cpu(q["trellis_packed"], m, k).double().numpy()
    if "trellis_packed2" in q:
        W2 = C.zor_decompress_trellis_3inst_cpu(q["trellis_packed2"], m, k, True).double().numpy()
        W = W + float(q["inv_resid_scale2"]) * W2
    W = blockdiag_reference(float(q["wscale"]) * W, blocks_of(q["blocks_n_meta"]))  # W H_n
    W = blockdiag_reference(W.T, blocks_of(q["blocks_m_meta"])).T                  # H_m W
    return q["su"].double().numpy()[:, None] * W * q["sv"].double().numpy()[None, :]


def relative_error(q, W):
    W = W.double().numpy()
    return ((dense_equivalent(q, *W.shape) - W) ** 2).mean() / W.var()


def same_layer(a, b):
    """Two results hold the same tensors and scales, bit for bit."""
    return a.keys() == b.keys() and all(
        torch.equal(a[k], b[k]) if isinstance(a[k], torch.Tensor) else a[k] == b[k] for k in a)


def gaussian(seed, m=M, k=K):
    return torch.from_numpy(np.random.default_rng(seed).standard_normal((m, k)).astype(np.float32))


@functools.cache
def gaussian_layer(R):
    return zor.quantize_trellis(gaussian(0), R)


def gaussian_error(R):
    return relative_error(gaussian_layer(R), gaussian(0))


# ------------------------------------------------------------- quality ----

@pytest.mark.parametrize("R", [2, 3, 4])
def test_gaussian_weights_reach_the_codes_quality(R):
    assert gaussian_error(R) <= QUALITY[R]


def student_t(rng):
    return rng.standard_t(3, (M, K))


def outlier_columns(rng):
    w = rng.standard_normal((M, K))
    w[:, rng.choice(K, 4, replace=False)] *= 25  # four columns hold most of the energy
    return w


@pytest.mark.parametrize("make", [student_t, outlier_columns])
def test_heavy_tailed_weights_are_made_incoherent(rng, make):
    W = torch.from_numpy(make(rng).astype(np.float32))
    assert relative_error(zor.quantize_trellis(W, 2, seed=3), W) <= 1.1 * gaussian_error(2)


def scaled(factor, dtype=torch.float32):
    return lambda: (gaussian(1).double() * factor).to(dtype)


def with_entries(value, rows, cols):
    def make():
        W = gaussian(1)
        W[rows, cols] = value
        return W
    return make


@pytest.mark.parametrize(
    "make",
    [
        scaled(1e20), scaled(1e-30), scaled(1e-36, torch.float64), scaled(1e37, torch.float64),
        with_entries(3e38, 3, 7),                # one entry near the largest fp32
        with_entries(3e38, 5, slice(0, 64)),     # a row whose transform overflowed fp32
    ],
)
def test_any_finite_scale_quantizes_at_the_usual_quality(rng, make):
    W = make()
    q = zor.quantize_trellis(W, 2, bits2=1)
    assert relative_error(q, W) <= RESIDUAL_QUALITY[1] * QUALITY[2]
    # The scales the kernels use in fp32 are normal fp32 numbers.
    for scale in (q["wscale"], q["wscale"] * q["inv_resid_scale2"]):
        assert np.finfo(np.float32).tiny <= abs(np.float32(scale)) < np.inf


@pytest.mark.parametrize("dtype, start, exponent", [(torch.float32, 0, 100), (torch.float32, 0, -100),
                                                    (torch.float64, -110, 220), (torch.bfloat16, 0, -40)])
def test_a_weight_scaled_by_a_power_of_two_quantizes_to_the_same_codes(dtype, start, exponent):
    W = (gaussian(2, 64, 256).double() * 2.0**start).to(dtype)
    q = zor.quantize_trellis(W, 3, bits2=2, seed=5)
    scaled = zor.quantize_trellis(W * 2.0**exponent, 3, bits2=2, seed=5)
    assert q["wscale"] * 2.0**exponent == scaled["wscale"]
    assert same_layer({**q, "wscale": 0}, {**scaled, "wscale": 0})


def rms_range():
    sigma = LUT32.astype(np.float64).std()
    return sigma * 2.0**-120, sigma * 2.0**126


@pytest.mark.parametrize("end, inside", [(0, 1.01), (1, 0.99)])
def test_scales_just_inside_the_range_give_normal_fp32_scales_and_beyond_it_are_refused(end, inside):
    unit = gaussian(3, 64, 128).double()
    unit /= unit.pow(2).mean().sqrt()
    edge = rms_range()[end]
    q = zor.quantize_trellis(unit * (edge * inside), 2, bits2=1)
    for scale in (q["wscale"], q["wscale"] * q["inv_resid_scale2"]):
        assert np.finfo(np.float32).tiny <= abs(np.float32(scale)) < np.inf
    beyond = edge / inside
    message = WEIGHT_SCALE.format(f"{beyond:g}", *(f"{r:g}" for r in rms_range()))
    assert_refused(zor.quantize_trellis, (unit * beyond, 2), message=message)


@pytest.mark.parametrize("bits2", [1, 2])
def test_a_second_stage_codes_what_the_first_leaves(bits2):
    W = gaussian(0)
    q = zor.quantize_trellis(W, 2, bits2=bits2)
    first = {k: v for k, v in q.items() if k not in ("trellis_packed2", "inv_resid_scale2")}
    assert same_layer(first, gaussian_layer(2))
    assert relative_error(q, W) <= RESIDUAL_QUALITY[bits2] * relative_error(first, W)
    assert q["trellis_packed2"].shape == (M * K // 256, 16 * bits2)


# ------------------------------------------------------- search and packing ----

@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_every_tile_closes_its_circle_and_packs_as_searched(rng, R):
    m, k = 64, 128
    target = torch.from_numpy((rng.standard_normal((m, k)) * 1.25).astype(np.float32))
    states = zor.search_trellis(target, R).numpy()
    # Each tile's states in stream order: every window is the one before
    # shifted left by R bits, around the circle.
    tiles = states.reshape(m // 16, 16, k // 16, 16).transpose(0, 2, 1, 3)[:, :, TILE_ROW, TILE_COL]
    following = np.roll(tiles, -1, axis=-1)
    assert np.array_equal((tiles << R) & 0xFFFF, (following >> R) << R)
    packed = zor.pack_trellis(torch.from_numpy(states), R)
    assert np.array_equal(reference_states(packed.numpy(), m, k, R), states)
    decoded = C.zor_decompress_trellis_3inst_cpu(packed, m, k, True).numpy().view(np.uint16)
    assert np.array_equal(decoded, LUT16[states])


@pytest.mark.parametrize("tier", tier_params())
def test_the_search_gives_the_same_states_in_every_tier(tier):
    # Targets beyond the clamp and near its edges among Gaussian ones.
    target = gaussian(5, 32, 128) * 1.25
    target[0, :64] = torch.linspace(-6, 6, 64)
    for R in (1, 2, 3, 4):
        with forced_tier("scalar"):
            expected = zor.search_trellis(target, R)
        with forced_tier(tier):
            assert torch.equal(zor.search_trellis(target, R), expected), R


THREAD_COUNTS = sorted({1, 2, 3, 4, os.cpu_count()})


@pytest.mark.parametrize("calibrated", [False, True], ids=["plain", "calibrated"])
def test_a_seed_gives_one_result_whatever_the_thread_count(calibrated):
    # Wide enough that the tensor library splits a plain sum of its
    # products, and LAPACK a factorisation of the hessian, over threads.
    W = gaussian(6, 128, 1024) if not calibrated else gaussian(6, 64, 512)
    H = torch.from_numpy(correlated_hessian(512, 100.0, seed=2)) if calibrated else None
    results = []
    for threads in THREAD_COUNTS:
        with torch_threads(threads):
            results.append(zor.quantize_trellis(W, 3, bits2=1, seed=11, hessian=H))
    assert all(same_layer(result, results[0]) for result in results[1:])
    other = zor.quantize_trellis(W, 3, bits2=1, seed=12, hessian=H)
    assert not torch.equal(other["sv"], results[0]["sv"]) and not torch.equal(other["su"], results[0]["su"])


def test_the_quantizers_sums_and_factors_hold_against_float64_and_give_one_result_on_any_thread_count(rng):
    from zor.quantize import factor_and_inverse, feedback_gains_, sum_of_products

    def on_every_thread_count(fn):
        with torch_threads(1):
            first = fn()
        for threads in THREAD_COUNTS[1:]:
            with torch_threads(threads):
                again = fn()
            if isinstance(first, float):
                assert again == first, threads
            else:
                assert all(torch.equal(a, b) for a, b in zip(first, again)), threads
        return first

    # Sums of exact products, pairwise: within log2(n) roundings of their
    # absolute sum.
    for _ in range(10):
        A, B = (rng.standard_normal((128, 1024)).astype(np.float32) for _ in range(2))
        got = on_every_thread_count(lambda: sum_of_products(torch.from_numpy(A), torch.from_numpy(B)))
        products = A.astype(np.float64) * B
        assert abs(got - math.fsum(products.ravel())) <= 20 * 2.0**-53 * np.abs(products).sum()
    # The factor and its inverse of a damped, strongly correlated moment over
    # blocks of 128 columns and a remainder.
    k = 528
    H = correlated_hessian(k, 1e4, seed=3) + 1e-2 * np.eye(k)
    # The inverse comes in the factor's memory, beside the factor's diagonal
    # blocks.
    A = torch.from_numpy(H.copy())
    D, X = on_every_thread_count(lambda: (lambda f: (torch.block_diag(*f[0]), f[1]))(factor_and_inverse(A.clone())))
    D, X = D.numpy(), X.numpy()
    L = np.linalg.cholesky(H)
    blocks = [(j, min(j + 128, k)) for j in range(0, k, 128)]
    assert [d.shape for d in factor_and_inverse(A.clone())[0]] == [(j1 - j0, j1 - j0) for j0, j1 in blocks]
    assert factor_and_inverse(A)[1].data_ptr() == A.data_ptr()
    assert np.array_equal(X, np.tril(X)) and np.array_equal(D, np.tril(D))
    np.testing.assert_allclose(D, sum(np.pad(L[j0:j1, j0:j1], ((j0, k - j1), (j0, k - j1))) for j0, j1 in blocks),
                               rtol=0, atol=1e-9 * np.abs(L).max())
    np.testing.assert_allclose(X, np.linalg.inv(L), rtol=0, atol=1e-9 * np.abs(X).max())
    # X is the inverse of a factor of H: X H X^T = I to rounding (a change of
    # one entry by 1e-9 of itself shows a thousand times above the bound).
    assert np.abs(X @ H @ X.T - np.eye(k)).max() <= k * 2.0**-52
    assert factor_and_inverse(torch.from_numpy(-np.eye(64))) is None
    # The gains: V_bb U_bc of the damped weighting, V = J chol(J H' J) J, U = V^-1.
    (gains,) = on_every_thread_count(lambda: (feedback_gains_(torch.from_numpy(H.copy())),))
    damped = H + 0.01 * np.trace(H) / k * np.eye(k)
    V = np.linalg.cholesky(damped[::-1, ::-1])[::-1, ::-1]
    U = np.linalg.inv(V)
    for b in range(0, k - 16, 16):
        np.testing.assert_allclose(gains[b:b + 16, b + 16:].numpy(), V[b:b + 16, b:b + 16] @ U[b:b + 16, b + 16:],
                                   rtol=1e-5, atol=1e-6)
        assert not gains[b:b + 16, :b + 16].any()


def test_a_zero_weight_gives_a_zero_layer():
    q = zor.quantize_trellis(torch.zeros(32, 64), 2, bits2=1)
    layer = TrellisLinear.from_packed(**q)
    with torch.no_grad():
        assert torch.equal(layer(torch.randn(3, 64)), torch.zeros(3, 32))


# ------------------------------------------------------------ refusals ----

W_OK = torch.ones(32, 64)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: zor.quantize_trellis(W_OK.int(), 2), RuntimeError, WEIGHT_FLOAT.format("torch.int32")),
        (lambda: zor.quantize_trellis(W_OK.to(torch.complex64), 2), RuntimeError, WEIGHT_FLOAT.format("torch.complex64")),
        (lambda: zor.quantize_trellis(W_OK.bool(), 2), RuntimeError, WEIGHT_FLOAT.format("torch.bool")),
        (lambda: zor.quantize_trellis(W_OK.numpy(), 2), TypeError, "weight must be a torch.Tensor, got ndarray"),
        (lambda: zor.quantize_trellis(W_OK[0], 2), RuntimeError, WEIGHT_2D.format("(64,)")),
        (lambda: zor.quantize_trellis(torch.ones(48, 64), 2), RuntimeError, GEOMETRY.format(48, 64)),
        (lambda: zor.quantize_trellis(torch.ones(32, 96), 2), RuntimeError, GEOMETRY.format(32, 96)),
        (lambda: zor.quantize_trellis(W_OK, 1), RuntimeError, BITS.format(2, 1)),
        (lambda: zor.quantize_trellis(W_OK, 5), RuntimeError, BITS.format(2, 5)),
        (lambda: zor.quantize_trellis(W_OK, 2.5), TypeError, None),
        (lambda: zor.quantize_trellis(W_OK, 2, bits2=0), RuntimeError, BITS.format(1, 0)),
        (lambda: zor.quantize_trellis(W_OK, 2, bits2=5), RuntimeError, BITS.format(1, 5)),
        (lambda: zor.quantize_trellis(W_OK.index_fill(1, torch.tensor([63]), float("nan")), 2), RuntimeError, WEIGHT_FINITE),
        (lambda: zor.quantize_trellis(W_OK.index_fill(0, torch.tensor([0]), float("-inf")), 3), RuntimeError, WEIGHT_FINITE),
        (lambda: zor.search_trellis(W_OK.double(), 2), RuntimeError, TARGET),
        (lambda: zor.search_trellis(W_OK.index_fill(1, torch.tensor([5]), float("inf")), 2), RuntimeError, TARGET_FINITE),
        (lambda: zor.search_trellis(W_OK, 0), RuntimeError, BITS.format(1, 0)),
        (lambda: zor.search_trellis(torch.ones(32, 80), 2), RuntimeError, GEOMETRY.format(32, 80)),
        (lambda: TrellisLinear.from_packed(**zor.quantize_trellis(W_OK, 2), bias=torch.zeros(31)), RuntimeError,
         BIAS.format(32, "torch.float32 (31,)")),
        (lambda: TrellisLinear.from_packed(**zor.quantize_trellis(W_OK, 2), bias=torch.zeros(32, dtype=torch.int64)),
         RuntimeError, BIAS.format(32, "torch.int64 (32,)")),
        (lambda: zor.quantize_trellis(W_OK.to("meta"), 2), RuntimeError, WEIGHT_META),
        # scales the layer's fp32 arithmetic cannot hold
        (lambda: zor.quantize_trellis(W_OK.double() * 1e300, 2), RuntimeError,
         WEIGHT_SCALE.format("1e+300", *(f"{r:g}" for r in rms_range()))),
        (lambda: zor.quantize_trellis(W_OK.double() * 1e-300, 2), RuntimeError,
         WEIGHT_SCALE.format("1e-300", *(f"{r:g}" for r in rms_range()))),
        (lambda: zor.quantize_trellis(W_OK * 3e38, 2), RuntimeError,
         WEIGHT_SCALE.format("3e+38", *(f"{r:g}" for r in rms_range()))),
        # seeds beyond the generator's
        (lambda: zor.quantize_trellis(W_OK, 2, seed=2**64), RuntimeError, SEED.format(2**64)),
        (lambda: zor.quantize_trellis(W_OK, 2, seed=-2**63 - 1), RuntimeError, SEED.format(-2**63 - 1)),
        (lambda: zor.quantize_trellis(W_OK, 2, seed=1.5), TypeError, None),
    ],
)
def test_what_cannot_be_quantized_is_refused(call, error, message):
    assert_refused(call, error=error, message=message)


def test_the_generators_whole_seed_range_is_taken():
    # A negative seed counts from 2**64, as torch.Generator.manual_seed has it.
    assert same_layer(zor.quantize_trellis(W_OK, 2, seed=-1), zor.quantize_trellis(W_OK, 2, seed=2**64 - 1))


HUGE = 2**17  # a 131072 x 131072 matrix: 64 GiB of int32 states


@pytest.mark.parametrize(
    "fn, args, call, at_least",
    [
        (zor.search_trellis, (torch.zeros(1, 1).expand(HUGE, HUGE), 2),
         f"a trellis search of a {HUGE} x {HUGE} matrix", 5 * HUGE**2),
        (zor.quantize_trellis, (torch.zeros(1, 1).expand(HUGE, HUGE), 2),
         f"a quantization of a {HUGE} x {HUGE} weight", 24 * HUGE**2),
    ],
)
def test_working_memory_beyond_the_machine_is_refused(fn, args, call, at_least):
    assert_beyond_memory(fn, args, call, at_least)


# ------------------------------------------------------------- layers ----

@pytest.mark.parametrize("bits, bits2", [(3, None), (2, 1)])
def test_from_linear_approximates_the_float_layer_as_its_weight_error_predicts(rng, bits, bits2):
    linear = torch.nn.Linear(K, M // 2, bias=False)
    layer = TrellisLinear.from_linear(linear, bits, bits2=bits2, seed=4)
    assert (layer.bits, layer.bits2) == (bits, bits2)
    weight_error = relative_error({name: buf for name, buf in layer.named_buffers()}, linear.weight.detach())
    x = torch.from_numpy(rng.standard_normal((64, K)).astype(np.float32))
    with torch.no_grad():
        y, expected = layer(x).double(), linear(x).double()
        # For isotropic inputs |dW x|^2 / |W x|^2 averages |dW|^2 / |W|^2
        # (the weights have zero mean).
        output_error = ((y - expected) ** 2).sum() / (expected ** 2).sum()
        assert 0.85 * weight_error <= output_error <= 1.15 * weight_error
        assert layer(x.bfloat16()).dtype == torch.bfloat16


def test_from_linear_keeps_the_bias_in_fp32_after_the_output_vector(rng):
    linear = torch.nn.Linear(K, M // 2)
    layer = TrellisLinear.from_linear(linear, 2, seed=4)
    unbiased = TrellisLinear.from_packed(**zor.quantize_trellis(linear.weight, 2, seed=4))
    assert layer.bias.dtype == torch.float32 and torch.equal(layer.bias, linear.bias.detach())
    x = torch.from_numpy(rng.standard_normal((3, K)).astype(np.float32))
    with torch.no_grad():
        assert torch.equal(layer(x), unbiased(x) + linear.bias)
        # bf16 activations: the fp32 result, biased, then rounded once.
        assert torch.equal(layer(x.bfloat16()), (unbiased(x.bfloat16().float()) + linear.bias).bfloat16())


def test_quantize_model_replaces_the_chosen_layers_and_lists_what_stays_dense(capfd):
    def model():
        torch.manual_seed(0)
        return torch.nn.ModuleDict(dict(
            a=torch.nn.Linear(128, 64, bias=False),
            b=torch.nn.Sequential(torch.nn.Linear(128, 96, bias=False), torch.nn.ReLU()),
            odd=torch.nn.Linear(100, 64, bias=False),
            biased=torch.nn.Linear(128, 64),
            skipped=torch.nn.Linear(128, 64, bias=False),
        ))

    full = model()
    dense = quantize_model(full, 3, filter=lambda name, module: name != "skipped", seed=9)
    assert dense == {"odd": DENSE_SHAPE.format(64, 100)}
    assert all(isinstance(m, TrellisLinear) for m in (full["a"], full["b"][0], full["biased"]))
    assert full["biased"].bias is not None and full["a"].bias is None
    assert type(full["odd"]) is type(full["skipped"]) is torch.nn.Linear
    err = capfd.readouterr().err
    assert "layers" in err and "3/3" in err  # the progress bar counted the layers

    # A layer's signs come from the seed and its name only.
    alone = model()
    quantize_model(alone, 3, filter=lambda name, module: name == "b.0", seed=9, progress=False)
    assert same_layer(dict(alone["b"][0].named_buffers()), dict(full["b"][0].named_buffers()))



def spoiled_model(spoil):
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Linear(128, 64, bias=False), torch.nn.Linear(64, 128, bias=False),
                                torch.nn.Linear(128, 64, bias=False))
    with torch.no_grad():
        spoil(model)
    return model


def set_last_layer(weight):
    def spoil(model):
        model[2].weight = torch.nn.Parameter(weight, requires_grad=False)
    return spoil


def nan_entry(model):
    model[2].weight[0, 0] = float("nan")


@pytest.mark.parametrize(
    "spoil, kwargs, message",
    [
        (nan_entry, {}, IN_LAYER.format("2", WEIGHT_FINITE)),
        (set_last_layer(torch.full((64, 128), 1e300, dtype=torch.float64)), {},
         IN_LAYER.format("2", WEIGHT_SCALE.format("1e+300", *(f"{r:g}" for r in rms_range())))),
        (set_last_layer(torch.ones(64, 128, device="meta")), {}, IN_LAYER.format("2", WEIGHT_META)),
        (lambda model: None, dict(seed=2**64), SEED.format(2**64)),
    ],
)
def test_a_model_with_a_weight_that_cannot_be_quantized_is_left_as_it_was(spoil, kwargs, message):
    model = spoiled_model(spoil)
    # The model's own tensors join the caller's tensors that must stay as they were.
    quantize = lambda parameters: quantize_model(model, 2, progress=False, **kwargs)
    assert_refused(quantize, (dict(model.named_parameters()),), message=message)
    assert all(type(m) is not TrellisLinear for m in model.modules())


class StackedExperts(torch.nn.Module):
    """Experts as stacked parameters, of a layout quantize_model does not know."""

    def __init__(self):
        super().__init__()
        self.gate_up_proj = torch.nn.Parameter(torch.randn(2, 128, 64))


def test_quantize_model_leaves_layers_it_cannot_stand_for_dense(rng):
    torch.manual_seed(0)
    shared, block = torch.nn.Linear(128, 128, bias=False), torch.nn.Sequential(torch.nn.Linear(128, 64, bias=False))
    embedding, head = torch.nn.Embedding(64, 128), torch.nn.Linear(128, 64, bias=False)
    head.weight = embedding.weight
    model = torch.nn.ModuleDict(dict(
        attention=torch.nn.MultiheadAttention(128, 4, bias=False, batch_first=True),  # reads out_proj.weight
        first=shared, second=shared,   # one layer in two places
        p=block, q=block,              # one place (a shared owner) reached by two names
        embedding=embedding, head=head,  # a weight tied to another module's
        experts=StackedExperts(),
    ))
    dense = quantize_model(model, 2, progress=False)
    assert dense == {
        "attention.out_proj": DENSE_SUBCLASS.format("NonDynamicallyQuantizableLinear", "Linear"),
        "first": DENSE_SHARED.format("second"),
        "second": DENSE_SHARED.format("first"),
        "head": DENSE_TIED.format("embedding.weight"),
        "experts": DENSE_EXPERTS.format("StackedExperts"),
    }
    assert model["head"].weight is model["embedding"].weight
    assert model["first"] is model["second"] is shared
    assert isinstance(model["p"][0], TrellisLinear) and model["q"] is model["p"]
    x = torch.from_numpy(rng.standard_normal((2, 5, 128)).astype(np.float32))
    with torch.no_grad():
        assert model["attention"](x, x, x)[0].shape == (2, 5, 128)
    alone = torch.nn.Linear(128, 64, bias=False)
    assert quantize_model(alone, 2, progress=False) == {"": DENSE_MODEL}
    assert type(alone) is torch.nn.Linear and not alone._modules


# ------------------------------------------------------- a real model ----

def noisy_twin(model, errors, rng):
    """model with every quantized weight replaced by itself plus Gaussian
    noise of that layer's mean squared quantization error."""
    twin = copy.deepcopy(model)
    with torch.no_grad():
        for name, mse in errors.items():
            w = twin.get_submodule(name).weight
            w += torch.from_numpy(rng.standard_normal(w.shape) * np.sqrt(mse)).float()
    return twin


def test_a_tiny_llama_quantized_at_4_bits(rng):
    torch.manual_seed(0)
    config = LlamaConfig(vocab_size=512, hidden_size=128, intermediate_size=256, num_hidden_layers=2,
                         num_attention_heads=4, num_key_value_heads=2, max_position_embeddings=64,
                         tie_word_embeddings=False, hidden_act="silu")
    original = LlamaForCausalLM(config).eval()
    model = copy.deepcopy(original)
    assert quantize_model(model, 4, filter=lambda name, module: name != "lm_head", progress=False) == {}
    quantized = {name: m for name, m in model.named_modules() if isinstance(m, TrellisLinear)}
    assert len(quantized) == 2 * 7
    errors = {}
    for name, layer in quantized.items():
        W = original.get_submodule(name).weight.detach().double().numpy()
        errors[name] = ((dense_equivalent(dict(layer.named_buffers()), *W.shape) - W) ** 2).mean()
        assert errors[name] <= QUALITY[4] * W.var()

    prompt = torch.from_numpy(rng.integers(0, config.vocab_size, size=(2, 12)))
    with torch.no_grad():
        reference = original(prompt).logits
        deviation = lambda m: (m(prompt).logits - reference).pow(2).mean().sqrt().item()
        # What weight errors of these sizes do to the logits, were they noise.
        predicted = np.median([deviation(noisy_twin(original, errors, rng)) for _ in range(3)])
        assert 0.5 * predicted <= deviation(model) <= 2 * predicted

        tokens = model.generate(prompt, max_new_tokens=8, do_sample=False, pad_token_id=0,
                                attention_mask=torch.ones_like(prompt))
    assert tokens.shape == (2, 20) and torch.equal(tokens[:, :12], prompt)
    assert int(tokens.min()) >= 0 and int(tokens.max()) < config.vocab_size


# ---------------------------------------------------------- calibration ----

def incoherent_hessian_reference(H, sv, blocks):
    """H' = H_n diag(sv) H diag(sv) H_n in float64, H_n the dense transform."""
    Hn = blockdiag_reference(np.eye(len(sv)), blocks)
    D = np.diag(np.asarray(sv, dtype=np.float64))
    return Hn @ D @ H @ D @ Hn.T


def output_error(q, W, H):
    """tr(dW H dW^T) / tr(W H W^T) of a layer's tensors against W."""
    W = W.double().numpy()
    dW = dense_equivalent(q, *W.shape) - W
    return np.trace(dW @ H @ dW.T) / np.trace(W @ H @ W.T)


def correlated_hessian(k, condition, seed=0):
    """The second moment of inputs whose k directions (a random basis) have
    variances falling geometrically over ``condition``."""
    rng = np.random.default_rng(seed)
    basis, _ = np.linalg.qr(rng.standard_normal((k, k)))
    return (basis * condition ** -(np.arange(k) / (k - 1))) @ basis.T


# 1.5 * 2**1023: the sum of two entries would overflow float64.
@pytest.mark.parametrize("multiple, bits, bits2", [(1.0, 2, None), (0.3, 3, 2), (2.0**-70, 4, 1), (0.0, 2, 1),
                                                   (1.5 * 2.0**1023, 2, None)])
def test_a_multiple_of_the_identity_gives_the_plain_result_to_the_bit(multiple, bits, bits2):
    W = gaussian(7, 96, 320)  # blocks of 256 and 64: two Hadamard sizes
    H = torch.eye(320, dtype=torch.float64) * multiple
    assert same_layer(zor.quantize_trellis(W, bits, bits2=bits2, seed=2, hessian=H),
                      zor.quantize_trellis(W, bits, bits2=bits2, seed=2))


@pytest.mark.parametrize("exponent", [-900, 1024])
def test_a_hessian_scaled_by_a_power_of_two_gives_the_same_layer(exponent):
    W, H = gaussian(11, 64, 256), correlated_hessian(256, 100.0, seed=3)
    scaled = torch.from_numpy(np.ldexp(H, exponent - np.frexp(np.abs(H).max())[1]))  # largest entry in [2**(e-1), 2**e)
    assert np.abs(scaled.numpy()).max() > 9e307 or exponent < 0
    assert same_layer(zor.quantize_trellis(W, 2, seed=4, hessian=scaled),
                      zor.quantize_trellis(W, 2, seed=4, hessian=torch.from_numpy(H)))


@pytest.mark.parametrize("R", [2, 3])
def test_calibration_lowers_the_output_error_as_the_feedback_predicts(R):
    m, k = 128, 256
    W, H = gaussian(8, m, k), correlated_hessian(k, 1e3)
    plain = output_error(zor.quantize_trellis(W, R, seed=2), W, H)
    calibrated = zor.quantize_trellis(W, R, seed=2, hessian=torch.from_numpy(H))
    # Errors d of equal variance in every column, fed forward block by block
    # through U (upper Cholesky factor of the damped H'^-1), leave
    # sum_b |U_bb^-1|_F^2 of the tr(H') they would cost unfed.
    Hp = incoherent_hessian_reference(H, calibrated["sv"], blocks_of(calibrated["blocks_n_meta"]))
    damped = Hp + 0.01 * np.trace(Hp) / k * np.eye(k)
    U = np.linalg.cholesky(np.linalg.inv(damped)).T
    fed = sum((np.linalg.inv(U[b:b + 16, b:b + 16]) ** 2).sum() for b in range(0, k, 16))
    predicted = np.trace(Hp) / fed
    assert predicted > 2.5
    # The feedback raises the targets' spread a little, and with it the
    # code's error: within 20% of the prediction.
    assert plain / output_error(calibrated, W, H) >= 0.8 * predicted


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and torch.equal(
        a.reshape(-1).contiguous().view(torch.uint8), b.reshape(-1).contiguous().view(torch.uint8))


def test_the_weighting_is_made_in_a_handed_over_moment_with_the_bits_of_a_copy_and_a_callers_hessian_is_kept():
    from zor.quantize import HandedOver, normalised_hessian, prepare_weight

    # 320 columns: slabs of 256 and 64, Hadamard blocks of 256 and 64. A
    # blocked sum's moment is symmetric only to rounding.
    m, k = 64, 320
    H = correlated_hessian(k, 1e3, seed=5)
    H = torch.from_numpy(H + np.triu(1e-12 * np.random.default_rng(1).standard_normal((k, k)), 1))
    kept = H.clone()
    # Symmetrised and normalised as numpy does it in float64: (H + H^T) / 2
    # rounds once per entry, and so does the division.
    sym = (H.numpy() + H.numpy().T) / 2
    assert same_bits(normalised_hessian(H), torch.from_numpy(sym / sym.diagonal().max()))
    assert same_bits(H, kept)
    W = gaussian(4, m, k)
    copied = prepare_weight(W, 2, seed=3, hessian=H)
    assert same_bits(H, kept)
    for threads in (1, 3):
        with torch_threads(threads):
            moment = H.clone()
            handed = prepare_weight(W, 2, seed=3, hessian=HandedOver(moment))
        assert handed.weighting.data_ptr() == moment.data_ptr()
        for field in ("weighting", "feedback", "target", "sv", "su"):
            assert same_bits(getattr(handed, field), getattr(copied, field)), (threads, field)
    # A float32 moment handed over is still copied (its float64 weighting
    # cannot live in it), to the same bits as passed plainly.
    single = H.float()
    handed = prepare_weight(W, 2, seed=3, hessian=HandedOver(single))
    assert same_bits(handed.weighting, prepare_weight(W, 2, seed=3, hessian=single.clone()).weighting)


def test_the_normalised_hessian_kept_while_the_factor_works_comes_back_bit_for_bit():
    from zor.quantize import _Symmetric, slab_rows

    rng = np.random.default_rng(2)
    k = 1000
    assert slab_rows(k) == 131  # slabs that do not divide k
    A = rng.standard_normal((k, k))
    symmetric = torch.from_numpy(A + A.T)
    nudge = lambda H, i, j: H.__setitem__((i, j), np.nextafter(H[i, j].item(), np.inf)) or H
    # A slab's block on the diagonal is kept whole: its own lopsided pairs
    # come back too. Pairs across slabs must match bit for bit, else the
    # whole matrix is kept.
    within = nudge(symmetric.clone(), 5, 2)
    across = nudge(symmetric.clone(), 250, 1)
    signed_zero = symmetric.clone()
    signed_zero[900, 3], signed_zero[3, 900] = 0.0, -0.0  # equal as numbers, not as bits
    for H, half in ((symmetric, True), (within, True), (across, False), (signed_zero, False)):
        kept = _Symmetric(H)
        assert (kept.whole is None) == half
        assert same_bits(kept.restore(torch.full((k, k), np.nan, dtype=torch.float64)), H)


def test_rows_coded_in_ranges_give_the_states_of_the_whole():
    m, k = 128, 256
    H = torch.from_numpy(correlated_hessian(k, 1e3, seed=1))
    prepared = zor.quantize.prepare_weight(gaussian(9, m, k), 2, hessian=H)
    targets = prepared.target * 1.3
    with torch_threads(2):
        whole = zor.quantize.code_rows(targets, 2, feedback=prepared.feedback)
    for ranges, threads in [([(0, 32), (32, 128)], 1), ([(0, 96), (96, 128)], 2), ([(0, 64), (64, 128)], 1)]:
        with torch_threads(threads):
            parts = [zor.quantize.code_rows(targets[a:b], 2, feedback=prepared.feedback) for a, b in ranges]
        assert torch.equal(torch.cat(parts), whole)
    # What the rows were coded with: each strip's states are those the plain
    # search finds for its targets as the feedback left them, and those
    # targets are the first ones plus every earlier column's error (decoded
    # minus moved target) times its gains (float64 reference, within the
    # rounding of an fp32 sum of k terms).
    moved = targets.clone()
    states = C._search_trellis_feedback_(moved, 2, prepared.feedback)
    assert torch.equal(states, whole)
    assert torch.equal(torch.ops.zor.search_trellis(moved, 2), states)
    T, M, G = targets.double().numpy(), moved.double().numpy(), prepared.feedback.double().numpy()
    error = C.zor_trellis_3inst_lut_cpu().double().numpy()[states.numpy()] - M
    for c in range(16, k, 16):
        expected = T[:, c:c + 16] + error[:, :c] @ G[:c, c:c + 16]
        bound = k * 2.0**-24 * (np.abs(T[:, c:c + 16]) + np.abs(error[:, :c]) @ np.abs(G[:c, c:c + 16]))
        assert np.all(np.abs(M[:, c:c + 16] - expected) <= bound), c
    assert np.array_equal(M[:, :16], T[:, :16])
    assert np.abs(M - T).max() > 0.01  # the feedback moved the targets


def spoiled_hessian(k, spoil):
    H = torch.eye(k, dtype=torch.float64)
    spoil(H)
    return H


def with_entry(i, j, value):
    def spoil(H):
        H[i, j] = value
    return spoil


def indefinite(H):
    H[0, 1] = H[1, 0] = 2.0


def off_diagonal_only(H):
    H.zero_()
    H[0, 1] = H[1, 0] = 1.0


@pytest.mark.parametrize(
    "hessian, error, message",
    [
        (np.eye(64), TypeError, "hessian must be a torch.Tensor, got ndarray"),
        (torch.eye(63), RuntimeError, HESSIAN_SHAPE.format(64, "torch.float32 cpu (63, 63)")),
        (torch.eye(64).int(), RuntimeError, HESSIAN_SHAPE.format(64, "torch.int32 cpu (64, 64)")),
        (torch.eye(64)[None], RuntimeError, HESSIAN_SHAPE.format(64, "torch.float32 cpu (1, 64, 64)")),
        (torch.eye(64, device="meta"), RuntimeError, HESSIAN_SHAPE.format(64, "torch.float32 meta (64, 64)")),
        (spoiled_hessian(64, with_entry(3, 5, float("nan"))), RuntimeError, HESSIAN_FINITE),
        (spoiled_hessian(64, with_entry(7, 7, float("inf"))), RuntimeError, HESSIAN_FINITE),
        (spoiled_hessian(64, with_entry(9, 9, -0.5)), RuntimeError, HESSIAN_DIAGONAL.format(9, -0.5)),
        (spoiled_hessian(64, with_entry(2, 40, 0.25)), RuntimeError, HESSIAN_SYMMETRIC.format(2, 40, 0.25, 0)),
        (spoiled_hessian(64, indefinite), RuntimeError, HESSIAN_NOT_PSD),
        (spoiled_hessian(64, off_diagonal_only), RuntimeError, HESSIAN_NOT_PSD),
    ],
)
def test_a_hessian_that_does_not_fit_is_refused(hessian, error, message):
    assert_refused(zor.quantize_trellis, (W_OK, 2), dict(hessian=hessian), message=message, error=error)
