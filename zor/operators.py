"""The Python side of the ``zor`` operators: their argument checks and the
text of every refusal they make, and their fake implementations, what
torch.compile and torch.export run in place of the kernels while they trace.

The checks mirror the C++ ones, in the same order and with the same
messages: each fake refuses, with the operator's own message, whatever the
shapes and element types already condemn, and returns an empty result of the
right shape; the layer constructors (:mod:`zor.layers`) run them too, so that
a layer refuses at construction what its operator would refuse at its first
call.

The dispatcher also runs the fakes, with real tensors, for a call in which any
tensor argument is on the meta device: so each checks the device of every
tensor argument, and a call that mixes devices is refused, naming the
argument, rather than answered with an empty (uninitialised) CPU tensor.

A None in place of a tensor reaches the C++ operator as an undefined tensor,
which its checks refuse (no dimensions, no elements, no device); the fakes
see it as ``UNDEFINED``, which the same checks refuse with the same
messages.

``kernel_supported(m, k)`` answers whether the kernels take an m x k weight
without raising; ``MOE_ACTIVATIONS`` names the gated activations of the
mixture-of-experts block by their codes."""

import functools

import torch

from . import _C_cpu  # noqa: F401  (defines the operators the fakes register with)
from .guard import require, sizes, stream_double

# The mixture-of-experts block's gated activations, by the code its operator
# takes as activation_type.
MOE_ACTIVATIONS = {0: "silu", 1: "gelu-tanh", 2: "relu^2"}


def _choices(table):
    named = [f"{code} ({name})" for code, name in table.items()]
    return ", ".join(named[:-1]) + " or " + named[-1]


# The operators' messages, as the C++ checks give them. Templates take their
# values with str.format, in the order they appear.
GEOMETRY = "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got ({}, {})"
BITS = "trellis CPU kernel supports R (bits/weight) {}-4, got {}"
MOE_BITS = "trellis CPU MoE supports R (bits/weight) 2-4, got {}"
ACTIVATION = (f"activation must be {_choices(MOE_ACTIVATIONS)}; "
              "the *_no_mul variants have no gated fused path")
BLOCK_TABLE = "{} must be CPU int32 (nblocks, 4) {{offset, bs, log_bs, pad}}"
KERNEL_BATCH = "fused CPU GEMM handles B <= 8 (got {}); larger batches take the dense-transient path"
PLAIN = "{} must be a plain CPU tensor"
REAL = "{} must be a real tensor, not complex"
INT16 = "{} must be int16"
# products and decompression
PACKED_CPU = "trellis_packed must be a CPU tensor"
PACKED_INT16 = INT16.format("trellis_packed")
PACKED_2D = "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]"
COLUMNS = "trellis_packed columns must be a multiple of 16"
TILES = "trellis_packed rows {} != (m/16)*(k/16)"
X_FP32 = "x must be a CPU fp32 tensor"
X_K = "x must have k elements, got {}"
X_BK = "x must be (B, k)"
OUT = "out must be a contiguous CPU {} fp32 tensor"
# the Hadamard transform
X_ROWS = "x must be (rows, n)"
# the fused linear layer
X_LAYER = "x must be a CPU (B, in) tensor"
UNPADDED = "trellis layers are unpadded; got n_pad {} != in {} or m_pad {} != out {}"
SV_SU = "sv/su size mismatch"
STAGE2 = ("trellis RVQ stage 2 is half-configured: packed2 is {} but inv_resid_scale2 = {}. "
          "Refusing rather than silently decoding stage 1 only.")
X_WIDTH = "x of width {} does not broadcast against sv of {} elements"
# the mixture-of-experts block
X_MOE_CPU = "x must be a CPU tensor"
X_MOE = "x must be (tokens, hidden)"
ROUTING = "topk_ids and topk_weights must both be (tokens, top_k)"
ROUTING_ROWS = "routing rows must match tokens"
GATED = "this entry is gated-only: w13_out must be 2*intermediate, got {} vs {}"
EXPERTS = "per-expert tensors disagree on the number of experts"
SV_SHARED = "SV is shared across experts and sized by the shard's INPUT dim"
MOE_3D = "packed MoE weights must be (E, tiles, 16*R)"
EXPERT_TILES = "{} must be (E, {}, 16*R) = ({}, {}, {}), got {}"
EXPERT_VECTOR = "{} must be (E, {}) = ({}, {}), got {}"
IDS_INTEGER = "topk_ids must be an integer tensor"
# packing and the search
STATES = "states must be a CPU int32 (m, k) tensor"
TARGET = "target must be a CPU fp32 (m, k) tensor"


class Undefined:
    """What None in place of a tensor is to the C++ operators (an undefined
    tensor): no dimensions, no elements, no element type, and no device,
    which ATen refuses to give."""

    shape = torch.Size(())
    dtype = None

    def dim(self):
        return 0

    def numel(self):
        return 0

    @property
    def device(self):
        raise RuntimeError("tensor does not have a device")


UNDEFINED = Undefined()


def is_cpu(t):
    return t.device.type == "cpu"


def require_plain(t, name):
    """A strided CPU tensor. Another device's tensor among the arguments
    sends the whole call to the fake implementations (a meta one, say), so
    they check every tensor argument, as the operators do."""
    require(is_cpu(t) and t.layout == torch.strided, PLAIN.format(name))


def require_real(t, name):
    require(not t.is_complex(), REAL.format(name))


# A packed weight holds one row per 16 x 16 tile of the weight: the tile's
# 256 weights at R bits each, as 16*R int16 words.

def packed_tiles(m, k):
    """The tiles of an m x k weight: its packed tensor's rows."""
    return (m // 16) * (k // 16)


def packed_shape(m, k, R):
    """The packed tensor's shape for an m x k weight at R bits per weight."""
    return (packed_tiles(m, k), 16 * R)


def packed_bits(shape):
    """The bits per weight a packed tensor's shape stands for (its last size)."""
    return shape[-1] // 16


def kernel_supported(m, k):
    return m > 0 and k > 0 and m % 32 == 0 and k % 64 == 0


def require_geometry(m, k):
    require(kernel_supported(m, k), lambda: GEOMETRY.format(int(m), int(k)))


def require_bits(R, lowest):
    """A bit width of lowest to 4: 2 for a first stage, 1 where a residual
    stage or a bare trellis code may take one bit."""
    require(lowest <= R <= 4, lambda: BITS.format(lowest, int(R)))


def require_stage_bits(bits, bits2):
    """A first stage of 2 to 4 bits and an optional residual stage of 1 to 4."""
    require_bits(bits, 2)
    if bits2 is not None:
        require_bits(bits2, 1)


def require_activation(activation_type):
    require(activation_type in MOE_ACTIVATIONS, ACTIVATION)


def check_packed(packed):
    require(is_cpu(packed), PACKED_CPU)
    require(packed.dtype == torch.int16, PACKED_INT16)


def bits_from_packed(packed, allow_r1):
    require(packed.dim() == 2, PACKED_2D)
    R = packed_bits(packed.shape)
    require_bits(R, 1 if allow_r1 else 2)
    require(packed.shape[1] == 16 * R, COLUMNS)
    return R


def check_packed_geometry(packed, m, k, allow_r1):
    """Bit width, geometry and tile count of a packed tensor; returns R."""
    R = bits_from_packed(packed, allow_r1)
    require_geometry(m, k)
    require(packed.shape[0] == packed_tiles(m, k), lambda: TILES.format(int(packed.shape[0])))
    return R


def check_block_table(meta, name):
    require(
        is_cpu(meta) and meta.dtype == torch.int32 and meta.dim() == 2 and meta.shape[1] == 4,
        BLOCK_TABLE.format(name),
    )


def check_fp32_x(x):
    require(is_cpu(x) and x.dtype == torch.float32, X_FP32)


def check_matvec(x, trellis_packed, m, k, accum):
    check_fp32_x(x)
    require(x.numel() == k, lambda: X_K.format(int(x.numel())))
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m, k, allow_r1=accum)


def check_matmul(x, trellis_packed, m, k, accum):
    """The checks of the small-batch product; returns its number of rows."""
    check_fp32_x(x)
    require(x.dim() == 2 and x.shape[1] == k, X_BK)
    B = x.shape[0]
    require(B >= 1, lambda: KERNEL_BATCH.format(int(B)))
    require(B <= 8, lambda: KERNEL_BATCH.format(int(B)))
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m, k, allow_r1=accum)
    return B


def check_out(out, numel, shape_text):
    require(
        out.is_contiguous() and out.numel() == numel and out.dtype == torch.float32 and is_cpu(out),
        lambda: OUT.format(shape_text),
    )


def check_fht_rows(x):
    check_fp32_x(x)
    require(x.dim() == 2, X_ROWS)


def check_linear_x(x):
    require(is_cpu(x) and x.dim() == 2, X_LAYER)


def check_linear(sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta,
                 inv_resid_scale2, in_features, out_features, n_pad, m_pad):
    """The fused linear layer's checks of everything but the activations."""
    require(
        n_pad == in_features and m_pad == out_features,
        lambda: UNPADDED.format(n_pad, in_features, m_pad, out_features),
    )
    require(sv.numel() == n_pad and su.numel() == m_pad, SV_SU)
    has_s2 = trellis_packed2 is not None and trellis_packed2.numel() > 0
    require(
        not (inv_resid_scale2 == 0.0) if has_s2 else inv_resid_scale2 == 0.0,
        lambda: STAGE2.format("present" if has_s2 else "absent", stream_double(inv_resid_scale2)),
    )
    require_plain(sv, "sv")
    require_plain(su, "su")
    if has_s2:
        require_plain(trellis_packed2, "trellis_packed2")
    require_real(sv, "sv")
    require_real(su, "su")
    check_block_table(blocks_n_meta, "blocks_n_meta")
    check_block_table(blocks_m_meta, "blocks_m_meta")
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m_pad, n_pad, allow_r1=False)
    if has_s2:
        check_packed(trellis_packed2)
        check_packed_geometry(trellis_packed2, m_pad, n_pad, allow_r1=True)


def check_linear_rows(x, n_pad):
    """The activations' checks the fused linear layer makes after the others."""
    # The layer scales x by sv with broadcasting: width n_pad, or 1.
    require(x.shape[1] == n_pad or x.shape[1] == 1,
            lambda: X_WIDTH.format(int(x.shape[1]), n_pad))
    # An empty batch reaches the small-batch kernel, which refuses it.
    require(x.shape[0] != 0, KERNEL_BATCH.format(0))


def moe_bits(packed):
    """The bit width of packed experts (E, tiles, 16*R)."""
    require(packed.dim() == 3, MOE_3D)
    R = packed_bits(packed.shape)
    require(2 <= R <= 4 and packed.shape[2] == 16 * R,
            lambda: MOE_BITS.format(stream_double(int(packed.shape[2]) / 16)))
    return R


def leading_size(t):
    return t.shape[0] if t.dim() > 0 else -1


def check_moe_tokens(x, topk_ids, topk_weights, hidden_size):
    """The fused MoE block's checks of the tokens and routing, made first."""
    require(is_cpu(x), X_MOE_CPU)
    require(x.dim() == 2 and x.shape[1] == hidden_size, X_MOE)
    require(topk_ids.dim() == 2 and topk_weights.shape == topk_ids.shape, ROUTING)
    require(topk_ids.shape[0] == x.shape[0], ROUTING_ROWS)


def check_moe(w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed, w2_SU, w2_SV,
              w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
              blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type, tokens=None):
    """The fused MoE block's checks after those of check_moe_tokens; tokens
    is (x, topk_ids, topk_weights) for a call, None for the experts alone."""
    hidden, inter, w13_out = hidden_size, intermediate_size, w13_out_features
    require(w13_out % 2 == 0 and w13_out // 2 == inter,
            lambda: GATED.format(w13_out, inter))
    require_activation(activation_type)
    E = leading_size(w13_trellis_packed)
    require(
        leading_size(w2_trellis_packed) == E and leading_size(w13_SU) == E and leading_size(w2_SU) == E
        and w13_Wscale.numel() == E and w2_Wscale.numel() == E,
        EXPERTS,
    )
    require(w13_SV.numel() == hidden and w2_SV.numel() == inter, SV_SHARED)
    moe_bits(w13_trellis_packed)
    moe_bits(w2_trellis_packed)
    # (tensor, name, converted to fp32)
    operands = [(w13_trellis_packed, "w13_trellis_packed", False), (w13_SU, "w13_SU", True),
                (w13_SV, "w13_SV", True), (w13_Wscale, "w13_Wscale", True),
                (w2_trellis_packed, "w2_trellis_packed", False), (w2_SU, "w2_SU", True),
                (w2_SV, "w2_SV", True), (w2_Wscale, "w2_Wscale", True)]
    if tokens is not None:
        x, topk_ids, topk_weights = tokens
        operands = [(x, "x", True), (topk_ids, "topk_ids", False), (topk_weights, "topk_weights", True),
                    *operands]
    for t, name, _ in operands:
        require_plain(t, name)
    if tokens is not None:
        ids = tokens[1].dtype
        require(not (ids.is_floating_point or ids.is_complex or ids == torch.bool),
                IDS_INTEGER)
    require(w13_trellis_packed.dtype == torch.int16, INT16.format("w13_trellis_packed"))
    require(w2_trellis_packed.dtype == torch.int16, INT16.format("w2_trellis_packed"))
    for t, name, to_fp32 in operands:
        if to_fp32:
            require_real(t, name)
    for packed, m, k, name, geometry in (
        (w13_trellis_packed, w13_out, hidden, "w13_trellis_packed", "(w13_out/16)*(hidden/16)"),
        (w2_trellis_packed, hidden, inter, "w2_trellis_packed", "(hidden/16)*(inter/16)"),
    ):
        tiles = packed_tiles(m, k)
        require(packed.shape[1] == tiles,
                lambda: EXPERT_TILES.format(name, geometry, int(packed.shape[0]), tiles, int(packed.shape[2]),
                                            sizes(packed)))
    for su, width, name, width_name in ((w13_SU, w13_out, "w13_SU", "w13_out"), (w2_SU, hidden, "w2_SU", "hidden")):
        require(su.dim() == 2 and su.shape[1] == width,
                lambda: EXPERT_VECTOR.format(name, width_name, int(E), width, sizes(su)))
    for meta, name in ((blocks_n_w13_meta, "blocks_n_w13_meta"), (blocks_m_w13_meta, "blocks_m_w13_meta"),
                       (blocks_n_w2_meta, "blocks_n_w2_meta"), (blocks_m_w2_meta, "blocks_m_w2_meta")):
        check_block_table(meta, name)


def check_weight_matrix(t, dtype, message, R):
    """A CPU (m, k) matrix of dtype whose geometry the kernels take, and a
    bit width of 1 to 4 (the checks of packing and of the search); returns
    (m, k)."""
    require(is_cpu(t) and t.dtype == dtype and t.dim() == 2, message)
    require_bits(R, 1)
    m, k = t.shape
    require_geometry(m, k)
    return m, k


def check_states(states, R):
    return check_weight_matrix(states, torch.int32, STATES, R)


def check_target(target, R):
    return check_weight_matrix(target, torch.float32, TARGET, R)


# ------------------------------------------------- fake implementations ----

def _register_fake(name):
    """torch.library.register_fake for zor::name, with every None argument
    (all the operators' tensors are required) given as UNDEFINED."""
    def register(fake):
        @functools.wraps(fake)
        def with_undefined(*args, **kwargs):
            undefined = lambda v: UNDEFINED if v is None else v
            return fake(*map(undefined, args), **{k: undefined(v) for k, v in kwargs.items()})

        return torch.library.register_fake(f"zor::{name}")(with_undefined)
    return register


@_register_fake("decompress_trellis_3inst")
def _(trellis_packed, m, k, allow_r1=False):
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m, k, allow_r1)
    return trellis_packed.new_empty((m, k), dtype=torch.float16)


@_register_fake("decode_matvec_trellis_3inst")
def _(x, trellis_packed, m, k, wscale=1.0):
    check_matvec(x, trellis_packed, m, k, accum=False)
    return x.new_empty((m,))


@_register_fake("decode_matvec_trellis_3inst_accum_")
def _(out, x, trellis_packed, m, k, wscale=1.0):
    check_matvec(x, trellis_packed, m, k, accum=True)
    check_out(out, m, "(m,)")


@_register_fake("decode_matmul_trellis_3inst")
def _(x, trellis_packed, m, k, wscale=1.0):
    B = check_matmul(x, trellis_packed, m, k, accum=False)
    return x.new_empty((B, m))


@_register_fake("decode_matmul_trellis_3inst_accum_")
def _(out, x, trellis_packed, m, k, wscale=1.0):
    B = check_matmul(x, trellis_packed, m, k, accum=True)
    check_out(out, B * m, "(B, m)")


@_register_fake("blockdiag_fht")
def _(x, meta):
    check_fht_rows(x)
    check_block_table(meta, "meta")
    return x.new_empty(x.shape)


@_register_fake("fused_linear_trellis_3inst")
def _(x, sv, su, trellis_packed, blocks_n_meta, blocks_m_meta, wscale, in_features, out_features,
      n_pad, m_pad):
    check_linear_x(x)
    check_linear(sv, su, trellis_packed, None, blocks_n_meta, blocks_m_meta, 0.0, in_features,
                        out_features, n_pad, m_pad)
    check_linear_rows(x, n_pad)
    return x.new_empty((x.shape[0], m_pad), dtype=torch.float32)


@_register_fake("fused_linear_trellis_3inst_rvq2")
def _(x, sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta, wscale,
      inv_resid_scale2, in_features, out_features, n_pad, m_pad):
    check_linear_x(x)
    check_linear(sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta,
                        inv_resid_scale2, in_features, out_features, n_pad, m_pad)
    check_linear_rows(x, n_pad)
    return x.new_empty((x.shape[0], m_pad), dtype=torch.float32)


@_register_fake("fused_moe_trellis_3inst")
def _(x, topk_ids, topk_weights, w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed,
      w2_SU, w2_SV, w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
      blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type):
    check_moe_tokens(x, topk_ids, topk_weights, hidden_size)
    check_moe(w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed, w2_SU, w2_SV,
                     w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
                     blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type,
                     tokens=(x, topk_ids, topk_weights))
    return x.new_empty((x.shape[0], hidden_size), dtype=torch.float32)


@_register_fake("unpack_trellis")
def _(trellis_packed, m, k):
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m, k, allow_r1=True)
    return trellis_packed.new_empty((m, k), dtype=torch.int32)


@_register_fake("pack_trellis")
def _(states, R):
    m, k = check_states(states, R)
    return states.new_empty(packed_shape(m, k, R), dtype=torch.int16)


@_register_fake("search_trellis")
def _(target, R):
    m, k = check_target(target, R)
    return target.new_empty((m, k), dtype=torch.int32)
