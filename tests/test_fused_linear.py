"""The fused quantized linear layer against a float64 reference built from the
reference-decoded weights, on its three paths, with one and two stages."""

import numpy as np
import pytest
import torch

from conftest import as_tensor, bits, run_python
from reference import block_table, bracket_reference, random_packed, reference_weights
from zor import _C_cpu as C

M, N = 96, 256
BLOCKS_N = [(0, 128), (128, 64), (192, 32)]  # the last 32 inputs are not rotated
BLOCKS_M = [(0, 64), (64, 32)]


def make_layer(rng, R1, R2=None, inv=0.0, m=M, n=N, blocks_n=BLOCKS_N, blocks_m=BLOCKS_M):
    layer = dict(m=m, n=n, R1=R1, R2=R2, inv=inv, wscale=0.37, blocks_n=blocks_n, blocks_m=blocks_m)
    layer["packed"] = random_packed(rng, m, n, R1)
    if R2:
        layer["packed2"] = random_packed(rng, m, n, R2)
    sign = lambda size: np.where(rng.random(size) < 0.5, -1.0, 1.0)
    layer["sv"] = (rng.uniform(0.5, 1.5, n) * sign(n)).astype(np.float32)
    layer["su"] = (rng.uniform(0.5, 1.5, m) * sign(m)).astype(np.float32)
    return layer


def run_layer(layer, x, **override):
    a = {**layer, **override}
    args = dict(
        x=x if isinstance(x, torch.Tensor) else as_tensor(x),
        sv=as_tensor(a["sv"]) if not isinstance(a["sv"], torch.Tensor) else a["sv"],
        su=as_tensor(a["su"]) if not isinstance(a["su"], torch.Tensor) else a["su"],
        trellis_packed=as_tensor(a["packed"]),
        blocks_n_meta=as_tensor(block_table(a["blocks_n"])),
        blocks_m_meta=as_tensor(block_table(a["blocks_m"])),
        wscale=a["wscale"],
        in_features=a.get("in_features", a["n"]),
        out_features=a.get("out_features", a["m"]),
        n_pad=a["n"],
        m_pad=a["m"],
    )
    if a["R2"] is None:
        return C.zor_fused_linear_trellis_3inst_cpu(**args)
    return C.zor_fused_linear_trellis_3inst_rvq2_cpu(
        trellis_packed2=as_tensor(a["packed2"]), inv_resid_scale2=a["inv"], **args
    )


def reference_layer(layer, x):
    """su * H_m(wscale * (W1 + inv * W2) * H_n(sv * x)) in float64, with a bound
    on the 2-norm of each row's fp32 error."""
    m, n = layer["m"], layer["n"]
    W = reference_weights(layer["packed"], m, n, layer["R1"]).astype(np.float64)
    W_abs = np.abs(W)
    if layer["R2"]:
        W2 = layer["inv"] * reference_weights(layer["packed2"], m, n, layer["R2"]).astype(np.float64)
        W, W_abs = W + W2, W_abs + np.abs(W2)
    return bracket_reference(x, layer["sv"], layer["su"], W, layer["wscale"], layer["blocks_n"],
                             layer["blocks_m"], W_abs=W_abs)


def check_against_reference(layer, x, y):
    assert y.dtype == torch.float32 and y.shape == (len(x), layer["m"]) and y.is_contiguous()
    expected, bound = reference_layer(layer, x)
    assert np.all(np.linalg.norm(y.numpy() - expected, axis=1) <= bound)


def inputs(rng, B, n=N):
    return rng.standard_normal((B, n)).astype(np.float32)


@pytest.mark.parametrize(
    "B, R1, R2",
    [(1, 2, None), (1, 3, 1), (4, 4, None), (2, 2, 3), (8, 3, 4), (9, 2, None), (13, 4, 1), (20, 3, 2)],
)
def test_layer_matches_float64_reference(rng, B, R1, R2):
    layer = make_layer(rng, R1, R2, inv=0.25 if R2 else 0.0)
    x = inputs(rng, B)
    check_against_reference(layer, x, run_layer(layer, x))


def test_plain_product_when_vectors_are_ones_and_tables_empty(rng):
    layer = make_layer(rng, 2, blocks_n=[], blocks_m=[])
    layer.update(sv=np.ones(N, np.float32), su=np.ones(M, np.float32), wscale=1.0)
    x = inputs(rng, 3)
    check_against_reference(layer, x, run_layer(layer, x))


@pytest.mark.parametrize("R2", [None, 1])
def test_fused_paths_give_rows_the_bits_of_single_rows(rng, R2):
    layer = make_layer(rng, 3, R2, inv=-0.5 if R2 else 0.0)
    x = inputs(rng, 8)
    single = [run_layer(layer, x[b:b + 1]) for b in range(8)]
    for B in (2, 5, 8):
        y = run_layer(layer, x[:B])
        for b in range(B):
            assert np.array_equal(bits(y[b]), bits(single[b][0]))


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
@pytest.mark.parametrize("B", [1, 4, 12])
def test_half_inputs_give_fp32_results(rng, dtype, B):
    layer = make_layer(rng, 2, 2, inv=0.5)
    x = torch.from_numpy(inputs(rng, B)).to(dtype)
    y = run_layer(layer, x, sv=as_tensor(layer["sv"]).to(dtype), su=as_tensor(layer["su"]).to(dtype))
    expected = run_layer(layer, x.float(), sv=as_tensor(layer["sv"]).to(dtype).float(),
                         su=as_tensor(layer["su"]).to(dtype).float())
    assert y.dtype == torch.float32 and np.array_equal(bits(y), bits(expected))


def test_input_width_one_broadcasts(rng):
    layer = make_layer(rng, 2)
    x = inputs(rng, 3, n=1)
    y = run_layer(layer, x)
    assert np.array_equal(bits(y), bits(run_layer(layer, np.repeat(x, N, axis=1))))


def test_empty_stage_two_runs_as_one_stage(rng):
    layer = make_layer(rng, 4)
    x = inputs(rng, 2)
    one = run_layer(layer, x)
    two = run_layer({**layer, "R2": 2, "packed2": np.zeros((0, 32), np.int16)}, x)
    assert np.array_equal(bits(one), bits(two))


def _nan_layer(rng):
    return make_layer(rng, 2, 2, inv=float("nan"))


def test_nan_stage_two_scale_is_accepted(rng):
    y = run_layer(_nan_layer(rng), inputs(rng, 1))
    assert torch.isnan(y).all()


STAGE2 = "trellis RVQ stage 2 is half-configured: packed2 is {} but inv_resid_scale2 = {}. Refusing rather than silently decoding stage 1 only."
FIT = "{} block {} {{offset {}, bs {}}} does not fit rows of {} elements: a block needs offset >= 0, bs a power of two and offset + bs <= {}"
EMPTY2 = np.zeros((0, 32), np.int16)


@pytest.mark.parametrize(
    "override, message",
    [
        (dict(x=torch.ones(2, N, device="meta")), "x must be a CPU (B, in) tensor"),
        (dict(x=torch.ones(N)), "x must be a CPU (B, in) tensor"),
        (dict(x=torch.ones(1, 2, N)), "x must be a CPU (B, in) tensor"),
        (dict(in_features=N - 1), f"trellis layers are unpadded; got n_pad {N} != in {N - 1} or m_pad {M} != out {M}"),
        (dict(out_features=M + 32), f"trellis layers are unpadded; got n_pad {N} != in {N} or m_pad {M} != out {M + 32}"),
        (dict(sv=np.ones(N - 1, np.float32)), "sv/su size mismatch"),
        (dict(su=np.ones(M + 1, np.float32)), "sv/su size mismatch"),
        (dict(R2=2, packed2=EMPTY2, inv=0.5), STAGE2.format("absent", "0.5")),
        (dict(R2=2, packed2=EMPTY2, inv=1e-7), STAGE2.format("absent", "1e-07")),
        (dict(R2=2, packed2=EMPTY2, inv=float("nan")), STAGE2.format("absent", "nan")),
        (dict(R2=2, packed2=np.zeros((96, 32), np.int16), inv=0.0), STAGE2.format("present", "0")),
        (dict(R2=2, packed2=np.zeros((96, 32), np.int16), inv=-0.0), STAGE2.format("present", "-0")),
        (dict(blocks_n=[(0, 512)]), FIT.format("blocks_n_meta", 0, 0, 512, N, N)),
        (dict(blocks_m=[(0, 64), (64, 48)]), FIT.format("blocks_m_meta", 1, 64, 48, M, M)),
        (dict(blocks_m=[(-32, 32)]), FIT.format("blocks_m_meta", 0, -32, 32, M, M)),
        # then the product's own checks, unchanged
        (dict(packed=np.zeros((96, 16), np.int16)), "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
        (dict(R2=4, packed2=np.zeros((96, 80), np.int16), inv=1.0), "trellis CPU kernel supports R (bits/weight) 1-4, got 5"),
        (dict(packed=np.zeros((95, 32), np.int16)), "trellis_packed rows 95 != (m/16)*(k/16)"),
        (dict(x=torch.ones(0, N)), "fused CPU GEMM handles B <= 8 (got 0); larger batches take the dense-transient path"),
    ],
)
def test_errors_leave_caller_tensors_unchanged(rng, override, message):
    layer = make_layer(rng, 2)
    x = override.pop("x", torch.from_numpy(inputs(rng, 1)))
    override = {k: v for k, v in override.items()}
    touched = [x] + [as_tensor(v) for v in (override.get("sv"), override.get("su")) if v is not None]
    before = [t.clone() for t in touched if t.device.type == "cpu"]
    with pytest.raises(RuntimeError) as info:
        run_layer(layer, x, **override)
    assert str(info.value) == message
    assert all(torch.equal(t, b) for t, b in zip([t for t in touched if t.device.type == "cpu"], before))


def test_geometry_and_table_type_errors(rng):
    layer = make_layer(rng, 2, m=48, blocks_m=[])
    with pytest.raises(RuntimeError, match=r"^CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got \(48, 256\)$"):
        run_layer(layer, inputs(rng, 1))
    layer = make_layer(rng, 2)
    args = [as_tensor(inputs(rng, 1)), as_tensor(layer["sv"]), as_tensor(layer["su"]), as_tensor(layer["packed"])]
    table = torch.zeros(0, 4, dtype=torch.int64)
    with pytest.raises(RuntimeError, match=r"^blocks_n_meta must be CPU int32 \(nblocks, 4\)"):
        C.zor_fused_linear_trellis_3inst_cpu(*args, table, as_tensor(block_table([])), 1.0, N, M, N, M)
    with pytest.raises(RuntimeError, match=r"^blocks_m_meta must be CPU int32 \(nblocks, 4\)"):
        C.zor_fused_linear_trellis_3inst_cpu(*args, as_tensor(block_table([])), torch.zeros(2, 3, dtype=torch.int32), 1.0, N, M, N, M)
    with pytest.raises(RuntimeError):  # width neither n_pad nor 1: the broadcast refuses it
        run_layer(layer, inputs(rng, 2, n=3))


PATHS = """
import numpy as np
g = torch.Generator().manual_seed(0)
m, n = 64, 512
packed = torch.randint(-32768, 32768, ((m // 16) * (n // 16), 32), generator=g, dtype=torch.int16)
sv, su = torch.rand(n, generator=g) + 0.5, torch.rand(m, generator=g) + 0.5
table = torch.tensor([[0, n, 0, 0]], dtype=torch.int32)
mtable = torch.tensor([[0, m, 0, 0]], dtype=torch.int32)
x = torch.randn(20, n, generator=g)
layer = lambda rows: C.zor_fused_linear_trellis_3inst_cpu(rows, sv, su, packed, table, mtable, 0.5, n, m, n, m)
single = torch.cat([layer(x[b:b + 1]) for b in range(20)])
for B in {batches}:
    try:
        y = layer(x[:B])
        fused = np.array_equal(y.numpy().view(np.uint32), single[:B].numpy().view(np.uint32))
        print(B, "fused" if fused else "dense")
    except RuntimeError as e:
        print(B, e)
"""

TOO_MANY = "fused CPU GEMM handles B <= 8 (got {}); larger batches take the dense-transient path"


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, {1: "fused", 8: "fused", 9: "dense"}),
        ("1", {1: "fused", 2: "dense"}),
        ("0", {1: "fused", 2: "dense"}),
        ("abc", {2: "dense"}),
        (" 5", {5: "fused", 6: "dense"}),
        ("12abc", {8: "fused", 9: TOO_MANY.format(9), 12: TOO_MANY.format(12), 13: "dense"}),
        ("16", {16: TOO_MANY.format(16), 17: "dense"}),
    ],
)
def test_batch_limit_variable_moves_the_dense_path(value, expected):
    proc = run_python(PATHS.replace("{batches}", repr(list(expected))), ZOR_TRELLIS_CPU_BATCH_MAX=value)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"{B} {path}" for B, path in expected.items()]
