"""Every check of the products, decompression, unpacking and control
functions, through the module functions and the operators: the exact
message, raised before any work, with the caller's tensors and the active
tier unchanged."""

import numpy as np
import pytest
import torch

from helpers import (
    ACCUM, BATCH, BITS, COLUMNS, GEOMETRY, INFERENCE_WRITE, OUT_BM, OUT_GRAD, OUT_M, OUT_SHARES, PACKED_2D,
    PACKED_CPU, PACKED_INT16, TILES, UNKNOWN_TIER, UNKNOWN_VARIANT, X_BK, X_FP32, X_K, Wrapped, assert_refused,
)
from zor import _C_cpu as C


def P(rows=8, cols=32, dtype=torch.int16, device="cpu"):
    """A packed tensor (default: m = 32, k = 64, R = 2) of arbitrary words."""
    if device == "meta":
        return torch.empty(rows, cols, dtype=dtype, device="meta")
    return torch.arange(rows * cols).reshape(rows, cols).to(dtype)


def X(*shape, dtype=torch.float32, device="cpu"):
    return torch.ones(*shape, dtype=dtype, device=device)


def OUT(*shape, dtype=torch.float32):
    return torch.full(shape, 3.0).to(dtype)


def INFERENCE_OUT(*shape):
    """An out made in inference mode (and used outside it)."""
    with torch.inference_mode():
        return OUT(*shape)


def over(t, n):
    """n fp32 elements over the first bytes of t, through another storage
    object (as two numpy views of one array would be)."""
    return torch.from_numpy(t.numpy().view(np.float32).reshape(-1)[:n])


def one_buffer(*views):
    """Views (offset, shape) of one fp32 buffer."""
    buf = torch.arange(256, dtype=torch.float32)
    return [buf[o:o + int(np.prod(s))].reshape(s) for o, s in views]


decompress = C.zor_decompress_trellis_3inst_cpu
matvec = C.zor_decode_matvec_trellis_3inst_cpu
matmul = C.zor_decode_matmul_trellis_3inst_cpu
matvec_accum = torch.ops.zor.decode_matvec_trellis_3inst_accum_
matmul_accum = torch.ops.zor.decode_matmul_trellis_3inst_accum_
unpack = torch.ops.zor.unpack_trellis

x_buf, out_buf = one_buffer((0, (64,)), (32, (64,)))             # overlapping halves
rows_buf, rows_out = one_buffer((0, (2, 64)), (100, (2, 32)))    # out inside rows' span
shared_packed = P()
x_np = torch.ones(64)

CASES = [
    # decompression: device, type, bit width, geometry, tile count, in that order
    (decompress, (P(device="meta"), 32, 64), {}, PACKED_CPU),
    (decompress, (Wrapped(P()), 32, 64), {}, PACKED_CPU),
    (decompress, (P().to_sparse(), 32, 64), {}, PACKED_CPU),
    (decompress, (P(dtype=torch.int32), 32, 64), {}, PACKED_INT16),
    (decompress, (P(dtype=torch.float32, device="meta"), 48, 64), {}, PACKED_CPU),
    (decompress, (P().reshape(-1), 32, 64), {}, PACKED_2D),
    (decompress, (P(8, 64).reshape(8, 8, 8), 32, 64), {}, PACKED_2D),
    (decompress, (P(8, 80), 32, 64), {}, BITS.format(2, 5)),
    (decompress, (P(8, 88), 32, 64), {}, BITS.format(2, 5)),
    (decompress, (P(8, 16), 32, 64), {}, BITS.format(2, 1)),
    (decompress, (P(8, 8), 32, 64), {"allow_r1": True}, BITS.format(1, 0)),
    (decompress, (P(8, 40), 32, 64), {}, COLUMNS),
    (decompress, (P(8, 72), 32, 64), {}, COLUMNS),
    (decompress, (P(8, 80), 48, 64), {}, BITS.format(2, 5)),  # R before geometry
    (decompress, (P(), 48, 64), {}, GEOMETRY.format(48, 64)),
    (decompress, (P(), 32, 96), {}, GEOMETRY.format(32, 96)),
    (decompress, (P(), 0, 64), {}, GEOMETRY.format(0, 64)),
    (decompress, (P(), -32, 64), {}, GEOMETRY.format(-32, 64)),
    (decompress, (P(), 32, 0), {}, GEOMETRY.format(32, 0)),
    (decompress, (P(7, 32), 32, 64), {}, TILES.format(7)),
    # (m/16)*(k/16) overflows 64 bits: refused, never read past the tensor
    (decompress, (P(), 2**62, 2**62), {}, TILES.format(8)),
    (decompress, (P(), 2**35, 2**35), {}, TILES.format(8)),
    # a wrongly sized stride-0 view is refused by its sizes: a copy would need 64 TiB
    (decompress, (P(1, 32).expand(2**40, 32), 32, 64), {}, TILES.format(2**40)),
    # matrix-vector product
    (matvec, (X(64, dtype=torch.float16), P(), 32, 64), {}, X_FP32),
    (matvec, (X(64, device="meta"), P(), 32, 64), {}, X_FP32),
    (matvec, (Wrapped(X(64)), P(), 32, 64), {}, X_FP32),
    (matvec, (X(63), P(), 32, 64), {}, X_K.format(63)),
    (matvec, (X(63), P(dtype=torch.int32), 32, 64), {}, X_K.format(63)),
    (matvec, (X(64), P(), 32, 64), {"accum": True}, ACCUM),
    (matvec, (X(64), P(device="meta"), 32, 64), {}, PACKED_CPU),
    (matvec, (X(64), P(dtype=torch.uint8), 32, 64), {}, PACKED_INT16),
    (matvec, (X(64), P(8, 16), 32, 64), {}, BITS.format(2, 1)),
    (matvec, (X(64), P(8, 8), 32, 64), {"out": OUT(32), "accum": True}, BITS.format(1, 0)),
    (matvec, (X(64), P(), 48, 64), {}, GEOMETRY.format(48, 64)),
    (matvec, (X(64), P(7, 32), 32, 64), {}, TILES.format(7)),
    (matvec, (X(64), P(1, 32).expand(2**40, 32), 32, 64), {}, TILES.format(2**40)),
    (matvec, (X(64), P(), 32, 64), {"out": OUT(31)}, OUT_M),
    (matvec, (X(64), P(), 32, 64), {"out": OUT(32, dtype=torch.float64)}, OUT_M),
    (matvec, (X(64), P(), 32, 64), {"out": OUT(32, 2).t()}, OUT_M),
    (matvec, (X(64), P(), 32, 64), {"out": OUT(32, 2)[:, 0], "accum": True}, OUT_M),
    (matvec, (X(64), P(), 32, 64), {"out": OUT(1, 32)}, OUT_M),  # the elements, not the shape
    (matvec, (X(64), P(), 32, 64), {"out": torch.empty(32, device="meta")}, OUT_M),
    (matvec, (X(64), P(), 32, 64), {"out": Wrapped(OUT(32))}, OUT_M),
    # out: autograd cannot follow the write; the kernels must not read what they write
    (matvec, (X(64), P(), 32, 64), {"out": OUT(32).requires_grad_()}, OUT_GRAD),
    (matvec, (X(64), P(), 32, 64), {"out": OUT(32, 2).requires_grad_()[:, 0].contiguous()}, OUT_GRAD),
    (matvec, (x_np, P(16, 32), 64, 64), {"out": x_np}, OUT_SHARES.format("x")),
    (matvec, (x_buf, P(16, 32), 64, 64), {"out": out_buf, "accum": True}, OUT_SHARES.format("x")),
    (matvec, (x_np, P(16, 32), 64, 64), {"out": over(x_np, 64)}, OUT_SHARES.format("x")),
    (matvec, (X(64), shared_packed, 32, 64), {"out": over(shared_packed, 32)}, OUT_SHARES.format("trellis_packed")),
    # matrix product
    (matmul, (X(2, 64, dtype=torch.bfloat16), P(), 32, 64), {}, X_FP32),
    (matmul, (Wrapped(X(2, 64)), P(), 32, 64), {}, X_FP32),
    (matmul, (X(64), P(), 32, 64), {}, X_BK),
    (matmul, (X(2, 63), P(), 32, 64), {}, X_BK),
    (matmul, (X(1, 2, 64), P(), 32, 64), {}, X_BK),
    (matmul, (X(0, 64), P(), 32, 64), {}, BATCH.format(0)),
    (matmul, (X(9, 64), P(), 32, 64), {}, BATCH.format(9)),
    (matmul, (X(9, 64), P(dtype=torch.int32), 32, 64), {"accum": True}, BATCH.format(9)),
    (matmul, (X(2, 64), P(), 32, 64), {"accum": True}, ACCUM),
    (matmul, (X(2, 64), P(device="meta"), 32, 64), {}, PACKED_CPU),
    (matmul, (X(2, 64), P(dtype=torch.float16), 32, 64), {}, PACKED_INT16),
    (matmul, (X(2, 64), P(8, 88), 32, 64), {}, BITS.format(2, 5)),
    (matmul, (X(2, 64), P(8, 40), 32, 64), {}, COLUMNS),
    (matmul, (X(2, 64), P(), 32, 128), {}, X_BK),
    (matmul, (X(2, 96), P(12, 32), 32, 96), {}, GEOMETRY.format(32, 96)),
    (matmul, (X(2, 64), P(9, 32), 32, 64), {}, TILES.format(9)),
    (matmul, (X(2, 64), P(), 32, 64), {"out": OUT(32)}, OUT_BM),
    (matmul, (X(2, 64), P(), 32, 64), {"out": OUT(64)}, OUT_BM),     # the elements, not the shape
    (matmul, (X(2, 64), P(), 32, 64), {"out": OUT(32, 2)}, OUT_BM),  # (m, B)
    (matmul, (X(2, 64), P(), 32, 64), {"out": OUT(32, 2).t(), "accum": True}, OUT_BM),
    (matmul, (X(2, 64), P(), 32, 64), {"out": OUT(2, 32, dtype=torch.float16)}, OUT_BM),
    (matmul, (X(2, 64), P(), 32, 64), {"out": OUT(2, 32).requires_grad_(), "accum": True}, OUT_GRAD),
    (matmul, (rows_buf, P(), 32, 64), {"out": rows_out}, OUT_SHARES.format("x")),
    # an inference tensor cannot be written outside inference mode: refused
    # with PyTorch's own message, before anything is written
    (matvec, (X(64), P(), 32, 64), {"out": INFERENCE_OUT(32)}, INFERENCE_WRITE),
    (matmul, (X(2, 64), P(), 32, 64), {"out": INFERENCE_OUT(2, 32), "accum": True}, INFERENCE_WRITE),
    (matvec_accum, (INFERENCE_OUT(32), X(64), P(), 32, 64), {}, INFERENCE_WRITE),
    (matmul_accum, (INFERENCE_OUT(2, 32), X(2, 64), P(), 32, 64), {}, INFERENCE_WRITE),
    # unpacking reads sizes first: this view is refused before any copy of it
    (unpack, (P(1, 32).expand(2**40, 32), 32, 64), {}, TILES.format(2**40)),
    (unpack, (P(1, 32).expand(2**40, 32), 2**20, 2**20), {}, TILES.format(2**40)),
    # control functions; a name that is not printable text is shown escaped
    (C.zor_cpu_set_isa, ("AVX2",), {}, UNKNOWN_TIER.format("AVX2")),
    (C.zor_cpu_set_isa, ("",), {}, UNKNOWN_TIER.format("")),
    (C.zor_cpu_set_isa, (" scalar",), {}, UNKNOWN_TIER.format(" scalar")),
    (C.zor_cpu_set_isa, ("ävx2",), {}, UNKNOWN_TIER.format("ävx2")),
    (C.zor_cpu_set_isa, ("avx2\0junk",), {}, UNKNOWN_TIER.format(r"avx2\x00junk")),  # not avx2
    (C.zor_cpu_set_isa, ("scalar\n",), {}, UNKNOWN_TIER.format(r"scalar\x0a")),
    (C.zor_cpu_set_isa, (b"\xffavx2",), {}, UNKNOWN_TIER.format(r"\xffavx2")),
    (C.zor_cpu_set_isa, (b"\xc3",), {}, UNKNOWN_TIER.format(r"\xc3")),              # cut short
    (C.zor_cpu_set_isa, (b"\xed\xa0\x80",), {}, UNKNOWN_TIER.format(r"\xed\xa0\x80")),  # a surrogate
    (C.zor_cpu_set_isa, (b"\xc0\xaf",), {}, UNKNOWN_TIER.format(r"\xc0\xaf")),      # overlong
    (C.zor_cpu_set_decode_variant, ("LUT",), {}, UNKNOWN_VARIANT.format("LUT")),
    (C.zor_cpu_set_decode_variant, ("",), {}, UNKNOWN_VARIANT.format("")),
    (C.zor_cpu_set_decode_variant, ("lut\0",), {}, UNKNOWN_VARIANT.format(r"lut\x00")),
    (C.zor_cpu_set_decode_variant, (b"arith\xf4\x90\x80\x80",), {}, UNKNOWN_VARIANT.format(r"arith\xf4\x90\x80\x80")),
]


@pytest.mark.parametrize("fn, args, kwargs, message", CASES)
def test_refused_with_message_and_nothing_touched(fn, args, kwargs, message):
    assert_refused(fn, args, kwargs, message)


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
        (C.zor_cpu_set_isa, ("\udcff",), {}),  # a str that is no text
        (C.zor_trellis_cpu_kernel_supported, (32,), {}),
    ],
)
def test_unconvertible_arguments_raise_type_error(fn, args, kwargs):
    assert_refused(fn, args, kwargs, error=TypeError)
