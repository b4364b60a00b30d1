"""Property: a valid call of any operation, with one to three of its arguments
spoiled (another device, element type, shape, stride or memory; a Python
tensor subclass; a corrupted block table; a non-finite value; a tiny, huge
or wrongly typed scalar; an odd name), ends in a result, a RuntimeError or
a TypeError. On an error every caller tensor holds the bytes it held and
the active tier is unchanged; on a result every caller tensor but out holds
its bytes.

Run as a script in a fresh process, so that a crash or a hang fails the test
that runs it rather than the whole test run. Argument: the number of
examples (derandomized: the same examples on every run)."""

import math
import sys

import numpy as np
import torch
from hypothesis import given
from hypothesis import strategies as st

from helpers import (
    Wrapped, as_tensor, assert_untouched, layer_call, make_experts, make_layer, moe_args,
    property_settings, random_packed, routing, snapshot,
)
from reference import block_table
from zor import TIERS
from zor import _C_cpu as C

M, K = 64, 128
seeds = st.integers(0, 2**32 - 1)


@st.composite
def valid_calls(draw):
    """(function, keyword arguments) of a valid call of one operation."""
    rng = np.random.default_rng(draw(seeds))
    kind = draw(st.sampled_from(["decompress", "matvec", "matmul", "fht", "layer", "moe", "names"]))
    R = draw(st.integers(1, 4))
    packed = as_tensor(random_packed(rng, M, K, R))
    rows = lambda B: as_tensor(rng.standard_normal((B, K)).astype(np.float32))
    accum = R == 1 or draw(st.booleans())
    if kind == "decompress":
        return C.zor_decompress_trellis_3inst_cpu, dict(trellis_packed=packed, m=M, k=K, allow_r1=R == 1)
    if kind == "matvec":
        out = torch.zeros(M) if accum or draw(st.booleans()) else None
        return C.zor_decode_matvec_trellis_3inst_cpu, dict(
            x=rows(1)[0], trellis_packed=packed, m=M, k=K, wscale=0.5, out=out, accum=accum)
    if kind == "matmul":
        B = draw(st.integers(1, 8))
        out = torch.zeros(B, M) if accum or draw(st.booleans()) else None
        return C.zor_decode_matmul_trellis_3inst_cpu, dict(
            x=rows(B), trellis_packed=packed, m=M, k=K, wscale=0.5, out=out, accum=accum)
    if kind == "fht":
        return C.zor_blockdiag_fht_cpu, dict(x=rows(draw(st.integers(0, 3))),
                                             meta=as_tensor(block_table([(0, 64), (64, 32)])))
    if kind == "layer":
        R2 = draw(st.sampled_from([None, 1, 2, 3, 4]))
        layer = make_layer(rng, max(R, 2), R2, inv=0.5 if R2 else 0.0)
        x = rng.standard_normal((draw(st.sampled_from([1, 3, 9])), layer["n"])).astype(np.float32)
        return layer_call(layer, x)
    if kind == "moe":
        E, T, topk = draw(st.sampled_from([1, 4])), draw(st.sampled_from([0, 1, 5, 12])), draw(st.integers(1, 2))
        ex = make_experts(rng, E)
        x = rng.standard_normal((T, ex["hidden"])).astype(np.float32)
        ids, wts = routing(rng, E, T, topk)
        return C.zor_fused_moe_trellis_3inst_cpu, moe_args(ex, x, ids, wts, draw(st.integers(0, 2)))
    fn, arg = draw(st.sampled_from([(C.zor_cpu_set_isa, "name"), (C.zor_cpu_isa_available, "name"),
                                    (C.zor_cpu_set_decode_variant, "variant")]))
    return fn, {arg: draw(st.sampled_from([*TIERS, "auto", "arith", "lut"]))}


DTYPES = [torch.float16, torch.bfloat16, torch.float64, torch.int16, torch.int32, torch.int64,
          torch.uint8, torch.bool, torch.complex64]
WRONG_TYPES = ["1", [1.0], None, object()]


def aliased(t, other):
    """A tensor of t's type and shape over other's memory, where it fits."""
    if t.device.type != "cpu" or other.device.type != "cpu" or isinstance(other, Wrapped):
        return other
    if t.numel() * t.element_size() > other.untyped_storage().nbytes():
        return other
    return torch.empty(0, dtype=t.dtype).set_(other.untyped_storage(), 0, t.shape)


@st.composite
def spoiled_tensor(draw, t, tensors):
    r = draw(st.integers(0, 15))
    if r == 0:
        return t.to("meta")
    if r == 1:
        return t.to(draw(st.sampled_from(DTYPES)))
    if r == 2:
        return t.reshape(-1)
    if r == 3 and t.dim() >= 1 and t.shape[0] > 0:
        return t[:-1]
    if r == 4 and t.dim() >= 1 and t.device.type == "cpu":
        return torch.cat([t, t[:1]])
    if r == 5 and t.dim() == 2:
        return t.t()
    if r == 6 and t.dim() == 2:
        return t.t().contiguous().t()  # the same values, other strides
    if r == 7 and t.dim() >= 1 and t.shape[0] > 0:
        # A stride-0 view; a huge one only of packed weights, whose sizes are
        # checked before anything would copy it.
        rows = 2**40 if t.dtype == torch.int16 and draw(st.booleans()) else 3 * t.shape[0]
        return t[:1].expand(rows, *t.shape[1:])
    if r == 8:
        return t.unsqueeze(0)
    if r == 9 and t.dim() >= 1:
        return t[:0]
    if r == 10 and t.numel() > 0 and t.device.type == "cpu" and not t.dtype.is_floating_point:
        t = t.clone()
        t.view(-1)[draw(st.integers(0, t.numel() - 1))] = draw(st.sampled_from([-5, 3, 1000, 2**15 - 1, -2**15]))
        return t
    if r == 11 and t.numel() > 0 and t.dtype.is_floating_point and t.device.type == "cpu":
        t = t.clone()
        t.view(-1)[draw(st.integers(0, t.numel() - 1))] = draw(st.sampled_from([math.nan, math.inf, -math.inf]))
        return t
    if r == 12 and t.dtype.is_floating_point and t.device.type == "cpu":
        return t.detach().clone().requires_grad_()
    if r == 13 and t.device.type == "cpu" and not isinstance(t, Wrapped):
        return Wrapped(t)
    if r == 14 and tensors:
        return aliased(t, draw(st.sampled_from(tensors)))
    return draw(st.sampled_from(WRONG_TYPES))


def spoiled(draw, value, tensors):
    if isinstance(value, torch.Tensor):
        return draw(spoiled_tensor(value, tensors))
    if isinstance(value, bool):
        return draw(st.sampled_from([not value, 2, "yes"]))
    if isinstance(value, int):
        return draw(st.sampled_from([0, 1, -1, 3, 16, 48, 96, 2**31, 2**40, 2**63 - 1, -2**63, 2**64]))
    if isinstance(value, float):
        return draw(st.sampled_from([0.0, -0.0, math.nan, math.inf, -math.inf, 1e300, 5e-324]))
    if isinstance(value, str):
        return draw(st.one_of(st.text(max_size=12), st.binary(max_size=12),
                              st.sampled_from(["avx2\0junk", "\udcff", "lut\0"])))
    if value is None:  # an absent out
        return draw(st.sampled_from([torch.zeros(M), torch.zeros(2, M), *tensors]))
    return draw(st.sampled_from(WRONG_TYPES))


@st.composite
def spoiled_calls(draw):
    fn, kwargs = draw(valid_calls())
    for _ in range(draw(st.integers(1, 3))):
        name = draw(st.sampled_from(sorted(kwargs)))
        tensors = [v for k, v in kwargs.items() if isinstance(v, torch.Tensor) and k != name]
        kwargs[name] = spoiled(draw, kwargs[name], tensors)
    return fn, kwargs


outcomes = {}


def check(call):
    fn, kwargs = call
    snap = snapshot(kwargs)
    tier = C.zor_cpu_active_isa()
    try:
        fn(**kwargs)
        outcome = "result"
    except (RuntimeError, TypeError) as e:
        outcome = type(e).__name__
        assert_untouched(snap)
        assert C.zor_cpu_active_isa() == tier
    else:
        assert_untouched(snap, but=kwargs.get("out"))
    finally:
        C.zor_cpu_set_isa("auto")
        C.zor_cpu_set_decode_variant("auto")
    key = (fn.__name__, outcome)
    outcomes[key] = outcomes.get(key, 0) + 1


if __name__ == "__main__":
    torch.set_num_threads(2)
    given(spoiled_calls())(property_settings(int(sys.argv[1]))(check))()
    print(sorted(outcomes.items()))
