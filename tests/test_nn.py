"""zor.nn: the layers give their fused operations' bits for any leading
dimensions, keep their dtype contract, save and load through state_dict,
stay on the CPU, and are captured whole by torch.compile and torch.export;
the routing helper against a float64 reference."""

import io

import numpy as np
import pytest
import torch
from torch._dynamo.utils import counters

from helpers import (
    ACTIVATION, BITS, CPU_ONLY, EXPERTS, GATED, GEOMETRY, LAYER_DTYPE, LAYER_WIDTH, LOAD_DTYPE, META_BUFFER, MOE_BITS,
    PLAIN, STAGE2, TABLE, TILES, as_tensor, assert_refused, bits, random_packed,
)
from reference import block_table
from zor import _C_cpu as C
from zor.nn import TrellisLinear, TrellisMoE, topk_routing

N, M = 256, 96
BLOCKS_N, BLOCKS_M = [(0, 128), (128, 64), (192, 32)], [(0, 64), (64, 32)]
HIDDEN, INTER, E, TOP_K = 128, 64, 4, 2


def signed(rng, *shape):
    return torch.from_numpy((rng.uniform(0.5, 1.5, shape) * np.where(rng.random(shape) < 0.5, -1, 1)).astype(np.float32))


def linear_tensors(rng, R=3, R2=None, n=N, m=M, blocks_n=BLOCKS_N, blocks_m=BLOCKS_M):
    t = dict(trellis_packed=as_tensor(random_packed(rng, m, n, R)), sv=signed(rng, n), su=signed(rng, m),
             blocks_n_meta=as_tensor(block_table(blocks_n)), blocks_m_meta=as_tensor(block_table(blocks_m)),
             wscale=0.37)
    if R2:
        t.update(trellis_packed2=as_tensor(random_packed(rng, m, n, R2)), inv_resid_scale2=-0.3)
    return t


def fused_linear(t, x2d):
    """The fused operation the layer stands for, called directly."""
    args = (x2d, t["sv"], t["su"], t["trellis_packed"])
    tail = (t["blocks_n_meta"], t["blocks_m_meta"], t["wscale"])
    sizes = (t["sv"].numel(), t["su"].numel()) * 2
    if "trellis_packed2" in t:
        return C.zor_fused_linear_trellis_3inst_rvq2_cpu(*args, t["trellis_packed2"], *tail, t["inv_resid_scale2"], *sizes)
    return C.zor_fused_linear_trellis_3inst_cpu(*args, *tail, *sizes)


def moe_tensors(rng, R13=2, R2=4):
    return dict(
        w13_trellis_packed=torch.stack([as_tensor(random_packed(rng, 2 * INTER, HIDDEN, R13)) for _ in range(E)]),
        w13_SU=signed(rng, E, 2 * INTER), w13_SV=signed(rng, HIDDEN), w13_Wscale=signed(rng, E).abs() * 0.05,
        w2_trellis_packed=torch.stack([as_tensor(random_packed(rng, HIDDEN, INTER, R2)) for _ in range(E)]),
        w2_SU=signed(rng, E, HIDDEN), w2_SV=signed(rng, INTER), w2_Wscale=signed(rng, E).abs() * 0.1,
        blocks_n_w13_meta=as_tensor(block_table([(0, 128)])), blocks_m_w13_meta=as_tensor(block_table([(0, 64), (64, 64)])),
        blocks_n_w2_meta=as_tensor(block_table([(0, 32), (32, 32)])), blocks_m_w2_meta=as_tensor(block_table([(64, 64)])),
        activation_type=1,
    )


def fused_moe(t, x2d, ids, weights):
    return C.zor_fused_moe_trellis_3inst_cpu(
        x2d, ids, weights, t["w13_trellis_packed"], t["w13_SU"], t["w13_SV"], t["w13_Wscale"],
        t["w2_trellis_packed"], t["w2_SU"], t["w2_SV"], t["w2_Wscale"], HIDDEN, INTER, 2 * INTER,
        t["blocks_n_w13_meta"], t["blocks_m_w13_meta"], t["blocks_n_w2_meta"], t["blocks_m_w2_meta"],
        t["activation_type"])


def activations(rng, *shape, dtype=torch.float32):
    return torch.from_numpy(rng.standard_normal(shape).astype(np.float32)).to(dtype)


def routing(rng, *lead):
    ids = torch.from_numpy(np.array([rng.permutation(E)[:TOP_K] for _ in range(int(np.prod(lead)))], dtype=np.int64).reshape(-1, TOP_K))
    weights = torch.from_numpy(rng.dirichlet(np.ones(TOP_K), size=len(ids)).astype(np.float32))
    return ids.reshape(*lead, TOP_K), weights.reshape(*lead, TOP_K)


# ------------------------------------------------------------ TrellisLinear ----

@pytest.mark.parametrize(
    "R, R2, lead",
    [(2, None, (1,)), (3, None, (2, 3)), (4, 2, (7,)), (3, 1, (3, 4)), (2, None, (2, 1, 13)), (4, None, ())],
)
def test_linear_gives_the_fused_operations_bits(rng, R, R2, lead):
    t = linear_tensors(rng, R, R2)
    layer = TrellisLinear.from_packed(**t)
    x = activations(rng, *lead, N)
    with torch.no_grad():
        y = layer(x)
    assert y.dtype == torch.float32 and y.shape == (*lead, M)
    assert np.array_equal(bits(y.reshape(-1, M)), bits(fused_linear(t, x.reshape(-1, N))))


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_linear_returns_half_activations_in_their_dtype(rng, dtype):
    t = linear_tensors(rng, 2, 2)
    x = activations(rng, 2, 5, N, dtype=dtype)
    with torch.no_grad():
        y = TrellisLinear.from_packed(**t)(x)
    assert y.dtype == dtype and y.shape == (2, 5, M)
    assert torch.equal(y.reshape(-1, M), fused_linear(t, x.reshape(-1, N)).to(dtype))


def test_linear_passes_an_empty_batch(rng):
    layer = TrellisLinear.from_packed(**linear_tensors(rng))
    y = layer(torch.zeros(3, 0, N, dtype=torch.bfloat16))
    assert y.shape == (3, 0, M) and y.dtype == torch.bfloat16


@pytest.mark.parametrize("two_stages", [False, True])
def test_state_dict_round_trip(rng, two_stages):
    t = linear_tensors(rng, 3, 1 if two_stages else None)
    layer = TrellisLinear.from_packed(**t)
    saved = io.BytesIO()
    torch.save(layer.state_dict(), saved)
    names = {"trellis_packed", "sv", "su", "blocks_n_meta", "blocks_m_meta", "wscale"}
    assert set(layer.state_dict()) == names | ({"trellis_packed2", "inv_resid_scale2"} if two_stages else set())
    # Placeholders with empty block tables take the saved tables' sizes.
    loaded = TrellisLinear(N, M, bits=3, bits2=1 if two_stages else None)
    loaded.load_state_dict(torch.load(io.BytesIO(saved.getvalue())))
    x = activations(rng, 4, N)
    with torch.no_grad():
        assert np.array_equal(bits(loaded(x)), bits(layer(x)))
    with pytest.raises(RuntimeError, match="size mismatch for trellis_packed"):
        TrellisLinear(N, M, bits=2, bits2=1 if two_stages else None).load_state_dict(layer.state_dict())


def linear_and_input(rng):
    t = linear_tensors(rng, 3, 1)
    return TrellisLinear.from_packed(**t), lambda: TrellisLinear(N, M, bits=3, bits2=1), (activations(rng, 4, N),)


def moe_and_input(rng):
    ids, weights = routing(rng, 5)
    return (TrellisMoE.from_packed(**moe_tensors(rng)), lambda: TrellisMoE(E, HIDDEN, INTER, 2, 4, activation_type=1),
            (activations(rng, 5, HIDDEN), ids, weights))


def on_meta(build):
    with torch.device("meta"):
        return build()


def loaded_by_assignment(layer, build):
    placeholder = on_meta(build)
    placeholder.load_state_dict(layer.state_dict(), assign=True)
    return placeholder


def loaded_after_to_empty(layer, build):
    placeholder = on_meta(build).to_empty(device="cpu")
    placeholder.load_state_dict(layer.state_dict())
    return placeholder


def assigned_buffer_by_buffer(layer, build):
    placeholder = on_meta(build)
    for name, buf in layer.state_dict().items():
        setattr(placeholder, name, buf.clone())
    return placeholder


@pytest.mark.parametrize("make", [linear_and_input, moe_and_input])
@pytest.mark.parametrize("load", [loaded_by_assignment, loaded_after_to_empty, assigned_buffer_by_buffer])
def test_layers_built_on_meta_run_once_loaded(rng, make, load):
    layer, build, inputs = make(rng)
    with torch.no_grad():
        assert np.array_equal(bits(load(layer, build)(*inputs)), bits(layer(*inputs)))


def meta_state(layer, name):
    return {**layer.state_dict(), name: layer.state_dict()[name].to("meta")}


def not_loaded(layer, build):
    return on_meta(build)


def loaded_without_assignment(layer, build):
    placeholder = on_meta(build)
    with pytest.warns(UserWarning, match="meta"):  # PyTorch's: copying into a meta tensor is a no-op
        placeholder.load_state_dict(layer.state_dict())
    return placeholder


def assigned_one_meta_buffer(name):
    def load(layer, build):
        layer.load_state_dict(meta_state(layer, name), assign=True)
        return layer
    return load


@pytest.mark.parametrize(
    "make, load, message",
    [
        (linear_and_input, not_loaded, META_BUFFER.format("TrellisLinear", "trellis_packed")),
        (linear_and_input, assigned_one_meta_buffer("su"), META_BUFFER.format("TrellisLinear", "su")),
        (moe_and_input, not_loaded, META_BUFFER.format("TrellisMoE", "w13_trellis_packed")),
        (moe_and_input, loaded_without_assignment, META_BUFFER.format("TrellisMoE", "w13_trellis_packed")),
        (moe_and_input, assigned_one_meta_buffer("w2_Wscale"), META_BUFFER.format("TrellisMoE", "w2_Wscale")),
    ],
)
def test_layers_with_buffers_on_meta_refuse_to_run(rng, make, load, message):
    layer, build, inputs = make(rng)
    placeholder = load(layer, build)
    with torch.no_grad():
        assert_refused(placeholder, inputs, message=message)


@pytest.mark.parametrize(
    "layer, tensors, name",
    [
        (TrellisLinear, lambda rng: linear_tensors(rng, 3, 1), "su"),
        (TrellisLinear, lambda rng: linear_tensors(rng, 3, 1), "trellis_packed2"),
        (TrellisMoE, moe_tensors, "w13_SU"),
        (TrellisMoE, moe_tensors, "w2_Wscale"),
    ],
)
def test_from_packed_refuses_tensors_on_meta(rng, layer, tensors, name):
    t = tensors(rng)
    t[name] = t[name].to("meta")
    assert_refused(layer.from_packed, kwargs=t, message=PLAIN.format(name))


def as_bits_of(dtype):
    return lambda t: t.view(dtype)


@pytest.mark.parametrize(
    "make, name, change",
    [
        # packed words as another type's bits would load as converted values
        (linear_and_input, "trellis_packed", as_bits_of(torch.float16)),
        (linear_and_input, "trellis_packed2", as_bits_of(torch.bfloat16)),
        (linear_and_input, "trellis_packed", lambda t: t != 0),
        # block tables whose entries would wrap or truncate into valid ones
        (linear_and_input, "blocks_n_meta", lambda t: t.long() + 2**32),
        (linear_and_input, "blocks_m_meta", lambda t: t.double() + 0.5),
        (linear_and_input, "wscale", lambda t: t.float()),
        (moe_and_input, "w13_trellis_packed", as_bits_of(torch.bfloat16)),
        (moe_and_input, "w2_SU", lambda t: t.half()),
    ],
)
@pytest.mark.parametrize("assign", [False, True])
def test_loading_refuses_tensors_of_another_dtype(rng, make, name, change, assign):
    layer, build, inputs = make(rng)
    state = layer.state_dict()
    state[name] = change(state[name])
    target = build()
    message = LOAD_DTYPE.format(layer=type(layer).__name__, key=name, got=state[name].dtype,
                                want=layer.state_dict()[name].dtype)
    # The layer's own buffers join the caller's tensors that must stay as they were.
    load = lambda state, buffers: target.load_state_dict(state, assign=assign)
    assert_refused(load, (state, dict(target.named_buffers())), message=message)


def test_dtype_conversion_keeps_the_buffers_and_moves_off_the_cpu_are_refused(rng):
    layer = TrellisLinear.from_packed(**linear_tensors(rng, 2, 2))
    model = torch.nn.Sequential(torch.nn.Linear(N, N), layer)
    before = {name: buf.clone() for name, buf in layer.named_buffers()}
    model.to(torch.bfloat16)
    assert model[0].weight.dtype == torch.bfloat16
    for name, buf in layer.named_buffers():
        assert buf.dtype == before[name].dtype and torch.equal(buf, before[name])
    with pytest.raises(RuntimeError) as e:
        model.to("meta")
    assert str(e.value) == CPU_ONLY.format("TrellisLinear", "meta")


@pytest.mark.parametrize(
    "change, message",
    [
        # the sizes come from sv and su
        (dict(sv=lambda t: t["sv"][:128]), TILES.format(96)),
        (dict(trellis_packed=lambda t: t["trellis_packed"][:-1]), TILES.format(95)),
        (dict(trellis_packed=lambda t: t["trellis_packed"][:, :16]), BITS.format(2, 1)),
        (dict(su=lambda t: torch.ones(80), trellis_packed=lambda t: t["trellis_packed"][:80]), GEOMETRY.format(80, 256)),
        (dict(blocks_n_meta=lambda t: t["blocks_n_meta"].long()), TABLE.format("blocks_n_meta")),
        (dict(trellis_packed2=lambda t: t["trellis_packed"]), STAGE2.format("present", 0)),
    ],
)
def test_from_packed_refuses_what_the_operation_refuses(rng, change, message):
    t = linear_tensors(rng)
    t.update({name: make(t) for name, make in change.items()})
    with pytest.raises(RuntimeError) as e:
        TrellisLinear.from_packed(**t)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "x, message",
    [
        (torch.ones(4, 128), LAYER_WIDTH.format("TrellisLinear", 256, (4, 128))),
        (torch.ones(2, 512), LAYER_WIDTH.format("TrellisLinear", 256, (2, 512))),  # not 4 rows
        (torch.ones(4, 256, dtype=torch.float64), LAYER_DTYPE.format("TrellisLinear", torch.float64)),
    ],
)
def test_linear_refuses_activations_it_cannot_take(rng, x, message):
    with pytest.raises(RuntimeError) as e:
        TrellisLinear.from_packed(**linear_tensors(rng))(x)
    assert str(e.value) == message


def test_layers_are_inference_only(rng):
    layer = TrellisLinear.from_packed(**linear_tensors(rng))
    x = activations(rng, 2, N).requires_grad_()
    with pytest.raises(RuntimeError, match="is inference-only"):
        layer(x)
    with torch.inference_mode():
        assert layer(x).shape == (2, M)


def test_extra_repr():
    assert repr(TrellisLinear(256, 96, bits=3)) == \
        "TrellisLinear(in_features=256, out_features=96, bits=3, stages=1, bias=False)"
    assert "bits=(4, 1), stages=2, bias=True" in repr(TrellisLinear(256, 96, bits=4, bits2=1, bias=True))
    assert repr(TrellisMoE(8, 128, 64, 2, 3, activation_type=2)) == (
        "TrellisMoE(num_experts=8, hidden_size=128, intermediate_size=64, bits=(2, 3), activation=relu^2)")


# --------------------------------------------------------------- TrellisMoE ----

@pytest.mark.parametrize("lead, dtype", [((6,), torch.float32), ((2, 7), torch.float32), ((3, 5), torch.bfloat16),
                                         ((1,), torch.float16), ((0,), torch.float32)])
def test_moe_gives_the_fused_operations_bits(rng, lead, dtype):
    t = moe_tensors(rng)
    block = TrellisMoE.from_packed(**t)
    x = activations(rng, *lead, HIDDEN, dtype=dtype)
    ids, weights = routing(rng, *lead)
    with torch.no_grad():
        y = block(x, ids, weights)
    assert y.dtype == dtype and y.shape == (*lead, HIDDEN)
    expected = fused_moe(t, x.reshape(-1, HIDDEN), ids.reshape(-1, TOP_K), weights.reshape(-1, TOP_K))
    assert torch.equal(y.reshape(-1, HIDDEN), expected.to(dtype))


def test_moe_state_dict_round_trip_and_refusals(rng):
    t = moe_tensors(rng)
    block = TrellisMoE.from_packed(**t)
    loaded = TrellisMoE(E, HIDDEN, INTER, 2, 4, activation_type=1)
    loaded.load_state_dict(block.state_dict())
    x = activations(rng, 9, HIDDEN)
    ids, weights = routing(rng, 9)
    assert np.array_equal(bits(loaded(x, ids, weights)), bits(block(x, ids, weights)))
    for change, message in (({"w2_SV": t["w2_SV"][:32]}, GATED.format(128, 32)),
                            ({"w2_Wscale": t["w2_Wscale"][:3]}, EXPERTS)):
        with pytest.raises(RuntimeError) as e:
            TrellisMoE.from_packed(**{**t, **change})
        assert str(e.value) == message


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: TrellisLinear(256, 80, bits=2), GEOMETRY.format(80, 256)),
        (lambda: TrellisLinear(96, 64, bits=2), GEOMETRY.format(64, 96)),
        (lambda: TrellisLinear(256, 96, bits=1), BITS.format(2, 1)),
        (lambda: TrellisLinear(256, 96, bits=5), BITS.format(2, 5)),
        (lambda: TrellisLinear(256, 96, bits=2, bits2=0), BITS.format(1, 0)),
        (lambda: TrellisLinear(256, 96, bits=2, bits2=5), BITS.format(1, 5)),
        (lambda: TrellisMoE(E, HIDDEN, INTER, 2, 3, activation_type=3), ACTIVATION),
        (lambda: TrellisMoE(E, HIDDEN, INTER, 2, 3, activation_type=-1), ACTIVATION),
        (lambda: TrellisMoE(E, HIDDEN, 40, 2, 3), GEOMETRY.format(80, HIDDEN)),  # w13 is 2*inter x hidden
        (lambda: TrellisMoE(E, 96, 64, 2, 3), GEOMETRY.format(128, 96)),
        (lambda: TrellisMoE(E, HIDDEN, INTER, 1, 3), MOE_BITS.format(1)),
        (lambda: TrellisMoE(E, HIDDEN, INTER, 2, 5), MOE_BITS.format(5)),
    ],
)
def test_constructors_refuse_what_their_operations_refuse(make, message):
    with pytest.raises(RuntimeError) as e:
        make()
    assert str(e.value) == message


@pytest.mark.parametrize("renormalize", [True, False])
def test_topk_routing_against_float64(rng, renormalize):
    logits = torch.from_numpy(rng.standard_normal((3, 11, 8)).astype(np.float32))
    ids, weights = topk_routing(logits, 3, renormalize=renormalize)
    assert ids.dtype == torch.int64 and weights.dtype == torch.float32 and ids.shape == (3, 11, 3)
    z = logits.double().numpy()
    probs = np.exp(z - z.max(-1, keepdims=True))
    probs /= probs.sum(-1, keepdims=True)
    expected_ids = np.argsort(-probs, axis=-1, kind="stable")[..., :3]
    expected = np.take_along_axis(probs, expected_ids, -1)
    if renormalize:
        expected /= expected.sum(-1, keepdims=True)
    assert np.array_equal(ids.numpy(), expected_ids)
    # softmax, top-k and one division, each a few fp32 roundings
    assert np.allclose(weights.numpy(), expected, rtol=16 * 2.0**-24, atol=0)


# ------------------------------------------------------- compile and export ----

class Block(torch.nn.Module):
    """Only zor layers: what the compilers capture must give eager's bits."""

    def __init__(self, rng):
        super().__init__()
        square = dict(n=HIDDEN, m=HIDDEN, blocks_n=[(0, 128)], blocks_m=[(0, 64), (64, 64)])
        self.proj_in = TrellisLinear.from_packed(**linear_tensors(rng, 3, **square))
        self.moe = TrellisMoE.from_packed(**moe_tensors(rng))
        self.proj_out = TrellisLinear.from_packed(**linear_tensors(rng, 2, 1, **square))

    def forward(self, x, topk_ids, topk_weights):
        return self.proj_out(self.moe(self.proj_in(x), topk_ids, topk_weights))


TOKENS = [3, 5, 12]  # the fused layers' three paths: up to 8 rows, and above


def test_compile_fullgraph_gives_eager_bits_for_every_token_count(rng):
    block = Block(rng)
    compiled = torch.compile(block, fullgraph=True, dynamic=True)
    graphs = counters["stats"]["unique_graphs"]
    with torch.no_grad():
        for T in TOKENS:
            x, (ids, weights) = activations(rng, T, HIDDEN), routing(rng, T)
            assert np.array_equal(bits(compiled(x, ids, weights)), bits(block(x, ids, weights)))
    assert counters["stats"]["unique_graphs"] == graphs + 1  # one graph, symbolic in the token count


def test_export_gives_eager_bits_for_every_token_count(rng):
    block = Block(rng)
    tokens = torch.export.Dim("tokens", min=2)
    x, (ids, weights) = activations(rng, 4, HIDDEN), routing(rng, 4)
    program = torch.export.export(block, (x, ids, weights), dynamic_shapes=({0: tokens}, {0: tokens}, {0: tokens}))
    targets = {str(node.target) for node in program.graph.nodes if node.op == "call_function"}
    assert {"zor.fused_linear_trellis_3inst.default", "zor.fused_linear_trellis_3inst_rvq2.default",
            "zor.fused_moe_trellis_3inst.default"} <= targets
    with torch.no_grad():
        for T in TOKENS:
            x, (ids, weights) = activations(rng, T, HIDDEN), routing(rng, T)
            assert np.array_equal(bits(program.module()(x, ids, weights)), bits(block(x, ids, weights)))
