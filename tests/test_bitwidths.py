"""Bits per unit (zor.bitwidths and quantize_model's ``layer_bits`` and
``target_bpw``): rules by module-name patterns, the first match winning;
the bits a unit is stored in, counted as its layer's tensors are; each
width's measured output error against float64 numpy; the choice for a
budget against an exhaustive search; a budget's model equal to one
quantized with the chosen widths as rules; refusals."""

import copy
import itertools
import os

# Every config is built here: nothing may be fetched from a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import numpy as np
import pytest
import torch

import zor
from helpers import assert_refused, tiny_model
from zor import bitwidths
from zor.convert import layer_seed, plan, quantize_experts
from zor.nn import TrellisLinear, quantize_model
from zor.quantize import output_errors

BLOCK0 = "model.layers.0."


def names_widths(rules, bits=2, bits2=None, kind="llama"):
    units, _ = plan(tiny_model(kind))
    return bitwidths.widths(units, bits, bits2, rules)


@pytest.mark.parametrize(
    "rules, expected",
    [
        ([], {"0.self_attn.v_proj": (2, None), "1.mlp.down_proj": (2, None)}),
        (["v_proj=3", "down_proj=3+2"], {"0.self_attn.v_proj": (3, None), "1.mlp.down_proj": (3, 2),
                                         "0.self_attn.q_proj": (2, None)}),
        (["layers.0.*=4", "v_proj=3"], {"0.self_attn.v_proj": (4, None), "0.mlp.up_proj": (4, None),
                                        "1.self_attn.v_proj": (3, None), "1.mlp.up_proj": (2, None)}),
        (["*_proj=3", "v_proj=4"], {"0.self_attn.v_proj": (3, None), "1.mlp.gate_proj": (3, None)}),
        ([("mlp.*", 4, 1)], {"0.mlp.gate_proj": (4, 1), "1.mlp.down_proj": (4, 1), "0.self_attn.o_proj": (2, None)}),
        (["model.layers.0.self_attn.q_proj=3"], {"0.self_attn.q_proj": (3, None), "1.self_attn.q_proj": (2, None)}),
    ],
)
def test_the_first_rule_that_matches_a_unit_gives_its_widths(rules, expected):
    chosen = names_widths(rules)
    assert len(chosen) == 14
    for suffix, widths in expected.items():
        assert chosen["model.layers." + suffix] == widths, suffix


@pytest.mark.parametrize("rule", ["v_proj", "v_proj=5", "v_proj=1", "v_proj=3+0", "v_proj=3+5", "=3", "v_proj=a"])
def test_a_rule_that_does_not_parse_is_refused(rule):
    model = tiny_model("llama")
    assert_refused(quantize_model, (model, 2), dict(layer_bits=[rule], progress=False),
                   message=bitwidths.BAD_RULE.format(rule))
    assert not any(isinstance(m, TrellisLinear) for m in model.modules())


def test_a_rule_that_matches_no_unit_is_refused():
    with pytest.raises(RuntimeError) as info:
        names_widths(["v_proj=3", "vproj=4"])
    assert str(info.value) == bitwidths.UNMATCHED_RULE.format("vproj=4")


def test_an_expert_set_takes_one_width():
    assert names_widths(["experts=3"], kind="mixtral")["model.layers.0.mlp.experts"] == (3, None)
    assert names_widths([], bits2=1, kind="mixtral")["model.layers.0.mlp.experts"] == (2, None)
    with pytest.raises(RuntimeError) as info:
        names_widths(["experts=3+1"], kind="mixtral")
    assert str(info.value) == bitwidths.EXPERTS_TWO_STAGE.format("experts=3+1", "model.layers.0.mlp.experts")


@pytest.mark.parametrize("bits, bits2", bitwidths.CANDIDATES)
def test_the_stored_bits_are_those_of_the_layers_tensors(bits, bits2):
    weight = torch.randn(96, 320)
    layer = TrellisLinear.from_packed(**zor.quantize_trellis(weight, bits, bits2=bits2))
    stored = sum(t.nbytes for t in layer.state_dict().values())
    assert bitwidths.unit_bits("linear", (96, 320), bits, bits2) == 8 * stored
    if bits2 is None:
        E, hidden, inter = 2, 64, 128
        experts = quantize_experts("e", torch.randn(E, 2 * inter, hidden), torch.randn(E, hidden, inter), 0, bits)
        stored = sum(t.nbytes for t in experts.state_dict().values())
        assert bitwidths.unit_bits("experts", (E, hidden, inter), bits) == 8 * stored


@pytest.mark.parametrize("calibrated", [False, True])
def test_each_widths_error_is_the_relative_output_error_of_its_layer(calibrated):
    rng = np.random.default_rng(3)
    weight = torch.from_numpy(rng.standard_normal((64, 128))).float()
    H = None
    if calibrated:
        x = rng.standard_normal((512, 128)) @ rng.standard_normal((128, 128))  # correlated inputs
        H = torch.from_numpy(x.T @ x / len(x))
    errors = output_errors(weight, bitwidths.CANDIDATES, seed=7, hessian=H)
    Hn = np.eye(128) if H is None else H.numpy()
    W = weight.double().numpy()
    for (bits, bits2), error in errors.items():
        layer = TrellisLinear.from_packed(**zor.quantize_trellis(weight, bits, bits2=bits2, seed=7, hessian=H))
        with torch.inference_mode():
            Wq = layer(torch.eye(128)).double().numpy().T
        dW = Wq - W
        expected = np.trace(dW @ Hn @ dW.T) / np.trace(W @ Hn @ W.T)
        assert error == pytest.approx(expected, rel=2e-3), (bits, bits2)
    assert errors[(2, None)] > errors[(3, None)] > errors[(4, None)]
    assert errors[(2, None)] > errors[(2, 1)] > errors[(2, 2)]


def exhaustive(units, errors, budget):
    """The least error sum within the budget, over every choice."""
    best = None
    for choice in itertools.product(*[bitwidths.candidates(kind) for _, kind, _ in units]):
        bits = sum(bitwidths.unit_bits(kind, shape, *c) for (_, kind, shape), c in zip(units, choice))
        if bits <= budget:
            total = sum(errors[name][c] for (name, _, _), c in zip(units, choice))
            best = total if best is None else min(best, total)
    return best


@pytest.mark.parametrize("target", [2.3, 2.5, 2.8, 3.3, 4.2])
def test_a_budget_takes_the_least_error_its_bits_allow(target):
    # Units of one size whose error falls by a steady factor per bit, each
    # its own: then the greedy walk along the hulls is the best choice.
    rng = np.random.default_rng(int(target * 10))
    units = [(f"u{i}", "linear", (256, 256)) for i in range(5)]
    errors = {}
    for name, _, _ in units:
        base, factor = rng.uniform(0.01, 0.1), rng.uniform(0.2, 0.35)
        errors[name] = {(b, b2): base * factor ** (b + (b2 or 0) - 2) * (1.05 if b2 else 1)
                        for b, b2 in bitwidths.CANDIDATES}
    chosen = bitwidths.choose(units, errors, target)
    budget = target * 5 * 256 * 256
    spent = sum(bitwidths.unit_bits("linear", (256, 256), *chosen[name]) for name, _, _ in units)
    assert spent <= budget
    assert sum(errors[name][chosen[name]] for name, _, _ in units) == pytest.approx(exhaustive(units, errors, budget))


def test_a_budget_below_the_fewest_bits_is_refused():
    units = [("u", "linear", (128, 128))]
    floor = bitwidths.unit_bits("linear", (128, 128), 2) / 128 ** 2
    with pytest.raises(RuntimeError) as info:
        bitwidths.choose(units, {"u": {c: 1.0 for c in bitwidths.CANDIDATES}}, 2.4)
    assert str(info.value) == bitwidths.BELOW_BUDGET.format(2.4, floor)


def tokens(sequences, length, seed=0):
    return torch.from_numpy(np.random.default_rng(seed).integers(0, 256, (sequences, length)))


@pytest.mark.parametrize("calibrated", [False, True], ids=["plain", "calibrated"])
def test_a_budget_quantizes_as_rules_of_its_chosen_widths_do(calibrated):
    calibration = tokens(8, 32) if calibrated else None
    model = tiny_model("llama")
    quantize_model(model, None, target_bpw=2.8, seed=3, calibration=calibration, progress=False)
    record = model.config.quantization_config
    assert record["arguments"]["target_bpw"] == 2.8
    widths = {name: (e["bits"], e["bits2"]) for name, e in record["modules"].items()}
    assert len(set(widths.values())) > 1  # the budget spends its bits on some units only
    layers = [model.get_submodule(name) for name in widths]
    stored = sum(8 * sum(t.nbytes for t in layer.state_dict().values()) for layer in layers)
    weights = sum(layer.in_features * layer.out_features for layer in layers)
    assert 2.6 < stored / weights <= 2.8

    rules = [bitwidths.rule_text(name, *w) for name, w in widths.items()]
    again = tiny_model("llama")
    quantize_model(again, 2, layer_bits=rules, seed=3, calibration=calibration, progress=False)
    expected = again.state_dict()
    assert all(torch.equal(t, expected[k]) for k, t in model.state_dict().items())


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(target_bpw=2.5, layer_bits=["v_proj=3"]), bitwidths.BUDGET_AND_RULES),
        (dict(target_bpw=-1), bitwidths.BAD_BUDGET.format(-1)),
        # 2 bits, the sign vectors, block tables and a float64 scale of
        # 128 x 128, 64 x 128, 64 x 128, 128 x 128, 256 x 128, 256 x 128 and
        # 128 x 256 weights, over their weights.
        (dict(target_bpw=2.0), bitwidths.BELOW_BUDGET.format(
            2.0, (2 * 147456 + 32 * (256 + 192 + 192 + 256 + 3 * 384) + 7 * (256 + 64)) / 147456)),
    ],
)
def test_a_budget_that_cannot_be_met_is_refused_before_anything_changes(kwargs, message):
    model = tiny_model("llama")
    before = copy.deepcopy(model.state_dict())
    assert_refused(quantize_model, (model, None), dict(**kwargs, progress=False), message=message)
    assert all(torch.equal(t, before[k]) for k, t in model.state_dict().items())
