"""Fake implementations of the ``zor`` operators: what torch.compile and
torch.export run in place of the kernels while they trace. Each refuses, with
the operator's own message, whatever the shapes and element types already
condemn, and returns an empty result of the right shape. Sizes may be
symbolic (batch rows and token counts; every size, under opcheck), so a
message that quotes sizes is built only once its check has failed.

The checks of the layer constructors of :mod:`zor.nn` are the ones here, so a
module refuses at construction what its operator would refuse at its first
call."""

import torch

GEOMETRY = "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got ({}, {})"
BLOCK_TABLE = "{} must be CPU int32 (nblocks, 4) {{offset, bs, log_bs, pad}}"
KERNEL_BATCH = "fused CPU GEMM handles B <= 8 (got {}); larger batches take the dense-transient path"


def require(cond, message):
    """Raises RuntimeError(message) unless cond. cond may be symbolic (the
    tracer then records it as an assumption checked at run time); message is
    a string, or a function giving one, built only on failure, for texts
    that quote sizes."""
    torch._check(cond, message if callable(message) else lambda: message)


def sizes(t):
    """A tensor's sizes as the operators' messages print them."""
    return [int(d) for d in t.shape]


def stream_double(v):
    """A double as the operators' messages print it (six significant digits)."""
    return f"{v:g}"


def is_cpu(t):
    return t.device.type == "cpu"


def check_packed(packed):
    require(is_cpu(packed), "trellis_packed must be a CPU tensor")
    require(packed.dtype == torch.int16, "trellis_packed must be int16")


def bits_from_packed(packed, allow_r1):
    require(packed.dim() == 2, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]")
    R = packed.shape[1] // 16
    lo = 1 if allow_r1 else 2
    require(lo <= R <= 4, lambda: f"trellis CPU kernel supports R (bits/weight) {lo}-4, got {int(R)}")
    require(packed.shape[1] == 16 * R, "trellis_packed columns must be a multiple of 16")
    return R


def kernel_supported(m, k):
    return m > 0 and k > 0 and m % 32 == 0 and k % 64 == 0


def check_packed_geometry(packed, m, k, allow_r1):
    """Bit width, geometry and tile count of a packed tensor; returns R."""
    R = bits_from_packed(packed, allow_r1)
    require(kernel_supported(m, k), lambda: GEOMETRY.format(m, k))
    require(packed.shape[0] == (m // 16) * (k // 16), lambda: f"trellis_packed rows {int(packed.shape[0])} != (m/16)*(k/16)")
    return R


def check_block_table(meta, name):
    require(
        is_cpu(meta) and meta.dtype == torch.int32 and meta.dim() == 2 and meta.shape[1] == 4,
        BLOCK_TABLE.format(name),
    )


def check_fp32_x(x):
    require(is_cpu(x) and x.dtype == torch.float32, "x must be a CPU fp32 tensor")


def check_matvec(x, trellis_packed, m, k, accum):
    check_fp32_x(x)
    require(x.numel() == k, lambda: f"x must have k elements, got {int(x.numel())}")
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m, k, allow_r1=accum)


def check_matmul(x, trellis_packed, m, k, accum):
    check_fp32_x(x)
    require(x.dim() == 2 and x.shape[1] == k, "x must be (B, k)")
    B = x.shape[0]
    require(B >= 1, lambda: KERNEL_BATCH.format(int(B)))
    require(B <= 8, lambda: KERNEL_BATCH.format(int(B)))
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m, k, allow_r1=accum)
    return B


def check_out(out, numel, shape_text):
    require(
        out.is_contiguous() and out.numel() == numel and out.dtype == torch.float32 and is_cpu(out),
        lambda: f"out must be a contiguous CPU {shape_text} fp32 tensor",
    )


def check_linear(sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta,
                 inv_resid_scale2, in_features, out_features, n_pad, m_pad):
    """The fused linear layer's checks of everything but the activations."""
    require(
        n_pad == in_features and m_pad == out_features,
        lambda: f"trellis layers are unpadded; got n_pad {n_pad} != in {in_features} or m_pad {m_pad} != out {out_features}",
    )
    require(sv.numel() == n_pad and su.numel() == m_pad, "sv/su size mismatch")
    has_s2 = trellis_packed2 is not None and trellis_packed2.numel() > 0
    require(
        not (inv_resid_scale2 == 0.0) if has_s2 else inv_resid_scale2 == 0.0,
        lambda: f"trellis RVQ stage 2 is half-configured: packed2 is {'present' if has_s2 else 'absent'} "
        f"but inv_resid_scale2 = {stream_double(inv_resid_scale2)}. "
        "Refusing rather than silently decoding stage 1 only.",
    )
    check_block_table(blocks_n_meta, "blocks_n_meta")
    check_block_table(blocks_m_meta, "blocks_m_meta")
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m_pad, n_pad, allow_r1=False)
    if has_s2:
        check_packed(trellis_packed2)
        check_packed_geometry(trellis_packed2, m_pad, n_pad, allow_r1=True)


def check_linear_x(x):
    require(is_cpu(x) and x.dim() == 2, "x must be a CPU (B, in) tensor")


def linear_result(x, n_pad, m_pad):
    B = x.shape[0]
    # The layer scales x by sv with broadcasting: width n_pad, or 1.
    require(x.shape[1] == n_pad or x.shape[1] == 1,
            lambda: f"x of width {int(x.shape[1])} does not broadcast against sv of {n_pad} elements")
    # An empty batch reaches the small-batch kernel, which refuses it.
    require(B != 0, KERNEL_BATCH.format(0))
    return x.new_empty((B, m_pad), dtype=torch.float32)


def moe_bits(packed):
    require(packed.dim() == 3, "packed MoE weights must be (E, tiles, 16*R)")
    R = packed.shape[2] // 16
    require(2 <= R <= 4 and packed.shape[2] == 16 * R,
            lambda: f"trellis CPU MoE supports R (bits/weight) 2-4, got {stream_double(int(packed.shape[2]) / 16)}")
    return R


def leading_size(t):
    return t.shape[0] if t.dim() > 0 else -1


def check_moe(w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed, w2_SU, w2_SV,
              w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
              blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type):
    """The fused MoE block's checks of everything but the tokens and routing."""
    hidden, inter, w13_out = hidden_size, intermediate_size, w13_out_features
    require(w13_out % 2 == 0 and w13_out // 2 == inter,
            lambda: f"this entry is gated-only: w13_out must be 2*intermediate, got {w13_out} vs {inter}")
    require(activation_type in (0, 1, 2),
            "activation must be 0 (silu), 1 (gelu-tanh) or 2 (relu^2); the *_no_mul variants "
            "have no gated fused path")
    E = leading_size(w13_trellis_packed)
    require(
        leading_size(w2_trellis_packed) == E and leading_size(w13_SU) == E and leading_size(w2_SU) == E
        and w13_Wscale.numel() == E and w2_Wscale.numel() == E,
        "per-expert tensors disagree on the number of experts",
    )
    require(w13_SV.numel() == hidden and w2_SV.numel() == inter,
            "SV is shared across experts and sized by the shard's INPUT dim")
    moe_bits(w13_trellis_packed)
    moe_bits(w2_trellis_packed)
    for packed, m, k, name, geometry in (
        (w13_trellis_packed, w13_out, hidden, "w13_trellis_packed", "(w13_out/16)*(hidden/16)"),
        (w2_trellis_packed, hidden, inter, "w2_trellis_packed", "(hidden/16)*(inter/16)"),
    ):
        tiles = (m // 16) * (k // 16)
        require(packed.shape[1] == tiles,
                lambda: f"{name} must be (E, {geometry}, 16*R) = ({int(packed.shape[0])}, {tiles}, {int(packed.shape[2])}), "
                f"got {sizes(packed)}")
    for su, width, name, width_name in ((w13_SU, w13_out, "w13_SU", "w13_out"), (w2_SU, hidden, "w2_SU", "hidden")):
        require(su.dim() == 2 and su.shape[1] == width,
                lambda: f"{name} must be (E, {width_name}) = ({int(E)}, {width}), got {sizes(su)}")
    for meta, name in ((blocks_n_w13_meta, "blocks_n_w13_meta"), (blocks_m_w13_meta, "blocks_m_w13_meta"),
                       (blocks_n_w2_meta, "blocks_n_w2_meta"), (blocks_m_w2_meta, "blocks_m_w2_meta")):
        check_block_table(meta, name)


def moe_result(x, topk_ids, topk_weights, hidden_size):
    require(is_cpu(x), "x must be a CPU tensor")
    require(x.dim() == 2 and x.shape[1] == hidden_size, "x must be (tokens, hidden)")
    require(topk_ids.dim() == 2 and topk_weights.shape == topk_ids.shape,
            "topk_ids and topk_weights must both be (tokens, top_k)")
    require(topk_ids.shape[0] == x.shape[0], "routing rows must match tokens")
    return x.new_empty((x.shape[0], hidden_size), dtype=torch.float32)


# ------------------------------------------------------------ registrations ----

@torch.library.register_fake("zor::decompress_trellis_3inst")
def _(trellis_packed, m, k, allow_r1=False):
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m, k, allow_r1)
    return trellis_packed.new_empty((m, k), dtype=torch.float16)


@torch.library.register_fake("zor::decode_matvec_trellis_3inst")
def _(x, trellis_packed, m, k, wscale=1.0):
    check_matvec(x, trellis_packed, m, k, accum=False)
    return x.new_empty((m,))


@torch.library.register_fake("zor::decode_matvec_trellis_3inst_accum_")
def _(out, x, trellis_packed, m, k, wscale=1.0):
    check_matvec(x, trellis_packed, m, k, accum=True)
    check_out(out, m, "(m,)")


@torch.library.register_fake("zor::decode_matmul_trellis_3inst")
def _(x, trellis_packed, m, k, wscale=1.0):
    B = check_matmul(x, trellis_packed, m, k, accum=False)
    return x.new_empty((B, m))


@torch.library.register_fake("zor::decode_matmul_trellis_3inst_accum_")
def _(out, x, trellis_packed, m, k, wscale=1.0):
    B = check_matmul(x, trellis_packed, m, k, accum=True)
    check_out(out, B * m, "(B, m)")


@torch.library.register_fake("zor::blockdiag_fht")
def _(x, meta):
    check_fp32_x(x)
    require(x.dim() == 2, "x must be (rows, n)")
    check_block_table(meta, "meta")
    return x.new_empty(x.shape)


@torch.library.register_fake("zor::fused_linear_trellis_3inst")
def _(x, sv, su, trellis_packed, blocks_n_meta, blocks_m_meta, wscale, in_features, out_features,
      n_pad, m_pad):
    check_linear_x(x)
    check_linear(sv, su, trellis_packed, None, blocks_n_meta, blocks_m_meta, 0.0, in_features,
                 out_features, n_pad, m_pad)
    return linear_result(x, n_pad, m_pad)


@torch.library.register_fake("zor::fused_linear_trellis_3inst_rvq2")
def _(x, sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta, wscale,
      inv_resid_scale2, in_features, out_features, n_pad, m_pad):
    check_linear_x(x)
    check_linear(sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta,
                 inv_resid_scale2, in_features, out_features, n_pad, m_pad)
    return linear_result(x, n_pad, m_pad)


@torch.library.register_fake("zor::fused_moe_trellis_3inst")
def _(x, topk_ids, topk_weights, w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed,
      w2_SU, w2_SV, w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
      blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type):
    result = moe_result(x, topk_ids, topk_weights, hidden_size)
    check_moe(w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed, w2_SU, w2_SV,
              w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
              blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type)
    return result


@torch.library.register_fake("zor::unpack_trellis")
def _(trellis_packed, m, k):
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m, k, allow_r1=True)
    return trellis_packed.new_empty((m, k), dtype=torch.int32)


def check_weight_matrix(t, dtype, message, R):
    """A CPU (m, k) matrix of dtype whose geometry the kernels take, and a
    bit width of 1 to 4 (the checks of packing and of the search); returns
    (m, k)."""
    require(is_cpu(t) and t.dtype == dtype and t.dim() == 2, message)
    require(1 <= R <= 4, lambda: f"trellis CPU kernel supports R (bits/weight) 1-4, got {int(R)}")
    m, k = t.shape
    require(kernel_supported(m, k), lambda: GEOMETRY.format(int(m), int(k)))
    return m, k


@torch.library.register_fake("zor::pack_trellis")
def _(states, R):
    m, k = check_weight_matrix(states, torch.int32, "states must be a CPU int32 (m, k) tensor", R)
    return states.new_empty(((m // 16) * (k // 16), 16 * R), dtype=torch.int16)


@torch.library.register_fake("zor::search_trellis")
def _(target, R):
    m, k = check_weight_matrix(target, torch.float32, "target must be a CPU fp32 (m, k) tensor", R)
    return target.new_empty((m, k), dtype=torch.int32)
