"""Quantized transformers models in and out. Tiny Llama, Qwen2 (biases),
Mixtral (experts) and Qwen2-MoE (experts, shared experts, biases) models,
built from configs written here, are quantized by quantize_model, saved
with save_pretrained and loaded by from_pretrained in a fresh process,
which must give the saved model's logits bit for bit and its greedy
tokens; the files hold a guard per quantized module and digests that an
independent BLAKE3 of the bytes confirms. Checkpoints of format version 1,
written by zor before the guards and digests (tests/data/format-v1), load
to the logits they were saved with. A load where zor is installed but not
imported computes the trellis model; without zor, or with the record
removed or naming another method, a load fails loudly. A converted MoE
block must compute what a dense twin built from its decoded experts
computes, and a table of tampered checkpoints (tensors, record, digests,
index, files) must each be refused with a message naming what is wrong,
the directory left as it was. Loads of a quantized checkpoint keep no more
memory than loads of its float twin, and writes to a loaded model never
reach its files."""

import copy
import json
import os
import shutil
import stat
import struct
from collections import Counter

# Every config is built here: nothing may be fetched from a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import blake3
import numpy as np
import pytest
import torch
from safetensors import safe_open
from safetensors.torch import load_file, save_file
from transformers import AutoModelForCausalLM

from helpers import (
    CKPT_BAD_FILE_NAME, CKPT_BITS, CKPT_CUT, CKPT_DENSE, CKPT_KIND, CKPT_MISFIT, CKPT_MISSING, CKPT_MIXED_DIGESTS,
    CKPT_NEWER, CKPT_NO_DIGESTS, CKPT_NOT_FINITE, CKPT_NOT_IN_CHECKPOINT, CKPT_NOT_IN_MODEL, CKPT_NOT_REGULAR,
    CKPT_NOT_WHERE_LISTED, CKPT_OUTSIDE, CKPT_RESIDUAL, CKPT_SCALE, CKPT_SIGNS, CKPT_TABLE, CKPT_TWICE,
    CKPT_UNEXPECTED, CKPT_UNLISTED, CKPT_WRONG_DIGEST, DENSE_SHAPE, FLOAT_LOAD, HERE, OUTPUT_EMBEDDINGS,
    TRELLIS_ROUNDING_FACTOR, greedy, run_script, tiny_model,
)
from reference import dense_map
from zor.convert import quantize_experts
from zor.nn import TrellisLinear, TrellisMoE, quantize_model
from zor.pretrained import quantize_pretrained

PROMPT, NEW_TOKENS = 10, 8
FORMAT_V1 = os.path.join(HERE, "data", "format-v1")


def raw_header(path):
    """(header without its metadata, metadata, where the data begins) of a
    safetensors file, parsed here."""
    data = open(path, "rb").read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    return header, header.pop("__metadata__", {}), 8 + length


def blake3_of_tensors(path):
    """{name: BLAKE3 hex of the bytes the file stores for it}."""
    data = open(path, "rb").read()
    header, _, start = raw_header(path)
    return {name: blake3.blake3(data[start + e["data_offsets"][0]:start + e["data_offsets"][1]]).hexdigest()
            for name, e in header.items()}


# model, its element type, config entries, bits, bits2, TrellisLinear and TrellisMoE layers expected, what stays dense
SHARED_EXPERT_GATES = {f"model.layers.{i}.mlp.shared_expert_gate": DENSE_SHAPE.format(1, 128) for i in range(2)}
MODELS = [
    ("llama", torch.float32, {}, 2, 1, 14, 0, {}),
    ("llama", torch.bfloat16, {"tie_word_embeddings": True}, 3, None, 14, 0, {}),
    ("qwen2", torch.float32, {}, 3, None, 14, 0, {}),
    ("mixtral", torch.float32, {}, 2, 1, 8, 2, {}),
    ("qwen2_moe", torch.float32, {}, 4, None, 14, 2, SHARED_EXPERT_GATES),
]


@pytest.mark.parametrize("kind, dtype, config, bits, bits2, linear, experts, dense", MODELS,
                         ids=[f"{kind}-{str(dtype)[6:]}{'-tied' * bool(config)}" for kind, dtype, config, *_ in MODELS])
def test_a_quantized_model_loads_in_a_fresh_process_bit_for_bit(tmp_path, kind, dtype, config, bits, bits2, linear,
                                                                 experts, dense):
    model = tiny_model(kind, dtype=dtype, **config)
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
    assert (record["quant_method"], record["format_version"]) == ("zor", 2)
    assert record["modules"].keys() == quantized.keys()
    # A guard under the float weight's name of every quantized module, and
    # the digest of every tensor written (a tied head is not written).
    header, metadata, _ = raw_header(directory / "model.safetensors")
    parameter = {"TrellisLinear": "weight", "TrellisMoE": "gate_up_proj"}
    guards = {f"{name}.{parameter[kind]}" for name, kind in quantized.items()}
    assert {name for name, e in header.items() if (e["dtype"], e["shape"]) == ("U8", [0])} == guards
    assert ("lm_head.weight" in header) == (not config)
    digests = json.loads(metadata["zor_digests"])
    assert digests == {"algorithm": "blake3", "tensors": blake3_of_tensors(directory / "model.safetensors")}

    prompt = torch.from_numpy(np.random.default_rng(7).integers(0, 256, (2, PROMPT)))
    with torch.no_grad():
        logits = model(prompt).logits
        tokens = model.generate(prompt, **greedy(prompt, NEW_TOKENS))
    torch.save(prompt, tmp_path / "prompt.pt")
    # One load registers with transformers after transformers has loaded its
    # quantizers, one never imports zor (the installed zor registers itself),
    # the others import zor first.
    order = {"qwen2": ["transformers-first"], "mixtral": ["no-import"]}.get(kind, [])
    proc = run_script("load_pretrained.py", directory, tmp_path / "prompt.pt", tmp_path / "loaded.pt", NEW_TOKENS,
                      *order)
    assert proc.returncode == 0, proc.stderr
    loaded = torch.load(tmp_path / "loaded.pt")
    assert loaded["kinds"] == quantized
    assert torch.equal(loaded["logits"], logits)
    assert torch.equal(loaded["tokens"], tokens)


def assembled(directory):
    """The model a checkpoint directory holds, put together here from its
    config and its files' tensors (each trellis layer made from its own)."""
    from transformers import AutoConfig

    config = AutoConfig.from_pretrained(directory)
    record = json.load(open(os.path.join(directory, "config.json")))["quantization_config"]
    stored = {}
    for name in sorted(os.listdir(directory)):
        if name.endswith(".safetensors"):
            stored.update(load_file(os.path.join(directory, name)))
    model = AutoModelForCausalLM.from_config(config).eval()
    for name, entry in record["modules"].items():
        own = {key[len(name) + 1:]: t for key, t in stored.items() if key.startswith(f"{name}.")}
        stored = {key: t for key, t in stored.items() if not key.startswith(f"{name}.")}
        if entry["kind"] == "TrellisLinear":
            layer = TrellisLinear.from_packed(**own)
        else:
            layer = TrellisMoE.from_packed(**own, activation_type=0)
        owner, _, attribute = name.rpartition(".")
        setattr(model.get_submodule(owner), attribute, layer)
    assert model.load_state_dict(stored, strict=False).unexpected_keys == []
    return model


@pytest.mark.parametrize("kind", ["llama", "mixtral"])
def test_a_checkpoint_of_format_version_1_loads_as_it_was_written(kind):
    # llama: save_pretrained, one file, two stages; mixtral: python -m zor
    # quantize, shards and an index (tests/data/format-v1/make.py, run with
    # the zor that wrote version 1).
    directory = os.path.join(FORMAT_V1, kind)
    assert json.load(open(os.path.join(directory, "config.json")))["quantization_config"]["format_version"] == 1
    prompt = torch.tensor([[1, 5, 9, 33, 62]])
    with torch.no_grad():
        assert torch.equal(AutoModelForCausalLM.from_pretrained(directory)(prompt).logits,
                           assembled(directory)(prompt).logits)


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




# ------------------------------------------ loads that are not zor's own ----

Q = "model.layers.0.self_attn.q_proj"
WHAT = f"TrellisLinear {Q}"


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A quantized tiny Qwen2 (biases, two stages) saved by save_pretrained,
    and its logits for a prompt."""
    model = tiny_model("qwen2")
    quantize_model(model, 2, bits2=1, progress=False)
    directory = tmp_path_factory.mktemp("saved") / "qwen2"
    model.save_pretrained(directory)
    prompt = torch.tensor([[3, 1, 4, 1, 5, 9, 2, 6]])
    with torch.no_grad():
        logits = model(prompt).logits
    torch.save(prompt, directory.parent / "prompt.pt")
    return directory, logits


REMOVED = object()


def replaced_record(make):
    """A tampering of config.json: its quantization_config replaced by
    make(record) (REMOVED: taken out)."""
    def tamper(directory):
        config = json.loads((directory / "config.json").read_text())
        new = make(config["quantization_config"])
        if new is REMOVED:
            del config["quantization_config"]
        else:
            config["quantization_config"] = new
        (directory / "config.json").write_text(json.dumps(config))
    return tamper


def record(change):
    """A tampering of config.json's quantization_config, edited in place by change(record)."""
    return replaced_record(lambda r: change(r) or r)


def other_method(name):
    return replaced_record(lambda r: {**r, "quant_method": name})


# (how zor is there, a change of the record, what the load does): "ours"
# computes the saved model's logits; "refused" raises transformers' error
# about the guards' sizes; "first forward" loads through another method's
# own layers and fails when they meet the empty guard.
PLAIN_LOADS = {
    "installed, not imported": ("no-import", {}, None, "ours"),
    "not installed": ("no-import", {"ZOR_AUTOREGISTER": "0"}, None, "refused"),
    "record removed": ("import", {}, replaced_record(lambda r: REMOVED), "refused"),
    "record null": ("import", {}, replaced_record(lambda r: None), "refused"),
    "another method, unknown": ("import", {}, other_method("trellis-v9"), "refused"),
    "another method, transformers' own": ("import", {}, other_method("gemma"), "first forward"),
}


@pytest.mark.parametrize("case", PLAIN_LOADS)
def test_a_load_that_is_not_zors_fails_loudly_or_computes_the_trellis_model(saved, tmp_path, case):
    directory, logits = saved
    mode, env, tamper, outcome = PLAIN_LOADS[case]
    copy_ = tmp_path / "copy"
    shutil.copytree(directory, copy_)
    if tamper is not None:
        tamper(copy_)
    proc = run_script("load_pretrained.py", copy_, directory.parent / "prompt.pt", tmp_path / "loaded.pt", 1, mode,
                      env=env)
    if outcome == "ours":
        assert proc.returncode == 0, proc.stderr
        loaded = torch.load(tmp_path / "loaded.pt")
        assert set(loaded["kinds"].values()) == {"TrellisLinear"}
        assert torch.equal(loaded["logits"], logits)
        return
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    if outcome == "refused":
        # The report lists the guards (layers folded: model.layers.{0, 1}.self_attn.q_proj.weight).
        assert FLOAT_LOAD in last and "self_attn.q_proj.weight" in proc.stderr and "MISMATCH" in proc.stderr
    else:
        assert last.startswith("RuntimeError") and "0x128" in last, proc.stderr[-2000:]
    assert not (tmp_path / "loaded.pt").exists()


# ---------------------------------------------------- tampered checkpoints ----

def digests_of_file(tensors):
    return json.dumps({"algorithm": "blake3", "tensors": {
        name: blake3.blake3(t.contiguous().reshape(-1).view(torch.uint8).numpy()).hexdigest()
        for name, t in tensors.items()}})


def tensors(change, digests="fresh"):
    """A tampering that rewrites model.safetensors with change(tensors)
    applied, recording the digests of what it wrote ("fresh": what an
    editor that knows the format does, so that the checks behind the
    digests are what refuses) or keeping those of the original ("kept")."""
    def tamper(directory):
        path = directory / "model.safetensors"
        with safe_open(path, framework="pt") as f:
            metadata = f.metadata()
        t = load_file(path)
        change(t)
        if digests == "fresh":
            metadata["zor_digests"] = digests_of_file(t)
        elif digests == "none":
            del metadata["zor_digests"]
        save_file(t, path, metadata=metadata)
    return tamper


def file_bytes(change):
    """A tampering of model.safetensors' bytes: change(data, header, start)."""
    def tamper(directory):
        path = directory / "model.safetensors"
        data = bytearray(path.read_bytes())
        header, _, start = raw_header(path)
        change(data, header, start)
        path.write_bytes(bytes(data))
    return tamper


def flip_byte(data, header, start):
    begin = start + header[f"{Q}.trellis_packed"]["data_offsets"][0]
    data[begin + 5] ^= 0x10


def zero_data(data, header, start):
    data[start:] = bytes(len(data) - start)


def cut_short(directory):
    path = directory / "model.safetensors"
    path.write_bytes(path.read_bytes()[:-1])


def last_tensor(path):
    """The name of the tensor stored last in a safetensors file, and the
    byte at which its data ends."""
    header, _, start = raw_header(path)
    name = max(header, key=lambda name: header[name]["data_offsets"][1])
    return name, start + header[name]["data_offsets"][1]


def first_with_bytes(path):
    header, _, _ = raw_header(path)
    return min(name for name, e in header.items() if e["data_offsets"][1] > e["data_offsets"][0])


def with_row(name, row):
    def change(t):
        t[name][0] = torch.tensor(row, dtype=torch.int32)
    return change


def swap(a, b):
    def change(t):
        t[a], t[b] = t[b], t[a]
    return change


FILE = lambda d: d / "model.safetensors"
Q1 = "model.layers.1.self_attn.q_proj"
TAMPERED = {
    # the tensors' sizes, types and names, before anything is read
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
    "float weight in place of the guard": (
        tensors(lambda t: t.update({f"{Q}.weight": torch.zeros(128, 128)})),
        lambda d: CKPT_MISFIT.format(f"{Q}.weight", "float32", (128, 128), WHAT, "uint8", (0,))),
    "guard missing": (tensors(lambda t: t.pop(f"{Q}.weight")), lambda d: CKPT_MISSING.format(f"{Q}.weight", WHAT)),
    "block table shape": (tensors(lambda t: t.update({f"{Q}.blocks_m_meta": torch.zeros(1, 3, dtype=torch.int32)})),
                          lambda d: CKPT_MISFIT.format(f"{Q}.blocks_m_meta", "int32", (1, 3), WHAT, "int32", "(*, 4)")),
    "dense tensor missing": (tensors(lambda t: t.pop("model.norm.weight")),
                             lambda d: CKPT_NOT_IN_CHECKPOINT.format("model.norm.weight")),
    "dense tensor shape": (tensors(lambda t: t.update({"model.norm.weight": torch.ones(127)})),
                           lambda d: CKPT_DENSE.format("model.norm.weight", (127,), (128,))),
    "stray tensor": (tensors(lambda t: t.update({"model.extra": torch.zeros(3)})),
                     lambda d: CKPT_NOT_IN_MODEL.format("model.extra")),
    "cut short": (cut_short, lambda d: CKPT_CUT.format(FILE(d), *last_tensor(FILE(d)), os.path.getsize(FILE(d)))),
    # the record
    "module left out of the record": (record(lambda r: r["modules"].pop(Q) and None),
                                      lambda d: CKPT_UNLISTED.format(f"{Q}.weight", Q)),
    "newer format": (record(lambda r: r.update(format_version=3)), lambda d: CKPT_NEWER.format(3, 2)),
    "format version lowered to 1": (record(lambda r: r.update(format_version=1)), lambda d: CKPT_UNEXPECTED.format(
        "model.layers.0.mlp.down_proj.weight", "TrellisLinear model.layers.0.mlp.down_proj")),
    "unknown kind": (record(lambda r: r["modules"][Q].update(kind="TrellisConv")),
                     lambda d: CKPT_KIND.format(Q, "TrellisConv")),
    # what the quantizer writes, after loading
    "scale not finite": (tensors(lambda t: t[f"{Q}.wscale"].fill_(float("nan"))),
                         lambda d: CKPT_NOT_FINITE.format(f"{Q}.wscale")),
    "scale beyond fp32": (tensors(lambda t: t[f"{Q}.wscale"].fill_(1e300)),
                          lambda d: CKPT_SCALE.format(f"{Q}.wscale", 1e300)),
    "negative scale": (tensors(lambda t: t[f"{Q}.wscale"].fill_(-0.5)), lambda d: CKPT_SCALE.format(f"{Q}.wscale", -0.5)),
    "second stage scale beyond fp32": (tensors(lambda t: t[f"{Q}.inv_resid_scale2"].fill_(1e300)),
                                       lambda d: CKPT_RESIDUAL.format(f"{Q}.inv_resid_scale2", 1e300,
                                                                      load_file(FILE(d))[f"{Q}.wscale"].item())),
    "sign vector entry 7": (tensors(lambda t: t[f"{Q}.sv"].__setitem__(3, 7.0)), lambda d: CKPT_SIGNS.format(f"{Q}.sv", 3, 7.0)),
    "sign vector entry 0": (tensors(lambda t: t[f"{Q}.su"].__setitem__(100, 0.0)),
                            lambda d: CKPT_SIGNS.format(f"{Q}.su", 100, 0.0)),
    "block table that does not fit": (tensors(with_row(f"{Q}.blocks_n_meta", [64, 128, 7, 0])),
                                      lambda d: CKPT_TABLE.format(f"{Q}.blocks_n_meta", 128, 128)),
    "block table valid but not the quantizer's": (
        tensors(lambda t: t.update({f"{Q}.blocks_n_meta": torch.tensor([[0, 64, 6, 0], [64, 64, 6, 0]], dtype=torch.int32)})),
        lambda d: CKPT_TABLE.format(f"{Q}.blocks_n_meta", 128, 128)),
    # bytes that differ from those the digests were taken of
    "one flipped byte": (file_bytes(flip_byte), lambda d: CKPT_WRONG_DIGEST.format(f"{Q}.trellis_packed", FILE(d))),
    "zeroed data": (file_bytes(zero_data), lambda d: CKPT_WRONG_DIGEST.format(first_with_bytes(FILE(d)), FILE(d))),
    "tensors of one shape swapped between layers": (
        tensors(swap(f"{Q}.trellis_packed", f"{Q1}.trellis_packed"), digests="kept"),
        lambda d: CKPT_WRONG_DIGEST.format(f"{Q}.trellis_packed", FILE(d))),
    "edited dense tensor": (tensors(lambda t: t["model.embed_tokens.weight"].add_(1e-3), digests="kept"),
                            lambda d: CKPT_WRONG_DIGEST.format("model.embed_tokens.weight", FILE(d))),
    "scale zeroed": (tensors(lambda t: t[f"{Q}.wscale"].fill_(0.0), digests="kept"),
                     lambda d: CKPT_WRONG_DIGEST.format(f"{Q}.wscale", FILE(d))),
    "digests removed": (tensors(lambda t: None, digests="none"), lambda d: CKPT_NO_DIGESTS.format(d, 2)),
}


def listing(directory):
    """What a directory holds: each entry's kind and, for a regular file, its bytes."""
    entries = {}
    for root, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            mode = os.lstat(path).st_mode
            entries[path] = open(path, "rb").read() if stat.S_ISREG(mode) else stat.S_IFMT(mode)
    return entries


@pytest.mark.parametrize("case", TAMPERED)
def test_a_tampered_checkpoint_is_refused_naming_what_is_wrong(saved, tmp_path, case):
    tamper, message = TAMPERED[case]
    directory = tmp_path / "tampered"
    shutil.copytree(saved[0], directory)
    tamper(directory)
    before = listing(directory)
    with pytest.raises(RuntimeError) as info:
        AutoModelForCausalLM.from_pretrained(str(directory))
    assert str(info.value) == message(directory)
    assert listing(directory) == before


def test_digests_are_skipped_for_storage_one_trusts(saved, tmp_path, monkeypatch):
    directory = tmp_path / "flipped"
    shutil.copytree(saved[0], directory)
    file_bytes(flip_byte)(directory)
    monkeypatch.setenv("ZOR_VERIFY_DIGESTS", "0")
    model = AutoModelForCausalLM.from_pretrained(str(directory))
    assert isinstance(model.get_submodule(Q), TrellisLinear)  # loaded, with the flipped byte


# A version-1 checkpoint has no digests: the checks of what the quantizer
# writes are all that stands between its edited values and a model.
MOE = "model.layers.0.mlp.experts"
V1_TAMPERED = {
    "expert sign": ("w13_SU", lambda t: t.__setitem__((1, 5), -2.0), lambda: CKPT_SIGNS.format(f"{MOE}.w13_SU", 133, -2.0)),
    "expert scale": ("w2_Wscale", lambda t: t.__setitem__(0, -1.0), lambda: CKPT_SCALE.format(f"{MOE}.w2_Wscale", -1.0)),
    "expert table": ("blocks_m_w2_meta", lambda t: t.__setitem__((0, 2), 5),
                     lambda: CKPT_TABLE.format(f"{MOE}.blocks_m_w2_meta", 64, 64)),
}


@pytest.mark.parametrize("case", V1_TAMPERED)
def test_a_tampered_version_1_checkpoint_is_refused_by_what_the_quantizer_writes(tmp_path, case):
    buffer, change, message = V1_TAMPERED[case]
    directory = tmp_path / "mixtral"
    shutil.copytree(os.path.join(FORMAT_V1, "mixtral"), directory)
    index = json.loads((directory / "model.safetensors.index.json").read_text())
    path = directory / index["weight_map"][f"{MOE}.{buffer}"]
    t = load_file(path)
    change(t[f"{MOE}.{buffer}"])
    save_file(t, path, metadata={"format": "pt"})
    with pytest.raises(RuntimeError) as info:
        AutoModelForCausalLM.from_pretrained(str(directory))
    assert str(info.value) == message()


# ------------------------------------------------ indexes and their files ----

@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A tiny Llama quantized by the quantizer of model directories (shards,
    an index holding the digests), and the same model with another seed."""
    work = tmp_path_factory.mktemp("written")
    tiny_model("llama").save_pretrained(work / "source")
    for seed in (0, 1):
        quantize_pretrained(work / "source", work / f"seed{seed}", 2, seed=seed, progress=False)
    return work


def shard_of(directory, name):
    return json.loads((directory / "model.safetensors.index.json").read_text())["weight_map"][name]


def index(change):
    def tamper(directory, work):
        path = directory / "model.safetensors.index.json"
        content = json.loads(path.read_text())
        change(content["weight_map"], directory, work)
        path.write_text(json.dumps(content))
    return tamper


def entry(name):
    """An index whose entries for the first shard's tensors name `name` (given the work directory)."""
    def change(weight_map, directory, work):
        first = sorted(set(weight_map.values()))[0]
        for tensor, file in weight_map.items():
            if file == first:
                weight_map[tensor] = name(work)
    return change


def relink(make):
    """Replaces the shard holding q_proj's packed words by make(shard path, work)."""
    def tamper(directory, work):
        path = directory / shard_of(directory, f"{Q}.trellis_packed")
        make(path, work)
    return tamper


def outside_link(path, work):
    outside = work / "elsewhere.safetensors"
    shutil.copyfile(path, outside)
    path.unlink()
    path.symlink_to(outside)


def fifo(path, work):
    path.unlink()
    os.mkfifo(path)


def other_seed(path, work):
    shutil.copyfile(work / "other" / path.name, path)


def in_two_files(directory, work):
    """q_proj's su copied into the first shard as well."""
    first = directory / sorted(set(json.loads((directory / "model.safetensors.index.json").read_text())
                                   ["weight_map"].values()))[0]
    t = load_file(first)
    t[f"{Q}.su"] = load_file(directory / shard_of(directory, f"{Q}.su"))[f"{Q}.su"]
    save_file(t, first, metadata={"format": "pt"})


SHARD = lambda d: d / shard_of(d, f"{Q}.trellis_packed")
FIRST_SHARD = lambda d: sorted(d.glob("model-*.safetensors"))[0]
INDEXED = {
    "absolute path in the index": (index(entry(lambda work: "/etc/passwd")),
                                   lambda d, w: CKPT_BAD_FILE_NAME.format(d / "model.safetensors.index.json", "/etc/passwd")),
    "path out of the directory": (index(entry(lambda work: "../elsewhere.safetensors")),
                                  lambda d, w: CKPT_BAD_FILE_NAME.format(d / "model.safetensors.index.json",
                                                                         "../elsewhere.safetensors")),
    "symlinked shard": (relink(outside_link), lambda d, w: CKPT_OUTSIDE.format(
        SHARD(d), d, os.path.realpath(w / "elsewhere.safetensors"))),
    "named pipe": (relink(fifo), lambda d, w: CKPT_NOT_REGULAR.format(SHARD(d))),
    "a tensor in two files": (in_two_files, lambda d, w: CKPT_TWICE.format(f"{Q}.su", FIRST_SHARD(d), SHARD(d))),
    "a tensor elsewhere than listed": (
        index(lambda m, d, w: m.update({f"{Q}.su": FIRST_SHARD(d).name})),
        lambda d, w: CKPT_NOT_WHERE_LISTED.format(f"{Q}.su", SHARD(d), FIRST_SHARD(d).name)),
    # the shard of the same unit with other signs: its tables and guard are the same bytes, its su is not
    "a shard of another checkpoint": (relink(other_seed), lambda d, w: CKPT_WRONG_DIGEST.format(f"{Q}.su", SHARD(d))),
}


@pytest.mark.parametrize("case", INDEXED)
def test_an_index_that_reaches_other_files_or_lies_is_refused_before_anything_is_read(written, tmp_path, case):
    tamper, message = INDEXED[case]
    directory = tmp_path / "checkpoint"
    shutil.copytree(written / "seed0", directory)
    shutil.copytree(written / "seed1", tmp_path / "other")
    tamper(directory, tmp_path)
    before = listing(tmp_path)
    with pytest.raises(RuntimeError) as info:
        AutoModelForCausalLM.from_pretrained(str(directory))
    assert str(info.value) == message(directory, tmp_path)
    assert listing(tmp_path) == before


def test_shards_of_two_saves_are_refused(tmp_path):
    for seed in (0, 1):
        model = tiny_model("llama", seed=seed)
        quantize_model(model, 2, seed=seed, progress=False)
        model.save_pretrained(tmp_path / f"seed{seed}", max_shard_size="200KB")
    shards = sorted((tmp_path / "seed0").glob("model-*.safetensors"))
    assert len(shards) > 1 and "zor_digests" not in (tmp_path / "seed0" / "model.safetensors.index.json").read_text()
    shutil.copyfile(tmp_path / "seed1" / shards[-1].name, shards[-1])
    with pytest.raises(RuntimeError) as info:
        AutoModelForCausalLM.from_pretrained(str(tmp_path / "seed0"))
    assert str(info.value) == CKPT_MIXED_DIGESTS.format(shards[0], shards[-1])


def test_a_snapshot_of_the_hub_cache_loads_through_its_links(written, tmp_path):
    # REPO/snapshots/REVISION/NAME -> ../../blobs/HASH, as the hub's cache lays out a download.
    repo = tmp_path / "models--someone--tiny"
    snapshot = repo / "snapshots" / "0123abc"
    (repo / "blobs").mkdir(parents=True)
    snapshot.mkdir(parents=True)
    for n, path in enumerate(sorted((written / "seed0").iterdir())):
        shutil.copyfile(path, repo / "blobs" / f"blob{n}")
        (snapshot / path.name).symlink_to(f"../../blobs/blob{n}")
    model = AutoModelForCausalLM.from_pretrained(str(snapshot))
    assert isinstance(model.get_submodule(Q), TrellisLinear)


def test_loads_of_a_quantized_checkpoint_keep_no_more_than_loads_of_its_float_twin(tmp_path):
    # Trellis layers hold several times the tensors of the float layers they
    # replace: a reader that keeps anything per tensor read shows here.
    model = tiny_model("llama", hidden_size=64, intermediate_size=128, vocab_size=64)
    model.save_pretrained(tmp_path / "float")
    quantize_model(model, 2, progress=False)
    model.save_pretrained(tmp_path / "quantized")
    proc = run_script("load_growth.py", 1, 8, tmp_path / "quantized", tmp_path / "float", timeout=300)
    assert proc.returncode == 0, proc.stderr
    growth = json.loads(proc.stdout.splitlines()[-1])
    quantized, plain = growth[str(tmp_path / "quantized")], growth[str(tmp_path / "float")]
    assert quantized <= plain + 1024, f"{quantized:.0f} bytes kept per load, {plain:.0f} for the float model"

    # The loaded tensors are mapped from the file: writes to them stay in this process.
    stored = (tmp_path / "quantized" / "model.safetensors").read_bytes()
    loaded = AutoModelForCausalLM.from_pretrained(str(tmp_path / "quantized"))
    layer = loaded.get_submodule(Q)
    layer.sv.neg_()
    layer.trellis_packed.zero_()
    assert (tmp_path / "quantized" / "model.safetensors").read_bytes() == stored
