"""The command line, ``python -m zor``, on a tiny Mixtral saved as a model
directory in bf16 (its experts stored one by one, as transformers saves
them):
``quantize`` writes the tensors quantize_model would save, and a run killed
mid-way (SIGKILL) and run again ends byte for byte as an uninterrupted run
on another thread count; other arguments on that directory are refused;
``inspect`` lists the quantized modules; ``generate`` continues as the model
does in this process, also sharded over two processes started by torchrun;
with ``--ray``, two Ray workers (one of them killed mid-run) give the
single process's bytes, plain and calibrated."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

# Every config is built here: nothing may be fetched from a hub.
os.environ.setdefault("HF_HUB_OFFLINE", "1")

import numpy as np
import pytest
import torch
from safetensors.torch import load_file

from helpers import (
    CKPT_NOT_REGULAR, HERE, NOT_A_CHECKPOINT, NOT_EMPTY, OTHER_RUN, child_env, free_port, run_zor, tiny_model,
    zor_command,
)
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


def killed_after(command, directory, shards, timeout=300):
    """Runs command and SIGKILLs it once `shards` unit shards are on disk."""
    child = subprocess.Popen(command, env=child_env(), cwd=HERE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    while not os.path.isdir(directory) or len(unit_shards(directory)) < shards:
        assert child.poll() is None and time.monotonic() < deadline, "the run ended before it could be killed"
        time.sleep(0.005)
    child.send_signal(signal.SIGKILL)
    child.wait(timeout)


def test_a_killed_run_resumes_to_the_same_bytes(source, quantized, tmp_path):
    out = tmp_path / "resumed"
    command = zor_command("--threads", 2, "quantize", source, out, "--bits", BITS, "--bits2", BITS2, "--quiet")
    killed_after(command, out, 1)
    assert not (out / "model.safetensors.index.json").exists()
    killed_after(command, out, 4)  # again, keeping what the first run finished
    kept = len(unit_shards(out))
    assert 4 <= kept < UNITS
    proc = subprocess.run(command, env=child_env(), cwd=HERE, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert files(out) == files(quantized)

    other = run_zor("quantize", source, out, "--bits", 3, "--bits2", BITS2, "--quiet")
    assert other.returncode != 0
    assert OTHER_RUN.format(out, "bits 2, not 3") in other.stderr
    assert files(out) == files(quantized)


def test_a_directory_holding_something_else_is_refused_untouched(source, tmp_path):
    (tmp_path / "notes.txt").write_text("mine")
    with pytest.raises(RuntimeError) as info:
        quantize_pretrained(source, tmp_path, BITS, progress=False)
    assert str(info.value) == NOT_EMPTY.format(tmp_path)
    assert os.listdir(tmp_path) == ["notes.txt"]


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


@pytest.mark.parametrize(
    "make, options, message",
    [
        (lambda d: d / "missing.txt", CALIBRATION, "calibration file {} does not exist"),
        (lambda d: d / "text.txt", ("--calibration-sequences", 60, "--calibration-length", 40),
         "calibration file {} holds 2000 tokens, 50 sequences of 40: fewer than the 60 asked; ask for fewer or "
         "shorter sequences"),
        (lambda d: d / "ids.pt", CALIBRATION, "calibration file {} must hold integer token ids, got torch.float32"),
    ],
)
def test_a_calibration_file_that_does_not_fit_is_refused(source, calibration_text, tmp_path, make, options,
                                                         message):
    torch.save(torch.zeros(400), calibration_text.parent / "ids.pt")
    path = make(calibration_text.parent)
    proc = run_zor("quantize", source, tmp_path / "out", "--bits", BITS, "--calibration", path, *options, "--quiet")
    assert proc.returncode == 1 and message.format(path) in proc.stderr
    assert not (tmp_path / "out").exists()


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
