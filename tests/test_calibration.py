"""Calibrated quantization of whole models (zor.nn.quantize_model with
calibration tokens): every unit quantized with the second moment of the
inputs it sees once the blocks before it are quantized, measured here with
hooks on the finished model and the quantizer called by hand; experts
routed too few tokens named; the same bytes on every run; refusals."""

import copy
import os

# Every config is built here: nothing may be fetched from a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import numpy as np
import pytest
import torch

import zor
from helpers import assert_refused, tiny_model, torch_threads
from zor.calibrate import Collector
from zor.convert import layer_seed
from zor.nn import TrellisMoE, quantize_model
from zor.quantize import HandedOver

SEED = 5


def tokens(sequences, length, seed=0):
    return torch.from_numpy(np.random.default_rng(seed).integers(0, 256, (sequences, length)))


@pytest.fixture(scope="module")
def calibrated_llama():
    model = tiny_model("llama")
    quantize_model(model, 2, seed=SEED, calibration=tokens(12, 48), progress=False)
    return model


def inputs_seen(model, names, ids):
    """float64 second moments of the inputs of the named modules, from one
    forward of the whole model (numpy)."""
    seen = {name: [] for name in names}
    handles = [model.get_submodule(name).register_forward_pre_hook(
        lambda module, args, name=name: seen[name].append(args[0].detach().double().reshape(-1, args[0].shape[-1])))
        for name in names]
    with torch.no_grad():
        model(input_ids=ids)
    for handle in handles:
        handle.remove()
    X = {name: torch.cat(xs).numpy() for name, xs in seen.items()}
    return {name: x.T @ x / len(x) for name, x in X.items()}


def states(layer):
    return zor.unpack_trellis(layer.trellis_packed, layer.out_features, layer.in_features)


@pytest.mark.parametrize("name", ["model.layers.0.self_attn.k_proj", "model.layers.1.self_attn.q_proj",
                                  "model.layers.1.self_attn.v_proj"])
def test_a_block_is_quantized_from_the_inputs_the_quantized_blocks_before_it_give(calibrated_llama, name):
    # The first projections of a block read the block's input, which in the
    # finished model comes out of the quantized blocks before it.
    float_model = tiny_model("llama")
    H = inputs_seen(calibrated_llama, [name], tokens(12, 48))[name]
    weight = float_model.get_submodule(name).weight
    expected = zor.quantize_trellis(weight, 2, seed=layer_seed(SEED, name), hessian=torch.from_numpy(H))
    got = states(calibrated_llama.get_submodule(name))
    want = zor.unpack_trellis(expected["trellis_packed"], *weight.shape)
    # Sums of the moments in another order may move a few tiles' paths.
    assert (got == want).double().mean() >= 0.9
    plain = zor.unpack_trellis(zor.quantize_trellis(weight, 2, seed=layer_seed(SEED, name))["trellis_packed"],
                               *weight.shape)
    assert (got == plain).double().mean() < 0.5


def test_a_calibrated_quantization_gives_the_same_bytes_every_run(calibrated_llama):
    again = tiny_model("llama")
    with torch_threads(1):  # the fixture ran on all threads
        quantize_model(again, 2, seed=SEED, calibration=tokens(12, 48), progress=False)
    expected = calibrated_llama.state_dict()
    assert all(torch.equal(t, expected[k]) for k, t in again.state_dict().items())
    record = again.config.quantization_config["arguments"]["calibration"]
    assert (record["sequences"], record["length"], len(record["sha256"])) == (12, 48, 64)


@pytest.mark.parametrize("kind, handed", [
    ("llama", {"self_attn.v_proj", "self_attn.o_proj", "mlp.up_proj", "mlp.down_proj"}),
    ("mixtral", {"self_attn.v_proj", "self_attn.o_proj", "mlp.experts"})])
def test_each_moment_is_handed_to_its_last_reader_only_and_the_bytes_are_those_of_copies(kind, handed, monkeypatch):
    # The quantizer makes a handed-over moment its weighting in place: were
    # a moment handed to a unit that another one still reads after it (q
    # and k share v's), that one would see the weighting instead.
    ids = tokens(4, 32)
    model = tiny_model(kind)
    quantize_model(model, 2, seed=SEED, calibration=ids, progress=False)
    seen = {}
    hessian = Collector.hessian

    def copies(self, name, kind, module, pending):
        H = hessian(self, name, kind, module, pending)
        unwrap = lambda h: h.tensor.clone() if isinstance(h, HandedOver) else h
        if isinstance(H, dict):
            seen[name] = {isinstance(h, HandedOver) for hs in H.values() for h in hs}
            return {part: [unwrap(h) for h in hs] for part, hs in H.items()}
        seen[name] = {isinstance(H, HandedOver)}
        return unwrap(H)

    monkeypatch.setattr(Collector, "hessian", copies)
    again = tiny_model(kind)
    quantize_model(again, 2, seed=SEED, calibration=ids, progress=False)
    assert {name for name, kinds in seen.items() if kinds == {True}} == {
        f"model.layers.{i}.{unit}" for i in range(2) for unit in handed}
    assert all(len(kinds) == 1 for kinds in seen.values())
    as_bytes = lambda t: t.reshape(-1).contiguous().view(torch.uint8)
    expected = model.state_dict()
    assert all(torch.equal(as_bytes(t), as_bytes(expected[k])) for k, t in again.state_dict().items())


def test_experts_get_the_moments_of_their_routed_tokens_and_those_with_few_are_named(capsys):
    model = tiny_model("mixtral")
    quantize_model(model, 2, seed=SEED, calibration=tokens(1, 24), progress=False)
    assert isinstance(model.model.layers[0].mlp.experts, TrellisMoE)
    # 24 tokens, 2 of 4 experts each: no expert reaches a quarter of its 128
    # inputs.
    err = capsys.readouterr().err
    for e in range(4):
        for part in ("w13", "w2"):
            assert f"model.layers.1.mlp.experts: expert {e} ({part}) was routed " in err
    plain = tiny_model("mixtral")
    quantize_model(plain, 2, seed=SEED, progress=False)
    many = tiny_model("mixtral")
    quantize_model(many, 2, seed=SEED, calibration=tokens(8, 48), progress=False)
    assert "expert" not in capsys.readouterr().err
    for a, b in [(many, plain), (many, model)]:
        assert not torch.equal(a.model.layers[1].mlp.experts.w13_trellis_packed,
                               b.model.layers[1].mlp.experts.w13_trellis_packed)


@pytest.mark.parametrize(
    "calibration, error, message",
    [
        (np.zeros((2, 8), dtype=np.int64), TypeError, "calibration must be a torch.Tensor of token ids, got ndarray"),
        (torch.zeros(2, 8), RuntimeError, "calibration must be a non-empty CPU integer (sequences, length) tensor of "
         "token ids, got torch.float32 cpu (2, 8)"),
        (torch.zeros(8, dtype=torch.int64), RuntimeError, "calibration must be a non-empty CPU integer (sequences, "
         "length) tensor of token ids, got torch.int64 cpu (8,)"),
        (torch.zeros(0, 8, dtype=torch.int64), RuntimeError, "calibration must be a non-empty CPU integer "
         "(sequences, length) tensor of token ids, got torch.int64 cpu (0, 8)"),
        (torch.tensor([[3, 256]]), RuntimeError, "calibration token ids must lie in [0, 256), got [3, 256]"),
        (torch.tensor([[-1, 2]]), RuntimeError, "calibration token ids must lie in [0, 256), got [-1, 2]"),
    ],
)
def test_calibration_tokens_that_do_not_fit_are_refused_before_anything_changes(calibration, error, message):
    model = tiny_model("llama")
    before = copy.deepcopy(model.state_dict())
    assert_refused(quantize_model, (model, 2), dict(calibration=calibration, progress=False), message=message,
                   error=error)
    assert all(torch.equal(t, before[k]) for k, t in model.state_dict().items())
