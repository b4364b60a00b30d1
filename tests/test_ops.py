"""The operators of torch.ops.zor: registration checks (torch.library.opcheck)
over one table of every operator, their results against the module functions
they stand for, their fake implementations' refusals against the kernels',
and what they do with inputs that require grad."""

import contextlib
import itertools
import threading

import numpy as np
import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

from helpers import PACKED_CPU, STATES, TARGET, as_tensor, assert_refused, bits, forced_tier, random_packed, torch_threads
from reference import block_table
from zor import _C_cpu as C

OPS = torch.ops.zor
M, N = 64, 128
BLOCKS_N, BLOCKS_M = [(0, 64), (64, 32)], [(0, 32), (32, 32)]
HIDDEN, INTER, E = 128, 64, 4


def packed(rng, R, m=M, n=N):
    return as_tensor(random_packed(rng, m, n, R))


def acts(rng, *shape, grad=False):
    return torch.from_numpy(rng.standard_normal(shape).astype(np.float32)).requires_grad_(grad)


def vector(rng, n):
    return torch.from_numpy(rng.uniform(0.5, 1.5, n).astype(np.float32))


def table(blocks):
    return as_tensor(block_table(blocks))


def linear_args(rng, B, grad=False):
    return [acts(rng, B, N, grad=grad), vector(rng, N), vector(rng, M), packed(rng, 3), table(BLOCKS_N), table(BLOCKS_M)]


def rvq2_args(rng, B, grad=False):
    x, sv, su, p, meta_n, meta_m = linear_args(rng, B, grad)
    return [x, sv, su, p, packed(rng, 1), meta_n, meta_m]


def moe_args(rng, T, grad=False):
    ids = torch.from_numpy(rng.integers(-1, E, size=(T, 2)))  # -1: a slot no expert takes
    return [
        acts(rng, T, HIDDEN, grad=grad), ids, acts(rng, T, 2).abs(),
        torch.stack([packed(rng, 2, 2 * INTER, HIDDEN) for _ in range(E)]),
        torch.stack([vector(rng, 2 * INTER) for _ in range(E)]), vector(rng, HIDDEN), vector(rng, E) * 0.05,
        torch.stack([packed(rng, 3, HIDDEN, INTER) for _ in range(E)]),
        torch.stack([vector(rng, HIDDEN) for _ in range(E)]), vector(rng, INTER), vector(rng, E) * 0.1,
        HIDDEN, INTER, 2 * INTER,
        table([(0, 128)]), table([(0, 64), (64, 64)]), table([(0, 64)]), table([(32, 32)]), 0,
    ]


# name, then arguments made from an rng; floating activations require grad
# (the registration check needs one such input; opcheck runs under no_grad).
SAMPLES = [
    ("decompress_trellis_3inst", lambda rng: [packed(rng, 3), M, N]),
    ("decompress_trellis_3inst", lambda rng: [packed(rng, 1), M, N, True]),
    ("decode_matvec_trellis_3inst", lambda rng: [acts(rng, N, grad=True), packed(rng, 2), M, N, 0.5]),
    ("decode_matvec_trellis_3inst_accum_", lambda rng: [acts(rng, M), acts(rng, 1, N, grad=True), packed(rng, 1), M, N, -0.25]),
    ("decode_matmul_trellis_3inst", lambda rng: [acts(rng, 5, N, grad=True), packed(rng, 4), M, N]),
    ("decode_matmul_trellis_3inst_accum_", lambda rng: [acts(rng, 8, M), acts(rng, 8, N, grad=True), packed(rng, 2), M, N, 2.0]),
    ("blockdiag_fht", lambda rng: [acts(rng, 3, N, grad=True), table(BLOCKS_N)]),
    ("fused_linear_trellis_3inst", lambda rng: linear_args(rng, 1, grad=True) + [0.37, N, M, N, M]),
    ("fused_linear_trellis_3inst", lambda rng: linear_args(rng, 6, grad=True) + [0.37, N, M, N, M]),
    ("fused_linear_trellis_3inst", lambda rng: linear_args(rng, 12, grad=True) + [0.37, N, M, N, M]),
    ("fused_linear_trellis_3inst_rvq2", lambda rng: rvq2_args(rng, 3, grad=True) + [0.37, 0.5, N, M, N, M]),
    ("fused_moe_trellis_3inst", lambda rng: moe_args(rng, 5, grad=True)),
    ("fused_moe_trellis_3inst", lambda rng: moe_args(rng, 24, grad=True)),
    ("unpack_trellis", lambda rng: [packed(rng, 3), M, N]),
    ("pack_trellis", lambda rng: [OPS.unpack_trellis(packed(rng, 2), M, N), 2]),
    ("search_trellis", lambda rng: [acts(rng, M, N, grad=True), 3]),
]

MODULE_FUNCTION = {
    "decompress_trellis_3inst": C.zor_decompress_trellis_3inst_cpu,
    "decode_matvec_trellis_3inst": C.zor_decode_matvec_trellis_3inst_cpu,
    "decode_matmul_trellis_3inst": C.zor_decode_matmul_trellis_3inst_cpu,
    "blockdiag_fht": C.zor_blockdiag_fht_cpu,
    "fused_linear_trellis_3inst": C.zor_fused_linear_trellis_3inst_cpu,
    "fused_linear_trellis_3inst_rvq2": C.zor_fused_linear_trellis_3inst_rvq2_cpu,
    "fused_moe_trellis_3inst": C.zor_fused_moe_trellis_3inst_cpu,
}


def sample(name, index=0):
    return [make for n, make in SAMPLES if n == name][index]


def sample_params():
    return [pytest.param(name, make, id=f"{name}-{i}") for i, (name, make) in enumerate(SAMPLES)]


def test_the_table_holds_every_operator():
    registered = {n.split("::")[1] for n in torch._C._dispatch_get_all_op_names() if n.startswith("zor::")}
    assert registered == {name for name, _ in SAMPLES}


@pytest.mark.parametrize("name, make", sample_params())
def test_opcheck(rng, name, make):
    with torch.no_grad():
        torch.library.opcheck(getattr(OPS, name).default, tuple(make(rng)))


def detached(args):
    return [a.detach().clone() if isinstance(a, torch.Tensor) else a for a in args]


@pytest.mark.parametrize("name, make", [p for p in sample_params() if p.values[0] in MODULE_FUNCTION])
def test_functional_operators_give_the_module_functions_bits(rng, name, make):
    args = detached(make(rng))
    expected = MODULE_FUNCTION[name](*args)
    assert np.array_equal(bits(getattr(OPS, name)(*args)), bits(expected))


@pytest.mark.parametrize("mode", [contextlib.nullcontext, torch.no_grad, torch.inference_mode])
@pytest.mark.parametrize("product", ["matvec", "matmul"])
def test_accumulating_operators_add_into_out_and_bump_its_version(rng, product, mode):
    name = f"decode_{product}_trellis_3inst"
    out, *args = detached(sample(name + "_accum_")(rng))
    expected = getattr(C, f"zor_{name}_cpu")(*args, out=out.clone(), accum=True)
    # Autograd saved out: once it is written in place, backward must refuse.
    saved = (torch.ones(out.shape, requires_grad=True) * out).sum()
    version = out._version
    with mode():
        assert getattr(OPS, name + "_accum_")(out, *args) is None
    assert np.array_equal(bits(out), bits(expected))
    assert out._version == version + 1  # one write, one version
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        saved.backward()


# ------------------------------------------------------- arguments on meta ----

def on_meta_params():
    """(name, make, index of a tensor argument) for every sample."""
    params = []
    for i, (name, make) in enumerate(SAMPLES):
        for j, arg in enumerate(make(np.random.default_rng(0))):
            if isinstance(arg, torch.Tensor):
                params.append(pytest.param(name, make, j, id=f"{name}-{i}-{j}"))
    return params


def module_call(name, args):
    """The module function's call an operator stands for, or None."""
    if name.endswith("_accum_"):
        out, *rest = args
        return lambda: MODULE_FUNCTION[name[:-len("_accum_")]](*rest, out=out, accum=True)
    if name in MODULE_FUNCTION:
        return lambda: MODULE_FUNCTION[name](*args)
    return None


ONLY_OPERATOR = {"unpack_trellis": PACKED_CPU, "pack_trellis": STATES, "search_trellis": TARGET}


@pytest.mark.parametrize("name, make, index", on_meta_params())
def test_a_call_mixing_devices_is_refused_naming_the_argument(rng, name, make, index):
    """Any argument on the meta device sends the call to the fake
    implementation, which must refuse it as the module function does rather
    than return an uninitialised CPU tensor."""
    args = detached(make(rng))
    args[index] = args[index].to("meta")
    arg_name = getattr(OPS, name).default._schema.arguments[index].name
    call = module_call(name, args)
    if call is None:
        expected = ONLY_OPERATOR[name]
    else:
        with pytest.raises(RuntimeError) as module_refusal:
            call()
        expected = str(module_refusal.value)
    assert expected.startswith(f"{arg_name} must be ")
    with torch.no_grad():
        assert_refused(getattr(OPS, name), args, message=expected)


def refusal(call):
    with pytest.raises(RuntimeError) as info:
        call()
    return str(info.value)


@pytest.mark.parametrize("name", sorted({name for name, _ in SAMPLES}))
def test_a_none_beside_a_meta_tensor_is_refused_as_the_operator_refuses_either(rng, name):
    """None for a tensor is an undefined tensor to the C++ operator; beside
    a meta tensor the fake implementation answers, and must refuse it as
    the operator does (or refuse the meta tensor first, in the operator's
    order), never with another kind of error."""
    op, args = getattr(OPS, name), detached(sample(name)(rng))
    tensors = [i for i, arg in enumerate(args) if isinstance(arg, torch.Tensor)]
    with torch.no_grad():
        for i in tensors:
            undefined = [None if k == i else arg for k, arg in enumerate(args)]
            by_the_operator = refusal(lambda: op(*undefined))
            for j in tensors:
                if j != i:
                    meta = [arg.to("meta") if k == j else arg for k, arg in enumerate(args)]
                    mixed = [arg.to("meta") if k == j else arg for k, arg in enumerate(undefined)]
                    assert refusal(lambda: op(*mixed)) in (by_the_operator, refusal(lambda: op(*meta))), (i, j)


# ------------------------------------------------------------------ threads ----

def test_operators_called_from_threads_give_their_single_thread_bits(rng):
    """The operators release the interpreter lock: calls from several Python
    threads run at once, while the active decode variant changes under them
    (every variant gives the same bits)."""
    calls = [(name, detached(sample(name, i)(rng))) for name, i in
             (("fused_linear_trellis_3inst", 1), ("fused_linear_trellis_3inst", 2), ("fused_moe_trellis_3inst", 0),
              ("decode_matmul_trellis_3inst", 0))]
    with torch.no_grad():
        expected = [getattr(OPS, name)(*args) for name, args in calls]
        mismatches = []

        def run(offset):
            for i in range(40):
                j = (i + offset) % len(calls)
                if not torch.equal(getattr(OPS, calls[j][0])(*calls[j][1]), expected[j]):
                    mismatches.append(calls[j][0])

        threads = [threading.Thread(target=run, args=(t,)) for t in range(3)]
        with forced_tier(C.zor_cpu_active_isa()):
            for t in threads:
                t.start()
            variants = itertools.cycle(["lut", "arith", "auto"])
            while any(t.is_alive() for t in threads):
                C.zor_cpu_set_decode_variant(next(variants))
            for t in threads:
                t.join()
    assert mismatches == []


# ------------------------------------------------------------ inference only ----

def wants_grad(args):
    return [i for i, a in enumerate(args) if isinstance(a, torch.Tensor) and a.requires_grad]


@pytest.mark.parametrize(
    "name, make", [p for p in sample_params() if wants_grad(p.values[1](np.random.default_rng(0)))]
)
def test_inputs_that_require_grad_are_refused_while_grad_mode_is_on(rng, name, make):
    args = make(rng)
    wanting = wants_grad(args)
    schema = getattr(OPS, name).default._schema
    arg_name = schema.arguments[wanting[0]].name
    with pytest.raises(RuntimeError) as e:
        getattr(OPS, name)(*args)
    assert str(e.value).splitlines()[0] == (
        f"zor::{name} is inference-only (it has no backward) but its argument '{arg_name}' requires grad: "
        "call it under torch.no_grad() or torch.inference_mode()"
    )
    for mode in (torch.no_grad, torch.inference_mode):
        with mode():
            out = getattr(OPS, name)(*args)
        assert out is None or not out.requires_grad


def test_moe_under_no_grad_takes_rows_that_require_grad_on_every_thread(rng):
    # Several used experts run expert-parallel: the rows are gathered on
    # worker threads, which must see the caller's grad mode.
    # At most as many threads as used experts, and more than one, whatever
    # the machine's core count.
    args = moe_args(rng, 24, grad=True)
    with torch_threads(2), torch.no_grad():
        y = C.zor_fused_moe_trellis_3inst_cpu(*args)
    assert np.array_equal(bits(y), bits(C.zor_fused_moe_trellis_3inst_cpu(*detached(args))))


def test_refused_under_compile_too(rng):
    args = linear_args(rng, 3, grad=True) + [0.37, N, M, N, M]
    compiled = torch.compile(lambda *a: OPS.fused_linear_trellis_3inst(*a) * 2, fullgraph=True, backend="aot_eager")
    with pytest.raises(Exception, match="zor::fused_linear_trellis_3inst is inference-only"):
        compiled(*args)
    with torch.no_grad():
        assert torch.equal(compiled(*args), OPS.fused_linear_trellis_3inst(*args) * 2)


# ---------------------------------------------------------- fake refusals ----

def corrupt(make, **changes):
    """A sample whose arguments, by schema name, are replaced."""
    def build(rng, name):
        args = detached(make(rng))
        names = [a.name for a in getattr(OPS, name).default._schema.arguments]
        for arg, value in changes.items():
            args[names.index(arg)] = value(args[names.index(arg)]) if callable(value) else value
        return args
    return build


BAD = [
    ("decompress_trellis_3inst", dict(trellis_packed=lambda p: p.int())),
    ("decompress_trellis_3inst", dict(trellis_packed=lambda p: p[:, :16])),
    ("decompress_trellis_3inst", dict(trellis_packed=lambda p: p[:, :40])),
    ("decompress_trellis_3inst", dict(trellis_packed=lambda p: p.reshape(-1))),
    ("decompress_trellis_3inst", dict(m=48)),
    ("decompress_trellis_3inst", dict(k=64)),
    ("decode_matvec_trellis_3inst", dict(x=lambda x: x.half())),
    ("decode_matvec_trellis_3inst", dict(x=lambda x: x[:64])),
    ("decode_matvec_trellis_3inst_accum_", dict(out=lambda o: o[:32])),
    ("decode_matvec_trellis_3inst_accum_", dict(trellis_packed=lambda p: p[:, :8])),
    ("decode_matmul_trellis_3inst", dict(x=lambda x: x.repeat(2, 1))),
    ("decode_matmul_trellis_3inst", dict(x=lambda x: x[:0])),
    ("decode_matmul_trellis_3inst", dict(x=lambda x: x[:, :64])),
    ("decode_matmul_trellis_3inst_accum_", dict(out=lambda o: o.t())),
    ("blockdiag_fht", dict(x=lambda x: x[0])),
    ("blockdiag_fht", dict(meta=lambda t: t.long())),
    ("fused_linear_trellis_3inst", dict(x=lambda x: x[0])),
    ("fused_linear_trellis_3inst", dict(in_features=N + 64)),
    ("fused_linear_trellis_3inst", dict(sv=lambda v: v[:64])),
    ("fused_linear_trellis_3inst", dict(blocks_m_meta=lambda t: t[:, :3])),
    ("fused_linear_trellis_3inst", dict(trellis_packed=lambda p: p[:, :16])),
    ("fused_linear_trellis_3inst", dict(x=lambda x: x[:0])),
    ("fused_linear_trellis_3inst_rvq2", dict(inv_resid_scale2=0.0)),
    ("fused_linear_trellis_3inst_rvq2", dict(trellis_packed2=lambda p: p[:0], inv_resid_scale2=1e-07)),
    ("fused_linear_trellis_3inst_rvq2", dict(trellis_packed2=lambda p: p[:5])),
    ("fused_moe_trellis_3inst", dict(x=lambda x: x[:, :64])),
    ("fused_moe_trellis_3inst", dict(topk_weights=lambda w: w[:, :1])),
    ("fused_moe_trellis_3inst", dict(topk_ids=lambda i: i[:3], topk_weights=lambda w: w[:3])),
    ("fused_moe_trellis_3inst", dict(w13_out_features=2 * INTER + 16)),
    ("fused_moe_trellis_3inst", dict(activation_type=3)),
    ("fused_moe_trellis_3inst", dict(w2_Wscale=lambda w: w[:3])),
    ("fused_moe_trellis_3inst", dict(w2_SV=lambda v: v[:32])),
    ("fused_moe_trellis_3inst", dict(w13_trellis_packed=lambda p: torch.cat([p, p[:, :, :8]], 2))),
    ("fused_moe_trellis_3inst", dict(w2_trellis_packed=lambda p: p[:, 1:])),
    ("fused_moe_trellis_3inst", dict(w13_SU=lambda s: s[:, :64])),
    ("fused_moe_trellis_3inst", dict(blocks_m_w2_meta=lambda t: t.short())),
    ("unpack_trellis", dict(m=32)),
    ("pack_trellis", dict(states=lambda s: s.long())),
    ("pack_trellis", dict(R=0)),
    ("pack_trellis", dict(states=lambda s: s[:, :96])),
    ("search_trellis", dict(target=lambda t: t.double())),
    ("search_trellis", dict(R=5)),
    ("search_trellis", dict(target=lambda t: t[:48])),
]


@pytest.mark.parametrize("name, changes", BAD, ids=[f"{n}-{'-'.join(c)}" for n, c in BAD])
def test_fake_implementations_refuse_what_the_kernels_refuse(rng, name, changes):
    args = corrupt(sample(name), **changes)(rng, name)
    op = getattr(OPS, name)
    with pytest.raises(RuntimeError) as real:
        op(*args)
    mode = FakeTensorMode()
    fake_args = [mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args]
    with pytest.raises(RuntimeError) as fake, mode:
        op(*fake_args)
    assert str(fake.value).splitlines()[0] == str(real.value).splitlines()[0]
