"""Quantized transformers models in and out. Tiny Llama, Qwen2 (biases),
Mixtral (experts) and Qwen2-MoE (experts, shared experts, biases) models,
built from configs written here, are quantized by quantize_model, saved
with save_pretrained and loaded by from_pretrained in a fresh process,
which must give the saved model's logits bit for bit and its greedy
tokens. A converted MoE block must compute what a dense twin built from its
decoded experts computes, and a table of tampered checkpoints must each be
refused with a message naming what is wrong."""

import copy
import json
import os
import shutil
import struct
from collections import Counter

# Every config is built here: nothing may be fetched from a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import numpy as np
import pytest
import torch
from safetensors.torch import load_file, save_file
from transformers import AutoModelForCausalLM

from helpers import (
    CKPT_BITS, CKPT_CUT, CKPT_KIND, CKPT_MISFIT, CKPT_MISSING, CKPT_NEWER, CKPT_NOT_FINITE, CKPT_NOT_IN_CHECKPOINT,
    CKPT_NOT_IN_MODEL, CKPT_TABLE, CKPT_UNEXPECTED, DENSE_SHAPE, OUTPUT_EMBEDDINGS, TRELLIS_ROUNDING_FACTOR, greedy,
    run_script, tiny_model,
)
from reference import dense_map
from zor.convert import quantize_experts
from zor.nn import TrellisLinear, TrellisMoE, quantize_model

PROMPT, NEW_TOKENS = 10, 8

# model, its element type, bits, bits2, TrellisLinear and TrellisMoE layers expected, what stays dense
SHARED_EXPERT_GATES = {f"model.layers.{i}.mlp.shared_expert_gate": DENSE_SHAPE.format(1, 128) for i in range(2)}
MODELS = [
    ("llama", torch.float32, 2, 1, 14, 0, {}),
    ("llama", torch.bfloat16, 3, None, 14, 0, {}),
    ("qwen2", torch.float32, 3, None, 14, 0, {}),
    ("mixtral", torch.float32, 2, 1, 8, 2, {}),
    ("qwen2_moe", torch.float32, 4, None, 14, 2, SHARED_EXPERT_GATES),
]


@pytest.mark.parametrize("kind, dtype, bits, bits2, linear, experts, dense", MODELS,
                         ids=[f"{kind}-{str(dtype)[6:]}" for kind, dtype, *_ in MODELS])
def test_a_quantized_model_loads_in_a_fresh_process_bit_for_bit(tmp_path, kind, dtype, bits, bits2, linear,
                                                                 experts, dense):
    model = tiny_model(kind, dtype=dtype)
    assert quantize_model(model, bits, bits2=bits2, progress=False) == {"lm_head": OUTPUT_EMBEDDINGS, **dense}
    quantized = {name: type(m).__name__ for name, m in model.named_modules()
                 if isinstance(m, (TrellisLinear, TrellisMoE))}
    assert Counter(quantized.values()) == +Counter({"TrellisLinear": linear, "TrellisMoE": experts})  # + drops zeros
    if kind.startswith("qwen2"):  # q, k and v keep their biases, in fp32
        attention = model.model.layers[0].self_attn
        assert attention.q_proj.bias.dtype == torch.float32 and attention.o_proj.bias is None

    directory = tmp_path / "quantized"
    model.save_pretrained(directory)
    assert sorted(os.listdir(directory)) == ["config.json", "generation_config.json", "model.safetensors"]
    with open(directory / "config.json") as f:
        record = json.load(f)["quantization_config"]
    assert (record["quant_method"], record["format_version"]) == ("zor", 1)
    assert record["modules"].keys() == quantized.keys()

    prompt = torch.from_numpy(np.random.default_rng(7).integers(0, 256, (2, PROMPT)))
    with torch.no_grad():
        logits = model(prompt).logits
        tokens = model.generate(prompt, **greedy(prompt, NEW_TOKENS))
    torch.save(prompt, tmp_path / "prompt.pt")
    # One load registers with transformers after transformers has loaded its quantizers, the others before.
    order = ["transformers-first"] if kind == "qwen2" else []
    proc = run_script("load_pretrained.py", directory, tmp_path / "prompt.pt", tmp_path / "loaded.pt", NEW_TOKENS,
                      *order)
    assert proc.returncode == 0, proc.stderr
    loaded = torch.load(tmp_path / "loaded.pt")
    assert loaded["kinds"] == quantized
    assert torch.equal(loaded["logits"], logits)
    assert torch.equal(loaded["tokens"], tokens)


# ------------------------------------------------------------ MoE blocks ----

def decoded_experts(moe, part, R):
    """(E, m, k) float64: every expert's dense equivalent of one projection."""
    b = {name: buf.numpy() for name, buf in moe.named_buffers()}
    return np.stack([
        dense_map(b[f"{part}_trellis_packed"][e], R, b[f"{part}_SV"], b[f"{part}_SU"][e], b[f"{part}_Wscale"][e],
                  b[f"blocks_n_{part}_meta"], b[f"blocks_m_{part}_meta"])
        for e in range(moe.num_experts)])


def with_experts(block, gate_up_proj, down_proj, dtype):
    twin = copy.deepcopy(block).to(dtype)
    twin.experts.gate_up_proj.data = torch.from_numpy(gate_up_proj).to(dtype)
    twin.experts.down_proj.data = torch.from_numpy(down_proj).to(dtype)
    return twin


@pytest.mark.parametrize("kind", ["mixtral", "qwen2_moe", "qwen3_moe"])
def test_a_converted_moe_block_computes_what_its_decoded_experts_compute(kind):
    block = tiny_model(kind).model.layers[0].mlp
    float_experts = block.experts
    with torch.no_grad():
        moe = quantize_experts("experts", float_experts.gate_up_proj, float_experts.down_proj, 0, 3, seed=5)
    w13, w2 = decoded_experts(moe, "w13", 3), decoded_experts(moe, "w2", 3)
    # Each decoded expert is its own float expert, quantized: gate and up in
    # the order of the float parameter. A misplaced expert or half would
    # leave an error near 2; three bits leave about 0.02.
    for decoded, original in ((w13, float_experts.gate_up_proj), (w2, float_experts.down_proj)):
        original = original.detach().double().numpy()
        assert (((decoded - original) ** 2).mean(axis=(1, 2)) / original.var(axis=(1, 2)) < 0.05).all()

    converted = copy.deepcopy(block)
    converted.experts = moe
    x = torch.from_numpy(np.random.default_rng(3).standard_normal((1, 24, 128)).astype(np.float32))
    with torch.no_grad():
        y = converted(x)
        expected = with_experts(block, w13, w2, torch.float64)(x.double())
        # What fp32 rounding alone does to this block's output.
        noise = (with_experts(block, w13, w2, torch.float32)(x).double() - expected).abs().max().item()
    assert y.dtype == torch.float32
    assert 0 < noise and (y.double() - expected).abs().max().item() <= TRELLIS_ROUNDING_FACTOR * noise


# ---------------------------------------------------- tampered checkpoints ----

Q = "model.layers.0.self_attn.q_proj"
WHAT = f"TrellisLinear {Q}"


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A quantized tiny Qwen2 (biases, two stages) saved by save_pretrained."""
    model = tiny_model("qwen2")
    quantize_model(model, 2, bits2=1, progress=False)
    directory = tmp_path_factory.mktemp("saved") / "qwen2"
    model.save_pretrained(directory)
    return directory


def tensors(change):
    """A tampering that rewrites model.safetensors with change(tensors) applied."""
    def tamper(directory):
        path = directory / "model.safetensors"
        t = load_file(path)
        change(t)
        save_file(t, path, metadata={"format": "pt"})
    return tamper


def record(change):
    """A tampering of config.json's quantization_config."""
    def tamper(directory):
        config = json.loads((directory / "config.json").read_text())
        change(config["quantization_config"])
        (directory / "config.json").write_text(json.dumps(config))
    return tamper


def cut_short(directory):
    path = directory / "model.safetensors"
    path.write_bytes(path.read_bytes()[:-1])


def last_tensor(path):
    """The name of the tensor stored last in a safetensors file, and the
    byte at which its data ends."""
    data = path.read_bytes()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    header.pop("__metadata__", None)
    name = max(header, key=lambda name: header[name]["data_offsets"][1])
    return name, 8 + length + header[name]["data_offsets"][1]


def with_row(name, row):
    def change(t):
        t[name][0] = torch.tensor(row, dtype=torch.int32)
    return change


TAMPERED = {
    "packed rows": (tensors(lambda t: t.update({f"{Q}.trellis_packed": t[f"{Q}.trellis_packed"][:-1]})),
                    lambda d: CKPT_MISFIT.format(f"{Q}.trellis_packed", "int16", (63, 32), WHAT, "int16", (64, 32))),
    "packed dtype": (tensors(lambda t: t.update({f"{Q}.trellis_packed": t[f"{Q}.trellis_packed"].int()})),
                     lambda d: CKPT_MISFIT.format(f"{Q}.trellis_packed", "int32", (64, 32), WHAT, "int16", (64, 32))),
    "packed bits": (tensors(lambda t: t.update({f"{Q}.trellis_packed": torch.zeros(64, 48, dtype=torch.int16)})),
                    lambda d: CKPT_BITS.format(f"{Q}.trellis_packed", 3, WHAT, 2)),
    "second stage bits": (tensors(lambda t: t.update({f"{Q}.trellis_packed2": torch.zeros(64, 32, dtype=torch.int16)})),
                          lambda d: CKPT_BITS.format(f"{Q}.trellis_packed2", 2, WHAT, 1)),
    "vector size": (tensors(lambda t: t.update({f"{Q}.bias": torch.zeros(127)})),
                    lambda d: CKPT_MISFIT.format(f"{Q}.bias", "float32", (127,), WHAT, "float32", (128,))),
    "missing tensor": (tensors(lambda t: t.pop(f"{Q}.su")), lambda d: CKPT_MISSING.format(f"{Q}.su", WHAT)),
    "float weight left": (tensors(lambda t: t.update({f"{Q}.weight": torch.zeros(128, 128)})),
                          lambda d: CKPT_UNEXPECTED.format(f"{Q}.weight", WHAT)),
    "block table": (tensors(with_row(f"{Q}.blocks_n_meta", [64, 128, 7, 0])),
                    lambda d: CKPT_TABLE.format(f"{Q}.blocks_n_meta", 0, 64, 128, 128)),
    "block table shape": (tensors(lambda t: t.update({f"{Q}.blocks_m_meta": torch.zeros(1, 3, dtype=torch.int32)})),
                          lambda d: CKPT_MISFIT.format(f"{Q}.blocks_m_meta", "int32", (1, 3), WHAT, "int32", "(*, 4)")),
    "scale": (tensors(lambda t: t[f"{Q}.wscale"].fill_(float("nan"))), lambda d: CKPT_NOT_FINITE.format(f"{Q}.wscale")),
    "dense tensor missing": (tensors(lambda t: t.pop("model.norm.weight")),
                             lambda d: CKPT_NOT_IN_CHECKPOINT.format("model.norm.weight")),
    "stray tensor": (tensors(lambda t: t.update({"model.extra": torch.zeros(3)})),
                     lambda d: CKPT_NOT_IN_MODEL.format("model.extra")),
    "module left out of the record": (record(lambda r: r["modules"].pop(Q)),
                                      lambda d: CKPT_NOT_IN_CHECKPOINT.format(f"{Q}.weight")),
    "newer format": (record(lambda r: r.update(format_version=2)), lambda d: CKPT_NEWER.format(2, 1)),
    "unknown kind": (record(lambda r: r["modules"][Q].update(kind="TrellisConv")),
                     lambda d: CKPT_KIND.format(Q, "TrellisConv")),
    "cut short": (cut_short, lambda d: CKPT_CUT.format(d / "model.safetensors", *last_tensor(d / "model.safetensors"),
                                                       os.path.getsize(d / "model.safetensors"))),
}


@pytest.mark.parametrize("case", TAMPERED)
def test_a_tampered_checkpoint_is_refused_naming_what_is_wrong(saved, tmp_path, case):
    tamper, message = TAMPERED[case]
    directory = tmp_path / "tampered"
    shutil.copytree(saved, directory)
    tamper(directory)
    with pytest.raises(RuntimeError) as info:
        AutoModelForCausalLM.from_pretrained(str(directory))
    assert str(info.value) == message(directory)
