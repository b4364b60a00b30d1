"""The command line, ``python -m zor``, on a tiny Mixtral saved as a model
directory in bf16 (its experts stored one by one, as transformers saves
them):
``quantize`` writes the tensors quantize_model would save, and a run killed
mid-way (SIGKILL, then Ctrl-C) and run again on other thread counts ends
byte for byte as an uninterrupted run on one thread; other arguments on
that directory are refused; a table of bad input refused in one line with
nothing written (arguments, sources, calibration files, a directory another
run writes); a write that fails says so and the rerun resumes; ``inspect``
lists the quantized modules; ``generate`` continues as the model does in
this process, also sharded over two processes started by torchrun; with
``--ray``, two Ray workers (one of them killed mid-run) give the single
process's bytes, plain and calibrated."""

import fcntl
import json
import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import time

# Every config is built here: nothing may be fetched from a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import numpy as np
import pytest
import torch
from safetensors.torch import load_file, save_file

from helpers import (
    CKPT_NOT_REGULAR, HERE, NOT_A_CHECKPOINT, NOT_EMPTY, OTHER_RUN, OUTPUT_EMBEDDINGS, child_env, free_port, run_zor,
    tiny_model, torch_threads, zor_command,
)
from zor.cli import main
from zor.nn import quantize_model
from zor.pretrained import quantize_pretrained

BITS, BITS2 = 2, 1
UNITS = 10  # 8 attention projections and 2 expert sets


def float_model():
    return tiny_model("mixtral", dtype=torch.bfloat16)


def word_tokenizer():
    """A tokenizer of the words w0 ... w254 (and an unknown word), built here."""
    from tokenizers import Tokenizer, models, pre_tokenizers
    from transformers import PreTrainedTokenizerFast

    words = Tokenizer(models.WordLevel({**{f"w{i}": i for i in range(255)}, "?": 255}, unk_token="?"))
    words.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    return PreTrainedTokenizerFast(tokenizer_object=words, unk_token="?")


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """A tiny float Mixtral saved as a model directory, with a tokenizer."""
    directory = tmp_path_factory.mktemp("source") / "mixtral"
    float_model().save_pretrained(directory)
    word_tokenizer().save_pretrained(directory)
    assert any(".experts.0.w1.weight" in name for name in load_file(directory / "model.safetensors"))
    return directory


@pytest.fixture(scope="module")
def quantized(source, tmp_path_factory):
    """The source quantized by the command line on one thread."""
    directory = tmp_path_factory.mktemp("quantized") / "mixtral"
    proc = run_zor("--threads", 1, "quantize", source, directory, "--bits", BITS, "--bits2", BITS2, "--quiet")
    assert proc.returncode == 0, proc.stderr
    return directory


def checkpoint_tensors(directory):
    tensors = {}
    for name in sorted(os.listdir(directory)):
        if name.endswith(".safetensors"):
            tensors.update(load_file(directory / name))
    return tensors


def test_quantize_writes_what_quantize_model_saves(quantized, tmp_path):
    model = float_model()
    quantize_model(model, BITS, bits2=BITS2, progress=False)
    model.save_pretrained(tmp_path / "saved")
    expected, written = checkpoint_tensors(tmp_path / "saved"), checkpoint_tensors(quantized)
    assert written.keys() == expected.keys()
    assert all(torch.equal(written[name], expected[name]) for name in expected)
    assert written["model.layers.0.mlp.experts.w13_trellis_packed"].shape == (4, 8 * 16, 16 * BITS)


def files(directory):
    return {name: (directory / name).read_bytes() for name in sorted(os.listdir(directory))}


def unit_shards(directory):
    """Shards of quantized units on disk (shard 1 holds the dense rest)."""
    return [n for n in os.listdir(directory) if n.startswith("model-") and not n.startswith("model-00001-")]


def started(command, directory, shards, timeout=300):
    """Starts command and waits until `shards` unit shards are on disk."""
    child = subprocess.Popen(command, env=child_env(), cwd=HERE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
    deadline = time.monotonic() + timeout
    while not os.path.isdir(directory) or len(unit_shards(directory)) < shards:
        assert child.poll() is None and time.monotonic() < deadline, "the run ended before it could be stopped"
        time.sleep(0.005)
    return child


def test_a_stopped_run_resumes_to_the_same_bytes_on_any_thread_count(source, quantized, tmp_path):
    out = tmp_path / "resumed"
    command = lambda *threads: zor_command(*threads, "quantize", source, out, "--bits", BITS, "--bits2", BITS2,
                                           "--quiet")
    child = started(command("--threads", 2), out, 1)
    child.send_signal(signal.SIGKILL)
    child.communicate(timeout=60)
    assert not (out / "model.safetensors.index.json").exists()
    # Ctrl-C: one line, and the process ends as an interrupted one does.
    child = started(command("--threads", 4), out, 4)  # again, keeping what the first run finished
    child.send_signal(signal.SIGINT)
    _, stderr = child.communicate(timeout=60)
    assert child.returncode == -signal.SIGINT
    assert stderr.splitlines() == ["python -m zor quantize: interrupted: run the same command again to resume: "
                                   "the finished shards are kept"]
    kept = len(unit_shards(out))
    assert 4 <= kept < UNITS
    proc = subprocess.run(command(), env=child_env(), cwd=HERE, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert files(out) == files(quantized)

    other = run_zor("quantize", source, out, "--bits", 3, "--bits2", BITS2, "--quiet")
    assert other.returncode != 0
    assert OTHER_RUN.format(out, "bits 2, not 3") in other.stderr
    assert files(out) == files(quantized)


def tensor_bytes(directory):
    return sum(t.nbytes for t in checkpoint_tensors(directory).values())


def test_inspect_reports_every_modules_bits_and_the_sizes(source, quantized, tmp_path):
    proc = run_zor("inspect", quantized)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["module", "kind", "shape", "bits", "bpw", "size", "tier"]
    rows = {line.split()[0]: line.split() for line in lines[1:1 + UNITS]}
    assert len(rows) == UNITS and all(row[-1] == rows["model.layers.0.self_attn.q_proj"][-1] for row in rows.values())
    # Packed words, two fp32 sign vectors, one block table row (128 bits)
    # per power of two of each side, two float64 scales.
    linear = lambda m, k: m * k * (BITS + BITS2) + 32 * (m + k) + 128 * (bin(m).count("1") + bin(k).count("1")) + 128
    q, kv = linear(128, 128), linear(64, 128)  # 4 query heads and 2 key-value heads of 32
    assert rows["model.layers.0.self_attn.q_proj"][1:7] == ["TrellisLinear", "128", "x", "128", "2+1",
                                                           f"{q / 128 ** 2:.3f}"]
    assert rows["model.layers.0.self_attn.k_proj"][6] == f"{kv / (64 * 128):.3f}"
    # 4 experts of hidden 128, intermediate 128: their packed words, sign
    # vectors (w13_SU, w13_SV, w2_SU, w2_SV), fp32 scales and four tables.
    experts = 4 * 3 * 128 * 128 * BITS + 32 * (4 * 256 + 128 + 4 * 128 + 128) + 32 * 8 + 4 * 128
    assert rows["model.layers.1.mlp.experts"][1] == "TrellisMoE"
    assert rows["model.layers.1.mlp.experts"][-4] == f"{experts / (4 * 3 * 128 ** 2):.3f}"  # then the size and tier
    assert "4 x (256 x 128, 128 x 128)" in lines[[l.split()[0] for l in lines].index("model.layers.1.mlp.experts")]
    summary = lines[1 + UNITS:]
    weights = 2 * (2 * 128 * 128 + 2 * 64 * 128 + 4 * 3 * 128 * 128)  # 2 blocks
    average = 2 * (2 * q + 2 * kv + experts) / weights
    assert summary[0].startswith(f"quantized: {UNITS} modules, ") and \
        summary[0].endswith(f", {weights} weights at {average:.3f} bits per weight (packed words, sign vectors, "
                            "scales, block tables)")
    ratio = tensor_bytes(source) / tensor_bytes(quantized)
    assert summary[2].endswith(f"; compression ratio {ratio:.2f}") and "source: unknown" not in summary[2]
    assert summary[3].startswith("format version ")
    # every tensor's digest checked: 8 two-stage linear layers and 2 expert sets with their guards, 9 dense tensors
    assert summary[4] == f"digests of all {8 * 9 + 2 * 13 + 9} tensors match"

    # A checkpoint saved from Python does not know its source.
    model = float_model()
    quantize_model(model, BITS, progress=False)
    model.save_pretrained(tmp_path / "saved")
    proc = run_zor("inspect", tmp_path / "saved")
    assert proc.returncode == 0, proc.stderr
    assert "source: unknown (the record names no source); compression ratio unknown" in proc.stdout


def test_output_cut_short_by_its_reader_ends_the_command_quietly(quantized):
    read, write = os.pipe()
    os.close(read)  # `inspect DIR | head` once head has left
    try:
        proc = subprocess.run(zor_command("inspect", quantized), env=child_env(), cwd=HERE, stdout=write,
                              stderr=subprocess.PIPE, text=True, timeout=300)
    finally:
        os.close(write)
    assert (proc.returncode, proc.stderr) == (1, "")


def test_layer_bits_and_a_budget_are_recorded_and_inspected(source, tmp_path, monkeypatch):
    rules = ["v_proj=3", "layers.1.*=4", "q_proj=2+2"]
    proc = run_zor("quantize", source, tmp_path / "rules", "--bits", BITS, "--layer-bits", *rules, "--quiet")
    assert proc.returncode == 0, proc.stderr
    model = float_model()
    quantize_model(model, BITS, layer_bits=rules, progress=False)
    model.save_pretrained(tmp_path / "saved")
    expected, written = checkpoint_tensors(tmp_path / "saved"), checkpoint_tensors(tmp_path / "rules")
    assert written.keys() == expected.keys() and all(torch.equal(written[n], expected[n]) for n in expected)
    lines = run_zor("inspect", tmp_path / "rules").stdout.splitlines()
    bits = {line.split()[0]: line.split()[-5] for line in lines[1:1 + UNITS]}  # then bpw, size and tier
    assert (bits["model.layers.0.self_attn.v_proj"], bits["model.layers.0.self_attn.q_proj"],
            bits["model.layers.0.self_attn.k_proj"], bits["model.layers.1.self_attn.q_proj"],
            bits["model.layers.1.mlp.experts"]) == ("3", "2+2", "2", "4", "4/4")
    other = run_zor("quantize", source, tmp_path / "rules", "--bits", BITS, "--layer-bits", "v_proj=4", "--quiet")
    assert other.returncode == 1 and "holds a checkpoint of another run (layer_bits " in other.stderr

    proc = run_zor("quantize", source, tmp_path / "budget", "--target-bpw", 2.7, "--quiet")
    assert proc.returncode == 0, proc.stderr
    summary = run_zor("inspect", tmp_path / "budget").stdout.splitlines()[1 + UNITS]
    average = float(summary.split(" weights at ")[1].split()[0])
    assert 2.5 < average <= 2.7

    # Resumed, the run takes the widths its record holds, measuring nothing.
    written = files(tmp_path / "budget")
    for name in sorted(unit_shards(tmp_path / "budget"))[-2:] + ["model.safetensors.index.json"]:
        os.remove(tmp_path / "budget" / name)
    from zor import convert

    monkeypatch.setattr(convert, "measured_errors", None)
    quantize_pretrained(str(source), str(tmp_path / "budget"), None, target_bpw=2.7, progress=False)
    assert files(tmp_path / "budget") == written


def test_generate_continues_as_the_model_does(quantized):
    model = float_model()
    quantize_model(model, BITS, bits2=BITS2, progress=False)
    ids = torch.tensor([[5, 17, 42, 9]])
    with torch.no_grad():
        expected = model.generate(ids, max_new_tokens=6, do_sample=False, attention_mask=torch.ones_like(ids),
                                  pad_token_id=model.generation_config.eos_token_id)
    proc = run_zor("generate", quantized, "--ids", 5, 17, 42, 9, "--max-new-tokens", 6)
    assert proc.returncode == 0, proc.stderr
    tokens, rate = proc.stdout.splitlines()
    assert [int(t) for t in tokens.split()] == expected[0].tolist()
    assert rate.startswith(f"{expected.shape[1] - 4} new tokens in ") and "tokens/s" in rate

    # Assisted by prompt lookup, on a prompt that repeats itself: the same tokens.
    repeating = [5, 17, 42, 9, 5, 17, 42, 9, 5, 17]
    ids = torch.tensor([repeating])
    with torch.no_grad():
        plain = model.generate(ids, max_new_tokens=6, do_sample=False, attention_mask=torch.ones_like(ids),
                               pad_token_id=model.generation_config.eos_token_id)
    proc = run_zor("generate", quantized, "--ids", *repeating, "--max-new-tokens", 6, "--prompt-lookup", 3)
    assert proc.returncode == 0, proc.stderr
    assert [int(t) for t in proc.stdout.splitlines()[0].split()] == plain[0].tolist()
    proc = run_zor("generate", quantized, "--ids", *repeating, "--prompt-lookup", 0)
    assert proc.returncode != 0 and "proposes 1 or more tokens, got 0" in proc.stderr

    # Sharded over the two processes torchrun starts, each on one thread.
    torchrun = [sys.executable, "-m", "torch.distributed.run", "--nproc-per-node", "2", "--master-addr", "127.0.0.1",
                "--master-port", str(free_port())]
    proc = subprocess.run(torchrun + zor_command("--threads", 1, "generate", quantized, "--ids", 5, 17, 42, 9,
                                                 "--max-new-tokens", 6, "--sharded")[1:],
                          env=child_env({"GLOO_SOCKET_IFNAME": "lo"}), cwd=HERE, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    tokens, rate = proc.stdout.splitlines()  # printed once, by the first rank
    assert [int(t) for t in tokens.split()] == expected[0].tolist()

    # The tokenizer travelled with the weights.
    proc = run_zor("generate", quantized, "--prompt", "w5 w17 w42 w9", "--max-new-tokens", 6)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[0] == word_tokenizer().decode(expected[0])


def test_a_gpt2_model_quantizes_its_conv1d_projections_loads_and_generates(tmp_path, capsys):
    # GPT-2's projections are transformers' Conv1D, whose weight is stored
    # transposed (in, out); its head is tied to the input embeddings.
    from transformers import AutoModelForCausalLM, GPT2Config

    torch.manual_seed(0)
    config = GPT2Config(vocab_size=256, n_embd=128, n_layer=2, n_head=4, n_positions=64, bos_token_id=0,
                        eos_token_id=0)
    AutoModelForCausalLM.from_config(config, dtype=torch.bfloat16).save_pretrained(tmp_path / "gpt2")
    main(["quantize", str(tmp_path / "gpt2"), str(tmp_path / "out"), "--bits", "3", "--quiet"])
    model = AutoModelForCausalLM.from_pretrained(tmp_path / "gpt2").eval()
    assert quantize_model(model, 3, progress=False) == {"lm_head": OUTPUT_EMBEDDINGS}
    model.save_pretrained(tmp_path / "saved")
    expected, written = checkpoint_tensors(tmp_path / "saved"), checkpoint_tensors(tmp_path / "out")
    assert written.keys() == expected.keys() and all(torch.equal(written[n], expected[n]) for n in expected)
    assert written["transformer.h.1.mlp.c_fc.trellis_packed"].shape == (512 * 128 // 256, 16 * 3)

    ids = torch.tensor([[5, 17, 42, 9]])
    with torch.inference_mode():
        tokens = model.generate(ids, max_new_tokens=6, do_sample=False, attention_mask=torch.ones_like(ids),
                                pad_token_id=0)
    capsys.readouterr()
    main(["generate", str(tmp_path / "out"), "--ids", "5", "17", "42", "9", "--max-new-tokens", "6"])
    assert capsys.readouterr().out.splitlines()[0].split() == [str(t) for t in tokens[0].tolist()]


def test_generate_refuses_a_float_model_and_says_when_no_trellis_layer_ran(source, tmp_path):
    proc = run_zor("generate", source, "--ids", 5, 17)
    assert (proc.returncode, proc.stderr) == (1, f"python -m zor generate: error: {NOT_A_CHECKPOINT.format(source)}\n")
    # A record of no quantized module (a run that found nothing to quantize wrote one).
    empty = tmp_path / "empty"
    tiny_model("llama").save_pretrained(empty)
    config = json.loads((empty / "config.json").read_text())
    config["quantization_config"] = {"quant_method": "zor", "format_version": 1, "modules": {}}
    (empty / "config.json").write_text(json.dumps(config))
    proc = run_zor("generate", empty, "--ids", 5, 17, "--max-new-tokens", 3)
    assert proc.returncode == 0, proc.stderr
    rate = proc.stdout.splitlines()[1]
    assert rate.startswith("3 new tokens in ") and "tokens/s" not in rate
    assert rate.endswith(" s from a float model: its quantization_config lists no quantized module, so no trellis "
                         "layer ran")


@pytest.mark.parametrize("command", [["inspect"], ["generate", "--ids", 5, 17]], ids=["inspect", "generate"])
def test_a_named_pipe_in_place_of_a_shard_is_refused_without_waiting(quantized, tmp_path, command):
    directory = tmp_path / "pipe"
    shutil.copytree(quantized, directory)
    shard = directory / "model-00002-of-00011.safetensors"
    shard.unlink()
    os.mkfifo(shard)
    proc = run_zor(command[0], directory, *command[1:], timeout=120)
    assert (proc.returncode, proc.stderr) == (1, f"python -m zor {command[0]}: error: "
                                                 f"{CKPT_NOT_REGULAR.format(shard)}\n")


# ---------------------------------------------------------- calibration ----

@pytest.fixture(scope="module")
def calibration_text(tmp_path_factory):
    words = np.random.default_rng(0).integers(0, 255, 2000)
    path = tmp_path_factory.mktemp("calibration") / "text.txt"
    path.write_text(" ".join(f"w{i}" for i in words))
    return path


CALIBRATION = ("--calibration-sequences", 6, "--calibration-length", 40)


def test_a_calibrated_run_writes_what_quantize_model_saves_and_resumes_to_the_same_bytes(source, calibration_text,
                                                                                          tmp_path):
    out = tmp_path / "calibrated"
    threads = torch.get_num_threads()
    command = ("--threads", threads, "quantize", source, out, "--bits", BITS, "--calibration", calibration_text,
               *CALIBRATION, "--quiet")
    proc = run_zor(*command)
    assert proc.returncode == 0, proc.stderr
    written = files(out)

    from zor.calibrate import calibration_tokens

    ids = calibration_tokens(str(calibration_text), str(source), 6, 40, seed=0)
    assert ids.shape == (6, 40) and ids.max() < 255  # words, never the unknown one
    model = float_model()
    quantize_model(model, BITS, calibration=ids, progress=False)
    model.save_pretrained(tmp_path / "saved")
    expected = checkpoint_tensors(tmp_path / "saved")
    assert checkpoint_tensors(out).keys() == expected.keys()
    assert all(torch.equal(checkpoint_tensors(out)[name], expected[name]) for name in expected)

    # A run that stopped with the units of the second block missing puts the
    # first block's layers back from their shards and makes the same bytes.
    shards = sorted(unit_shards(out))
    for name in shards[len(shards) // 2:] + ["model.safetensors.index.json"]:
        os.remove(out / name)
    proc = run_zor(*command)
    assert proc.returncode == 0, proc.stderr
    assert files(out) == written

    other = run_zor("quantize", source, out, "--bits", BITS, "--calibration", calibration_text,
                    "--calibration-sequences", 5, "--calibration-length", 40, "--quiet")
    assert other.returncode != 0 and "another run (calibration {" in other.stderr
    assert files(out) == written


def test_a_calibrated_run_reads_one_block_at_a_time_and_quantizes_the_head_as_the_whole_model_does(
        source, calibration_text, tmp_path, monkeypatch):
    from zor import blockwise
    from zor.calibrate import calibration_tokens

    # While a block runs, no other block holds a float tensor; the whole
    # source model is never loaded.
    loaded, release = [], blockwise.BlockwiseModel.release_block

    def checked_release(self, index):
        loaded.append([i for i, (_, block) in enumerate(self.blocks)
                       if any(not t.is_meta and t.is_floating_point() and t.dim() > 1
                              for m in block.modules() if type(m).__module__.startswith("transformers")
                              for t in m.parameters(recurse=False))])
        release(self, index)

    monkeypatch.setattr(blockwise.BlockwiseModel, "release_block", checked_release)
    monkeypatch.setattr("transformers.AutoModelForCausalLM.from_pretrained", None)
    ids = calibration_tokens(str(calibration_text), str(source), 6, 40, seed=0)
    quantize_pretrained(str(source), str(tmp_path / "out"), BITS, include=["*"], calibration=ids, progress=False)
    assert loaded == [[0], [1]]
    monkeypatch.undo()

    model = float_model()
    quantize_model(model, BITS, filter=lambda name, module: True, calibration=ids, progress=False)
    model.save_pretrained(tmp_path / "saved")
    expected, written = checkpoint_tensors(tmp_path / "saved"), checkpoint_tensors(tmp_path / "out")
    assert "lm_head.trellis_packed" in written and written.keys() == expected.keys()
    assert all(torch.equal(written[name], expected[name]) for name in expected)


# ------------------------------------------------------------- refusals ----

@pytest.fixture(scope="module")
def llama_source(tmp_path_factory):
    """A tiny float Llama saved as a model directory in bf16, with a tokenizer."""
    directory = tmp_path_factory.mktemp("source") / "llama"
    tiny_model("llama", dtype=torch.bfloat16).save_pretrained(directory)
    word_tokenizer().save_pretrained(directory)
    return directory


@pytest.fixture(scope="module")
def qwen2_source(tmp_path_factory):
    """A tiny float Qwen2 (biases on the query, key and value projections)."""
    directory = tmp_path_factory.mktemp("source") / "qwen2"
    tiny_model("qwen2").save_pretrained(directory)
    return directory


LAST_WEIGHT = "model.layers.1.mlp.down_proj.weight"
EXPERT_WEIGHT = "model.layers.1.block_sparse_moe.experts.3.w2.weight"  # as the source stores it


def spoiled(source, directory, change):
    """A copy of a source directory whose model.safetensors holds the tensors
    change(tensors) leaves."""
    shutil.copytree(source, directory)
    tensors = load_file(source / "model.safetensors")
    change(tensors)
    save_file(tensors, directory / "model.safetensors", metadata={"format": "pt"})
    return directory


def with_header(source, directory, change):
    """A copy of a source directory whose model.safetensors header is
    change(header) (the data as it was)."""
    shutil.copytree(source, directory)
    raw = (source / "model.safetensors").read_bytes()
    (length,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + length])
    change(header)
    text = json.dumps(header).encode()
    text += b" " * (-len(text) % 8)
    (directory / "model.safetensors").write_bytes(struct.pack("<Q", len(text)) + text + raw[8 + length:])
    return directory


def share_offsets(first, second):
    def change(header):
        header[second]["data_offsets"] = header[first]["data_offsets"]
    return change


def spoil(name, value):
    def change(tensors):
        tensors[name] = value(tensors[name])
    return change


def nan_at_start(t):
    t = t.clone()
    t.view(-1)[0] = float("nan")
    return t


def t5_directory(directory):
    from transformers import T5Config

    T5Config(d_model=64, num_layers=1, num_heads=2, d_kv=32, d_ff=128, vocab_size=100).save_pretrained(directory)
    return directory


def written(path, write):
    write(path)
    return path


def text_file(text):
    return lambda path: path.write_text(text)


# (id, the command's arguments from the fixtures e, its refusal after "python -m zor COMMAND: error: ")
REFUSALS = [
    ("bits", lambda e: ["quantize", e.llama, e.out, "--bits", 5],
     lambda e: "argument --bits: bits per weight must be 2, 3 or 4, got 5"),
    ("seed-beyond-the-generator", lambda e: ["quantize", e.llama, e.out, "--bits", 2, "--seed", 2**64,
                                             "--calibration", e.text, *CALIBRATION],
     lambda e: f"argument --seed: the seed must lie in [-2**63, 2**64 - 1], got {2**64}"),
    ("cpus-per-task-0", lambda e: ["quantize", e.llama, e.out, "--bits", 2, "--ray", "--cpus-per-task", 0],
     lambda e: "argument --cpus-per-task: must be at least 1, got 0"),
    ("cpus-per-task-negative", lambda e: ["quantize", e.llama, e.out, "--bits", 2, "--ray", "--cpus-per-task", -1],
     lambda e: "argument --cpus-per-task: must be at least 1, got -1"),
    ("cpus-with-a-cluster", lambda e: ["quantize", e.llama, e.out, "--bits", 2, "--ray", "auto", "--cpus", 2],
     lambda e: "argument --cpus: sets the CPUs of a Ray instance started here; a cluster at an ADDRESS has its own"),
    ("threads", lambda e: ["--threads", 0, "quantize", e.llama, e.out, "--bits", 2],
     lambda e: "argument --threads: must be at least 1, got 0"),
    ("no-model-directory", lambda e: ["quantize", e.tmp, e.out, "--bits", 2],
     lambda e: f"{e.tmp} is not a model directory: it has no config.json (quantize reads a local transformers model "
               "directory)"),
    ("not-a-causal-model", lambda e: ["quantize", t5_directory(e.tmp / "t5"), e.out, "--bits", 2],
     lambda e: f"{e.tmp / 't5'} holds a t5 model (T5Config), which transformers does not build as a causal language "
               "model (AutoModelForCausalLM): quantize reads causal language models"),
    ("nothing-to-quantize", lambda e: ["quantize", e.llama, e.out, "--bits", 2, "--exclude", "*"],
     lambda e: f"{e.llama} has nothing zor can quantize: no linear layer, Conv1D projection or expert set of a layout "
               "zor knows is chosen (--include and --exclude choose among them)"),
    ("nan-in-the-last-unit", lambda e: ["quantize", spoiled(e.llama, e.tmp / "nan", spoil(LAST_WEIGHT, nan_at_start)),
                                        e.out, "--bits", 2],
     lambda e: "layer model.layers.1.mlp.down_proj: weight must be finite, but it holds NaN or infinity"),
    ("int32-in-the-last-unit", lambda e: [
        "quantize", spoiled(e.llama, e.tmp / "int", spoil(LAST_WEIGHT, torch.Tensor.int)), e.out, "--bits", 2],
     lambda e: f"{e.tmp / 'int'} stores {LAST_WEIGHT} as int32: a weight to quantize must be floating-point"),
    ("int32-expert", lambda e: ["quantize", spoiled(e.mixtral, e.tmp / "expert",
                                                    spoil(EXPERT_WEIGHT, lambda t: t.int())),
                                e.out, "--bits", 2],
     lambda e: f"{e.tmp / 'expert'} stores {EXPERT_WEIGHT} (part of "
               "model.layers.1.mlp.experts.down_proj) as int32: a weight to quantize must be floating-point"),
    ("nan-bias", lambda e: ["quantize", spoiled(e.qwen2, e.tmp / "bias", spoil("model.layers.1.self_attn.v_proj.bias",
                                                                                nan_at_start)), e.out, "--bits", 2],
     lambda e: "layer model.layers.1.self_attn.v_proj: bias must be finite, but it holds NaN or infinity"),
    ("another-shape", lambda e: ["quantize", spoiled(e.llama, e.tmp / "shape",
                                                     spoil("model.norm.weight", lambda t: t[:64])), e.out, "--bits", 2],
     lambda e: f"{e.tmp / 'shape'} has tensor model.norm.weight of shape (64,), but the model its config.json "
               "describes needs (128,)"),
    ("overlapping-offsets", lambda e: ["quantize", with_header(e.llama, e.tmp / "overlap", share_offsets(
        "model.layers.1.self_attn.k_proj.weight", "model.layers.1.self_attn.v_proj.weight")), e.out, "--bits", 2],
     lambda e: f"checkpoint file {e.tmp / 'overlap' / 'model.safetensors'} is not a safetensors file: tensors "
               "model.layers.1.self_attn.k_proj.weight and model.layers.1.self_attn.v_proj.weight share bytes"),
    ("malformed-source-index", lambda e: ["quantize", written(e.tmp / "index", lambda p: (
        shutil.copytree(e.llama, p), (p / "model.safetensors.index.json").write_text('{"weight_map": 3}'))),
        e.out, "--bits", 2],
     lambda e: f"checkpoint index {e.tmp / 'index' / 'model.safetensors.index.json'} is malformed: "),
    ("calibration-missing", lambda e: ["quantize", e.mixtral, e.out, "--bits", 2, "--calibration", e.tmp / "no.txt"],
     lambda e: f"calibration file {e.tmp / 'no.txt'} does not exist"),
    ("calibration-short", lambda e: ["quantize", e.mixtral, e.out, "--bits", 2, "--calibration", e.text,
                                     "--calibration-sequences", 60, "--calibration-length", 40],
     lambda e: f"calibration file {e.text} holds 2000 tokens, 50 sequences of 40: fewer than the 60 asked; ask for "
               "fewer or shorter sequences"),
    ("calibration-binary-text", lambda e: ["quantize", e.mixtral, e.out, "--bits", 2, "--calibration",
                                           written(e.tmp / "b.txt", lambda p: p.write_bytes(b"w1 \xff w2"))],
     lambda e: f"calibration file {e.tmp / 'b.txt'} is not UTF-8 text (byte 3 is not): give a text file, or token ids "
               "in a .safetensors or .pt file"),
    ("calibration-not-safetensors", lambda e: ["quantize", e.mixtral, e.out, "--bits", 2, "--calibration",
                                               written(e.tmp / "g.safetensors", lambda p: p.write_bytes(b"\x10" * 64))],
     lambda e: f"calibration file {e.tmp / 'g.safetensors'} cannot be read as safetensors: Error while deserializing "
               "header: header too large"),
    ("calibration-floats", lambda e: ["quantize", e.mixtral, e.out, "--bits", 2, "--calibration",
                                      written(e.tmp / "f.pt", lambda p: torch.save(torch.zeros(400), p))],
     lambda e: f"calibration file {e.tmp / 'f.pt'} must hold integer token ids, got torch.float32"),
    ("calibration-pickle", lambda e: ["quantize", e.mixtral, e.out, "--bits", 2, "--calibration", written(
        e.tmp / "o.pt", lambda p: torch.save({"ids": time.struct_time(range(9))}, p))],
     lambda e: f"calibration file {e.tmp / 'o.pt'} holds objects beyond tensors, which zor does not unpickle: save the "
               "token ids as one tensor (torch.save(ids, path) or safetensors)"),
    ("calibration-longer-than-the-positions", lambda e: [
        "quantize", e.mixtral, e.out, "--bits", 2, "--calibration", e.text, "--calibration-sequences", 2,
        "--calibration-length", 65],
     lambda e: "calibration sequences of 65 tokens are longer than the model's 64 positions (max_position_embeddings): "
               "calibrate on sequences of at most 64 tokens"),
    ("output-holding-something-else", lambda e: ["quantize", e.llama, written(e.out, lambda p: (
        p.mkdir(), (p / "notes.txt").write_text("mine"))), "--bits", 2],
     lambda e: NOT_EMPTY.format(e.out)),
    ("resumed-on-another-source", lambda e: ["quantize", spoiled(e.llama, e.tmp / "other", spoil(
        LAST_WEIGHT, lambda t: t * 2)), written(e.out, lambda p: shutil.copytree(e.llama_quantized, p)), "--bits", 2],
     lambda e: OTHER_RUN.split("({})")[0].format(e.out) + "(another source model, with tensors of SHA-256 "),
    ("generate-no-new-tokens", lambda e: ["generate", e.llama_quantized, "--ids", 1, 2, "--max-new-tokens", 0],
     lambda e: "argument --max-new-tokens: must be at least 1, got 0"),
    ("generate-ids-beyond-the-vocabulary", lambda e: ["generate", e.llama_quantized, "--ids", 1, 256],
     lambda e: "argument --ids: token id 256 lies outside the model's vocabulary of 256"),
    ("inspect-a-damaged-record", lambda e: ["inspect", written(e.out, lambda p: (
        shutil.copytree(e.llama_quantized, p), edit_record(p, lambda r: r["modules"].update(x={"bits": 2}))))],
     lambda e: f"{e.out / 'config.json'} has a damaged quantization_config (its entry for x is {{'bits': 2}}): "
               "quantize the model again"),
    ("inspect-no-modules", lambda e: ["inspect", written(e.out, lambda p: (
        shutil.copytree(e.llama_quantized, p), edit_record(p, lambda r: r.pop("modules"))))],
     lambda e: f"{e.out / 'config.json'} has a damaged quantization_config (its modules are not a mapping of names to "
               "entries): quantize the model again"),
    ("inspect-a-malformed-index", lambda e: ["inspect", written(e.out, lambda p: (
        shutil.copytree(e.llama_quantized, p), (p / "model.safetensors.index.json").write_text("[1, 2")))],
     lambda e: f"checkpoint index {e.out / 'model.safetensors.index.json'} is not JSON: "),
    ("inspect-not-a-model", lambda e: ["inspect", e.tmp],
     lambda e: f"{e.tmp} has no config.json: it is not a checkpoint directory"),
]


def edit_record(directory, change):
    config = json.loads((directory / "config.json").read_text())
    change(config["quantization_config"])
    (directory / "config.json").write_text(json.dumps(config))


@pytest.fixture(scope="module")
def llama_quantized(llama_source, tmp_path_factory):
    directory = tmp_path_factory.mktemp("quantized") / "llama"
    quantize_pretrained(llama_source, directory, 2, progress=False)
    return directory


def tree(directory):
    """Every file under a directory (or None if it does not exist) and its bytes."""
    if not os.path.lexists(directory):
        return None
    return {os.path.relpath(os.path.join(root, name), directory): open(os.path.join(root, name), "rb").read()
            for root, _, names in os.walk(directory) for name in names}


@pytest.mark.parametrize("make, message", [case[1:] for case in REFUSALS], ids=[case[0] for case in REFUSALS])
def test_bad_input_is_refused_in_one_line_with_nothing_written(source, llama_source, qwen2_source, llama_quantized,
                                                               calibration_text, tmp_path, capsys, make, message):
    e = type("Fixtures", (), dict(llama=llama_source, mixtral=source, qwen2=qwen2_source, text=calibration_text,
                                  llama_quantized=llama_quantized, tmp=tmp_path, out=tmp_path / "out"))
    argv = [str(a) for a in make(e)]
    command = next(a for a in argv if a in ("quantize", "inspect", "generate"))
    before = tree(e.out)
    capsys.readouterr()
    with torch_threads(torch.get_num_threads()), pytest.raises(SystemExit) as exited:
        main(argv + (["--quiet"] if command == "quantize" else []))
    stderr = capsys.readouterr().err.splitlines()
    assert exited.value.code == 1
    # Only transformers' own progress bar may precede the line (the weights generate loads).
    assert stderr and stderr[-1].startswith(f"python -m zor {command}: error: {message(e)}"), stderr
    assert all(line.startswith("Loading weights") or not line for line in stderr[:-1]), stderr
    assert tree(e.out) == before


def test_a_second_run_on_a_directory_a_run_writes_is_refused(llama_source, tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    holder = os.open(out, os.O_RDONLY)  # as a run writing into it holds it
    fcntl.flock(holder, fcntl.LOCK_EX)
    try:
        with pytest.raises(SystemExit) as exited:
            main(["quantize", str(llama_source), str(out), "--bits", "2", "--quiet"])
    finally:
        os.close(holder)
    assert exited.value.code == 1
    assert capsys.readouterr().err == (f"python -m zor quantize: error: another run is writing into {out}: wait for "
                                       "it to end, or quantize into another directory\n")
    assert os.listdir(out) == []


def test_a_write_that_fails_says_so_in_one_line_and_the_rerun_resumes(llama_source, llama_quantized, tmp_path):
    # Files may hold at most 64 KiB: config.json is written, the dense shard
    # (133 KB) is not.
    def limited():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))

    out = tmp_path / "out"
    command = zor_command("quantize", llama_source, out, "--bits", 2, "--quiet")
    proc = subprocess.run(command, env=child_env(), cwd=HERE, capture_output=True, text=True, timeout=300,
                          preexec_fn=limited)
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [
        f"python -m zor quantize: error: could not write into {out}: Error while serializing: I/O error: File too "
        "large (os error 27): make room or mend the cause, then run the same command again (it keeps the finished "
        "shards)"]
    assert sorted(os.listdir(out)) == ["config.json", "generation_config.json", "tokenizer.json",
                                       "tokenizer_config.json"]
    proc = subprocess.run(command, env=child_env(), cwd=HERE, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert files(out) == files(llama_quantized)


# ------------------------------------------------------------------- Ray ----

def descendants(pid):
    """The processes below pid, by pid: their command lines."""
    found, parents = {}, {pid}
    for _ in range(8):  # generations
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace")
            except (OSError, ValueError, IndexError):
                continue
            if parent in parents:
                found[int(entry)] = command
        parents |= set(found)
    return found


@pytest.mark.parametrize("calibrated, kill_a_worker", [(False, False), (False, True), (True, True)],
                         ids=["workers", "a-worker-killed", "calibrated-a-worker-killed"])
def test_rows_coded_by_ray_tasks_give_the_single_process_bytes(source, quantized, calibration_text, tmp_path,
                                                               calibrated, kill_a_worker):
    # The calibration pass's float products are PyTorch's: the driver runs on
    # the thread count of the run it is held to.
    options = ("--bits", BITS, "--calibration", calibration_text, *CALIBRATION) if calibrated else \
        ("--bits", BITS, "--bits2", BITS2)
    expected = quantized
    if calibrated:
        expected = tmp_path / "alone"
        proc = run_zor("--threads", 1, "quantize", source, expected, *options, "--quiet")
        assert proc.returncode == 0, proc.stderr
    out = tmp_path / "ray"
    child = subprocess.Popen([sys.executable, os.path.join(HERE, "scripts", "ray_quantize.py"), "--threads", "1",
                              "quantize", source, out, *map(str, options), "--quiet"],
                             env=child_env(), cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    killed = None
    try:
        deadline = time.monotonic() + 300
        while kill_a_worker and killed is None and child.poll() is None and time.monotonic() < deadline:
            # A worker process while it codes rows: Ray names it after the task.
            busy = [pid for pid, command in descendants(child.pid).items() if command.startswith("ray::_code_range")]
            if busy:
                os.kill(busy[0], signal.SIGKILL)
                killed = busy[0]
            time.sleep(0.01)
        _, stderr = child.communicate(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, stderr
    assert (killed is not None) == kill_a_worker
    assert files(out) == files(expected)


def alive(pid):
    """Whether a process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_a_killed_driver_takes_its_ray_instance_with_it_and_its_run_resumes(source, quantized, tmp_path):
    # The command line's own instance, on the two CPUs this process is given.
    cpus = set(sorted(os.sched_getaffinity(0))[:2])
    home, out = tmp_path / "home", tmp_path / "ray"
    home.mkdir()
    command = zor_command("--threads", 1, "quantize", source, out, "--bits", BITS, "--bits2", BITS2, "--ray")
    child = subprocess.Popen(command, env=child_env({"HOME": str(home)}), cwd=HERE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    instance = {}
    try:
        deadline = time.monotonic() + 300
        while child.poll() is None and time.monotonic() < deadline:
            instance = descendants(child.pid)
            if any(command.startswith("ray::_code_range") for command in instance.values()):
                break
            time.sleep(0.01)
        assert child.poll() is None, "the run ended before its driver could be killed"
        child.send_signal(signal.SIGKILL)
        _, stderr = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert f"Ray cluster started on this machine: {len(cpus)} CPUs, tasks of 1" in stderr
    # Every process of the instance ends with the driver (Ray alone leaves
    # its agents and idle workers running for a minute).
    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in instance) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not [command for pid, command in instance.items() if alive(pid)]
    assert os.listdir(home) == []  # Ray's token went by environment, not into ~/.ray
    proc = run_zor("quantize", source, out, "--bits", BITS, "--bits2", BITS2, "--quiet")
    assert proc.returncode == 0, proc.stderr
    assert files(out) == files(quantized)
