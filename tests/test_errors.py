"""Every check of the tensor entry points and control functions: the exact
message, raised before any work, with the caller's tensors unchanged."""

import pytest
import torch

from zor import _C_cpu as C

BATCH = "fused CPU GEMM handles B <= 8 (got {}); larger batches take the dense-transient path"
ACCUM = "accumulate mode needs the caller's `out` (stage 1 is the initializer)"
GEOM = "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got ({}, {})"
R_MSG = "trellis CPU kernel supports R (bits/weight) {}-4, got {}"
COLS = "trellis_packed columns must be a multiple of 16"
TWO_D = "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]"


def P(rows=8, cols=32, dtype=torch.int16, device="cpu"):
    """A packed tensor (default: m = 32, k = 64, R = 2) of arbitrary words."""
    if device == "meta":
        return torch.empty(rows, cols, dtype=dtype, device="meta")
    return torch.arange(rows * cols).reshape(rows, cols).to(dtype)


def X(*shape, dtype=torch.float32, device="cpu"):
    return torch.ones(*shape, dtype=dtype, device=device)


def OUT(*shape, dtype=torch.float32):
    return torch.full(shape, 3.0).to(dtype)


decompress = C.zor_decompress_trellis_3inst_cpu
matvec = C.zor_decode_matvec_trellis_3inst_cpu
matmul = C.zor_decode_matmul_trellis_3inst_cpu

CASES = [
    # decompression: device, type, bit width, geometry, tile count, in that order
    (decompress, (P(device="meta"), 32, 64), {}, "trellis_packed must be a CPU tensor"),
    (decompress, (P(dtype=torch.int32), 32, 64), {}, "trellis_packed must be int16"),
    (decompress, (P(dtype=torch.float32, device="meta"), 48, 64), {}, "trellis_packed must be a CPU tensor"),
    (decompress, (P().reshape(-1), 32, 64), {}, TWO_D),
    (decompress, (P(8, 64).reshape(8, 8, 8), 32, 64), {}, TWO_D),
    (decompress, (P(8, 80), 32, 64), {}, R_MSG.format(2, 5)),
    (decompress, (P(8, 88), 32, 64), {}, R_MSG.format(2, 5)),
    (decompress, (P(8, 16), 32, 64), {}, R_MSG.format(2, 1)),
    (decompress, (P(8, 8), 32, 64), {"allow_r1": True}, R_MSG.format(1, 0)),
    (decompress, (P(8, 40), 32, 64), {}, COLS),
    (decompress, (P(8, 72), 32, 64), {}, COLS),
    (decompress, (P(8, 80), 48, 64), {}, R_MSG.format(2, 5)),  # R before geometry
    (decompress, (P(), 48, 64), {}, GEOM.format(48, 64)),
    (decompress, (P(), 32, 96), {}, GEOM.format(32, 96)),
    (decompress, (P(), 0, 64), {}, GEOM.format(0, 64)),
    (decompress, (P(), -32, 64), {}, GEOM.format(-32, 64)),
    (decompress, (P(), 32, 0), {}, GEOM.format(32, 0)),
    (decompress, (P(7, 32), 32, 64), {}, "trellis_packed rows 7 != (m/16)*(k/16)"),
    # (m/16)*(k/16) overflows 64 bits: refused, never read past the tensor
    (decompress, (P(), 2**62, 2**62), {}, "trellis_packed rows 8 != (m/16)*(k/16)"),
    (decompress, (P(), 2**35, 2**35), {}, "trellis_packed rows 8 != (m/16)*(k/16)"),
    # matrix-vector product
    (matvec, (X(64, dtype=torch.float16), P(), 32, 64), {}, "x must be a CPU fp32 tensor"),
    (matvec, (X(64, device="meta"), P(), 32, 64), {}, "x must be a CPU fp32 tensor"),
    (matvec, (X(63), P(), 32, 64), {}, "x must have k elements, got 63"),
    (matvec, (X(63), P(dtype=torch.int32), 32, 64), {}, "x must have k elements, got 63"),
    (matvec, (X(64), P(), 32, 64), {"accum": True}, ACCUM),
    (matvec, (X(64), P(device="meta"), 32, 64), {}, "trellis_packed must be a CPU tensor"),
    (matvec, (X(64), P(dtype=torch.uint8), 32, 64), {}, "trellis_packed must be int16"),
    (matvec, (X(64), P(8, 16), 32, 64), {}, R_MSG.format(2, 1)),
    (matvec, (X(64), P(8, 8), 32, 64), {"out": OUT(32), "accum": True}, R_MSG.format(1, 0)),
    (matvec, (X(64), P(), 48, 64), {}, GEOM.format(48, 64)),
    (matvec, (X(64), P(7, 32), 32, 64), {}, "trellis_packed rows 7 != (m/16)*(k/16)"),
    (matvec, (X(64), P(), 32, 64), {"out": OUT(31)}, "out must be a contiguous CPU (m,) fp32 tensor"),
    (matvec, (X(64), P(), 32, 64), {"out": OUT(32, dtype=torch.float64)}, "out must be a contiguous CPU (m,) fp32 tensor"),
    (matvec, (X(64), P(), 32, 64), {"out": OUT(32, 2).t()}, "out must be a contiguous CPU (m,) fp32 tensor"),
    (matvec, (X(64), P(), 32, 64), {"out": OUT(32, 2)[:, 0], "accum": True}, "out must be a contiguous CPU (m,) fp32 tensor"),
    # matrix product
    (matmul, (X(2, 64, dtype=torch.bfloat16), P(), 32, 64), {}, "x must be a CPU fp32 tensor"),
    (matmul, (X(64), P(), 32, 64), {}, "x must be (B, k)"),
    (matmul, (X(2, 63), P(), 32, 64), {}, "x must be (B, k)"),
    (matmul, (X(1, 2, 64), P(), 32, 64), {}, "x must be (B, k)"),
    (matmul, (X(0, 64), P(), 32, 64), {}, BATCH.format(0)),
    (matmul, (X(9, 64), P(), 32, 64), {}, BATCH.format(9)),
    (matmul, (X(9, 64), P(dtype=torch.int32), 32, 64), {"accum": True}, BATCH.format(9)),
    (matmul, (X(2, 64), P(), 32, 64), {"accum": True}, ACCUM),
    (matmul, (X(2, 64), P(device="meta"), 32, 64), {}, "trellis_packed must be a CPU tensor"),
    (matmul, (X(2, 64), P(dtype=torch.float16), 32, 64), {}, "trellis_packed must be int16"),
    (matmul, (X(2, 64), P(8, 88), 32, 64), {}, R_MSG.format(2, 5)),
    (matmul, (X(2, 64), P(8, 40), 32, 64), {}, COLS),
    (matmul, (X(2, 64), P(), 32, 128), {}, "x must be (B, k)"),
    (matmul, (X(2, 96), P(12, 32), 32, 96), {}, GEOM.format(32, 96)),
    (matmul, (X(2, 64), P(9, 32), 32, 64), {}, "trellis_packed rows 9 != (m/16)*(k/16)"),
    (matmul, (X(2, 64), P(), 32, 64), {"out": OUT(32)}, "out must be a contiguous CPU (B, m) fp32 tensor"),
    (matmul, (X(2, 64), P(), 32, 64), {"out": OUT(32, 2).t(), "accum": True}, "out must be a contiguous CPU (B, m) fp32 tensor"),
    (matmul, (X(2, 64), P(), 32, 64), {"out": OUT(2, 32, dtype=torch.float16)}, "out must be a contiguous CPU (B, m) fp32 tensor"),
    # control functions
    (C.zor_cpu_set_isa, ("AVX2",), {}, "unknown zor CPU isa tier: AVX2 (want scalar|avx2|avx512|avx512fp16|auto)"),
    (C.zor_cpu_set_isa, ("",), {}, "unknown zor CPU isa tier:  (want scalar|avx2|avx512|avx512fp16|auto)"),
    (C.zor_cpu_set_isa, (" scalar",), {}, "unknown zor CPU isa tier:  scalar (want scalar|avx2|avx512|avx512fp16|auto)"),
    (C.zor_cpu_set_decode_variant, ("LUT",), {}, "unknown decode variant: LUT (want auto|arith|lut)"),
    (C.zor_cpu_set_decode_variant, ("",), {}, "unknown decode variant:  (want auto|arith|lut)"),
]


def _tensors(args, kwargs):
    return [a for a in list(args) + list(kwargs.values()) if isinstance(a, torch.Tensor) and a.device.type == "cpu"]


@pytest.mark.parametrize("fn, args, kwargs, message", CASES)
def test_error_message_and_nothing_touched(fn, args, kwargs, message):
    tensors = _tensors(args, kwargs)
    before = [t.clone() for t in tensors]
    isa = C.zor_cpu_active_isa()
    with pytest.raises(RuntimeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    for t, b in zip(tensors, before):
        assert torch.equal(t, b)
    assert C.zor_cpu_active_isa() == isa


@pytest.mark.parametrize(
    "fn, args, kwargs",
    [
        (decompress, (P(), "32", 64), {}),
        (decompress, (P(), 32.0, 64), {}),
        (decompress, (P(), 2**70, 64), {}),
        (decompress, ([[1]], 32, 64), {}),
        (matvec, (X(64), P(), 32, 64), {"wscale": "1"}),
        (matvec, (X(64), P(), 32, 64), {"out": [0.0] * 32}),
        (matmul, (X(2, 64), P(), 32, 64), {"bogus": 1}),
        (C.zor_cpu_set_isa, (None,), {}),
        (C.zor_trellis_cpu_kernel_supported, (32,), {}),
    ],
)
def test_unconvertible_arguments_raise_type_error(fn, args, kwargs):
    with pytest.raises(TypeError):
        fn(*args, **kwargs)
