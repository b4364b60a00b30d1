"""The fused quantized linear layer against a float64 reference built from the
reference-decoded weights, on its three paths, with one and two stages."""

import re

import numpy as np
import pytest
import torch

from helpers import (
    BATCH, BITS, BLOCK_FIT, DENSE_TYPE, GEOMETRY, PACKED_CPU, PLAIN, REAL, STAGE2, SV_SU, TABLE, TILES,
    UNPADDED, WORKING_MEMORY, X_LAYER, LAYER_M as M, LAYER_N as N, Wrapped, as_tensor, assert_refused,
    assert_rows_within, bits, layer_call, make_layer, run_layer, run_script, torch_threads, wide_layer,
)
from reference import bf16_product_error, layer_reference
from zor import _C_cpu as C
from zor.operators import packed_shape


def check_against_reference(layer, x, y):
    assert y.dtype == torch.float32 and y.shape == (len(x), layer["m"]) and y.is_contiguous()
    assert_rows_within(y, *layer_reference(layer, x))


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
    layer = make_layer(rng, 2, blocks_n=[], blocks_m=[], wscale=1.0)
    layer.update(sv=np.ones(N, np.float32), su=np.ones(M, np.float32))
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


@pytest.mark.parametrize("B", [1, 4, 12])  # every path
def test_results_carry_no_graph(rng, B):
    """Autograd never sees the kernels' writes, so no result may claim a
    gradient (the dense path's product would otherwise record one)."""
    layer = make_layer(rng, 2, 1, inv=0.5)
    x = inputs(rng, B)
    y = run_layer(layer, torch.from_numpy(x).requires_grad_(), sv=as_tensor(layer["sv"]).requires_grad_())
    assert not y.requires_grad and y.grad_fn is None
    assert np.array_equal(bits(y), bits(run_layer(layer, x)))


def test_nan_stage_two_scale_is_accepted(rng):
    y = run_layer(make_layer(rng, 2, 2, inv=float("nan")), inputs(rng, 1))
    assert torch.isnan(y).all()


def fit(name, b, offset, bs, n):
    return BLOCK_FIT.format(name=name, b=b, offset=offset, bs=bs, n=n)


EMPTY2 = np.zeros((0, 32), np.int16)
ERRORS = [
    (dict(x=torch.ones(2, N, device="meta")), X_LAYER),
    (dict(x=Wrapped(torch.ones(2, N))), X_LAYER),
    (dict(x=torch.ones(N)), X_LAYER),
    (dict(x=torch.ones(1, 2, N)), X_LAYER),
    (dict(in_features=N - 1), UNPADDED.format(N, N - 1, M, M)),
    (dict(out_features=M + 32), UNPADDED.format(N, N, M, M + 32)),
    (dict(sv=np.ones(N - 1, np.float32)), SV_SU),
    (dict(su=np.ones(M + 1, np.float32)), SV_SU),
    (dict(R2=2, packed2=EMPTY2, inv=0.5), STAGE2.format("absent", "0.5")),
    (dict(R2=2, packed2=EMPTY2, inv=1e-7), STAGE2.format("absent", "1e-07")),
    (dict(R2=2, packed2=EMPTY2, inv=float("nan")), STAGE2.format("absent", "nan")),
    (dict(R2=2, packed2=np.zeros((96, 32), np.int16), inv=0.0), STAGE2.format("present", "0")),
    (dict(R2=2, packed2=np.zeros((96, 32), np.int16), inv=-0.0), STAGE2.format("present", "-0")),
    # the vectors are scaled in by tensor operations: another device's tensor
    # would follow its own rules (a meta su multiplied nothing), a complex one
    # would lose its imaginary part
    (dict(sv=torch.ones(N, device="meta")), PLAIN.format("sv")),
    (dict(su=torch.ones(M, device="meta")), PLAIN.format("su")),
    (dict(su=Wrapped(torch.ones(M))), PLAIN.format("su")),
    (dict(x=torch.ones(1, N, dtype=torch.complex64)), REAL.format("x")),
    (dict(sv=torch.ones(N, dtype=torch.complex64)), REAL.format("sv")),
    (dict(su=torch.ones(M, dtype=torch.complex128)), REAL.format("su")),
    (dict(blocks_n=[(0, 512)]), fit("blocks_n_meta", 0, 0, 512, N)),
    (dict(blocks_m=[(0, 64), (64, 48)]), fit("blocks_m_meta", 1, 64, 48, M)),
    (dict(blocks_m=[(-32, 32)]), fit("blocks_m_meta", 0, -32, 32, M)),
    # then the product's own checks, unchanged
    (dict(packed=np.zeros((96, 16), np.int16)), BITS.format(2, 1)),
    (dict(R2=4, packed2=np.zeros((96, 80), np.int16), inv=1.0), BITS.format(1, 5)),
    (dict(packed=np.zeros((95, 32), np.int16)), TILES.format(95)),
    (dict(packed=torch.zeros(96, 32, dtype=torch.int16, device="meta")), PACKED_CPU),
    (dict(x=torch.ones(0, N)), BATCH.format(0)),
    (dict(m=48, blocks_m=[], su=np.ones(48, np.float32)), GEOMETRY.format(48, N)),
]


@pytest.mark.parametrize("override, message", ERRORS)
def test_refused_with_message_and_nothing_touched(rng, override, message):
    layer = make_layer(rng, 2)
    fn, kwargs = layer_call(layer, override.pop("x", inputs(rng, 1)), **override)
    assert_refused(fn, kwargs=kwargs, message=message)


def test_block_tables_of_another_type_and_widths_that_do_not_broadcast(rng):
    layer = make_layer(rng, 2)
    fn, kwargs = layer_call(layer, inputs(rng, 1))
    assert_refused(fn, kwargs={**kwargs, "blocks_n_meta": torch.zeros(0, 4, dtype=torch.int64)},
                   message=TABLE.format("blocks_n_meta"))
    assert_refused(fn, kwargs={**kwargs, "blocks_m_meta": torch.zeros(2, 3, dtype=torch.int32)},
                   message=TABLE.format("blocks_m_meta"))
    fn, kwargs = layer_call(layer, inputs(rng, 2, n=3))
    assert_refused(fn, kwargs=kwargs)  # a width neither n_pad nor 1: the broadcast refuses it


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, {1: "fused", 8: "fused", 9: "dense"}),
        ("1", {1: "fused", 2: "dense"}),
        ("0", {1: "fused", 2: "dense"}),
        ("abc", {2: "dense"}),
        (" 5", {5: "fused", 6: "dense"}),
        ("12abc", {8: "fused", 9: BATCH.format(9), 12: BATCH.format(12), 13: "dense"}),
        ("16", {16: BATCH.format(16), 17: "dense"}),
    ],
)
def test_batch_limit_variable_moves_the_dense_path(value, expected):
    env = {} if value is None else {"ZOR_TRELLIS_CPU_BATCH_MAX": value}
    proc = run_script("batch_paths.py", "layer", *expected, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"{B} {path}" for B, path in expected.items()]


# ------------------------------------------------- above the batch limit ----

@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("B", [9, 13, 40])
def test_panels_over_row_slabs_and_column_slices(B, threads):
    """Ten blocks of rows (two slabs, the second partial), three column
    slices (the third partial), a second stage folded into the panels."""
    layer, x = wide_layer(7, B)
    with torch_threads(threads):
        check_against_reference(layer, x, run_layer(layer, x))


def test_bf16_dense_type(tmp_path):
    """With ZOR_TRELLIS_CPU_DENSE_DTYPE=bf16 the rows above the batch limit
    stay within the fp32 bound plus what bf16 rounding adds; the fused paths
    keep their bits."""
    batches = [1, 4, 8, 9, 24]
    path = tmp_path / "bf16.npz"
    proc = run_script("dense_type.py", 3, path, *batches, env={"ZOR_TRELLIS_CPU_DENSE_DTYPE": "bf16"})
    assert proc.returncode == 0 and proc.stdout == "", proc.stdout + proc.stderr
    got = np.load(path)
    layer, x = wide_layer(3, max(batches))
    for B in batches:
        if B <= 8:
            assert np.array_equal(bits(torch.from_numpy(got[f"B{B}"])), bits(run_layer(layer, x[:B])))
        else:
            expected, bound = layer_reference(layer, x[:B])
            assert_rows_within(torch.from_numpy(got[f"B{B}"]), expected, bound + bf16_product_error(layer, x[:B]))


@pytest.mark.parametrize("value, shown", [("fp16", "fp16"), ("BF16", "BF16"), (b"bf16\xff", "bf16\\xff")])
def test_unknown_dense_type_fails_above_the_limit_only(tmp_path, value, shown):
    proc = run_script("dense_type.py", 3, tmp_path / "out.npz", 1, 8, 9, env={"ZOR_TRELLIS_CPU_DENSE_DTYPE": value})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [f"9 {DENSE_TYPE.format(shown)}"]
    assert sorted(np.load(tmp_path / "out.npz").files) == ["B1", "B8"]


def test_working_memory_beyond_the_machine_is_refused(rng):
    """A call whose own buffers could never be allocated is refused before
    anything is allocated or written, naming its sizes (the inputs are
    stride-0 views, so they cost nothing)."""
    layer = make_layer(rng, 2)
    rows = 2**40
    fn, kwargs = layer_call(layer, torch.zeros(1, N).expand(rows, N))
    with pytest.raises(RuntimeError) as info:
        fn(**kwargs)
    call = re.escape(f"a linear layer of {rows} rows by a {M} x {N} matrix")
    needed = re.fullmatch(WORKING_MEMORY.format(call=call), str(info.value))
    assert needed and int(needed.group(1)) >= rows * (M + N) * 4  # its rows, transformed and multiplied
    packed = torch.zeros(1, 32, dtype=torch.int16).expand(packed_shape(2**20, 2**20, 2))
    with pytest.raises(RuntimeError) as info:
        C.zor_decompress_trellis_3inst_cpu(packed, 2**20, 2**20)
    call = re.escape(f"a decompression of a {2**20} x {2**20} matrix")
    needed = re.fullmatch(WORKING_MEMORY.format(call=call), str(info.value))
    assert needed and int(needed.group(1)) == 2**41
