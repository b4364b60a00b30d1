"""Fake implementations of the ``zor`` operators: what torch.compile and
torch.export run in place of the kernels while they trace. Each refuses, with
the operator's own message, whatever the shapes and element types already
condemn (the checks of :mod:`zor.checks`, in the operator's order), and
returns an empty result of the right shape.

The dispatcher also runs them, with real tensors, for a call in which any
tensor argument is on the meta device: so each checks the device of every
tensor argument, and a call that mixes devices is refused, naming the
argument, rather than answered with an empty (uninitialised) CPU tensor.

A None in place of a tensor reaches the C++ operator as an undefined tensor,
which its checks refuse (no dimensions, no elements, no device); the fakes
see it as ``checks.UNDEFINED``, which the same checks refuse with the same
messages."""

import functools

import torch

from . import checks


def _register_fake(name):
    """torch.library.register_fake for zor::name, with every None argument
    (all the operators' tensors are required) given as checks.UNDEFINED."""
    def register(fake):
        @functools.wraps(fake)
        def with_undefined(*args, **kwargs):
            undefined = lambda v: checks.UNDEFINED if v is None else v
            return fake(*map(undefined, args), **{k: undefined(v) for k, v in kwargs.items()})

        return torch.library.register_fake(f"zor::{name}")(with_undefined)
    return register


@_register_fake("decompress_trellis_3inst")
def _(trellis_packed, m, k, allow_r1=False):
    checks.check_packed(trellis_packed)
    checks.check_packed_geometry(trellis_packed, m, k, allow_r1)
    return trellis_packed.new_empty((m, k), dtype=torch.float16)


@_register_fake("decode_matvec_trellis_3inst")
def _(x, trellis_packed, m, k, wscale=1.0):
    checks.check_matvec(x, trellis_packed, m, k, accum=False)
    return x.new_empty((m,))


@_register_fake("decode_matvec_trellis_3inst_accum_")
def _(out, x, trellis_packed, m, k, wscale=1.0):
    checks.check_matvec(x, trellis_packed, m, k, accum=True)
    checks.check_out(out, m, "(m,)")


@_register_fake("decode_matmul_trellis_3inst")
def _(x, trellis_packed, m, k, wscale=1.0):
    B = checks.check_matmul(x, trellis_packed, m, k, accum=False)
    return x.new_empty((B, m))


@_register_fake("decode_matmul_trellis_3inst_accum_")
def _(out, x, trellis_packed, m, k, wscale=1.0):
    B = checks.check_matmul(x, trellis_packed, m, k, accum=True)
    checks.check_out(out, B * m, "(B, m)")


@_register_fake("blockdiag_fht")
def _(x, meta):
    checks.check_fht_rows(x)
    checks.check_block_table(meta, "meta")
    return x.new_empty(x.shape)


@_register_fake("fused_linear_trellis_3inst")
def _(x, sv, su, trellis_packed, blocks_n_meta, blocks_m_meta, wscale, in_features, out_features,
      n_pad, m_pad):
    checks.check_linear_x(x)
    checks.check_linear(sv, su, trellis_packed, None, blocks_n_meta, blocks_m_meta, 0.0, in_features,
                        out_features, n_pad, m_pad)
    checks.check_linear_rows(x, n_pad)
    return x.new_empty((x.shape[0], m_pad), dtype=torch.float32)


@_register_fake("fused_linear_trellis_3inst_rvq2")
def _(x, sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta, wscale,
      inv_resid_scale2, in_features, out_features, n_pad, m_pad):
    checks.check_linear_x(x)
    checks.check_linear(sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta,
                        inv_resid_scale2, in_features, out_features, n_pad, m_pad)
    checks.check_linear_rows(x, n_pad)
    return x.new_empty((x.shape[0], m_pad), dtype=torch.float32)


@_register_fake("fused_moe_trellis_3inst")
def _(x, topk_ids, topk_weights, w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed,
      w2_SU, w2_SV, w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
      blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type):
    checks.check_moe_tokens(x, topk_ids, topk_weights, hidden_size)
    checks.check_moe(w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed, w2_SU, w2_SV,
                     w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
                     blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type,
                     tokens=(x, topk_ids, topk_weights))
    return x.new_empty((x.shape[0], hidden_size), dtype=torch.float32)


@_register_fake("unpack_trellis")
def _(trellis_packed, m, k):
    checks.check_packed(trellis_packed)
    checks.check_packed_geometry(trellis_packed, m, k, allow_r1=True)
    return trellis_packed.new_empty((m, k), dtype=torch.int32)


@_register_fake("pack_trellis")
def _(states, R):
    m, k = checks.check_states(states, R)
    return states.new_empty(((m // 16) * (k // 16), 16 * R), dtype=torch.int16)


@_register_fake("search_trellis")
def _(target, R):
    m, k = checks.check_target(target, R)
    return target.new_empty((m, k), dtype=torch.int32)
