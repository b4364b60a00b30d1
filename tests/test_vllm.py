"""Serving quantized checkpoints with vLLM (the extra zor[vllm]). Tiny
Llama, Qwen2 (biases), Mixtral, Qwen2-MoE (shared experts) and Qwen3-MoE models are
quantized here by the command line; vLLM loads each through the plugin and
must give the greedy tokens of transformers' from_pretrained + generate,
with logits within the bound of docs/numerics.md; two tensor-parallel ranks
must give the tokens of one; its OpenAI-compatible server must answer with
them, streaming too, and refuse bad requests. Everything runs on the
loopback with a 1 GiB KV cache, one vLLM instance at a time (a lock file
shared by the test processes), each bounded in time."""

import contextlib
import json
import os
import signal
import subprocess
import time

os.environ.setdefault("HF_HUB_OFFLINE", "1")

import pytest
import torch

from helpers import (CKPT_BITS, CKPT_MISSING, FEWER_BLOCKS, HERE, NOT_A_CHECKPOINT, child_env, free_port, greedy,
                     one_vllm_at_a_time, run_script, tiny_model, torch_threads, zor_command)
from zor.cli import main as zor_main

pytest.importorskip("vllm", reason="vLLM's CPU build (zor[vllm]) is not installed")
# One test process for all of them: the checkpoints and vLLM's runs are
# made once (make test distributes the tests with --dist loadgroup).
pytestmark = pytest.mark.xdist_group("vllm")

NEW_TOKENS, TOP = 8, 5
PROMPTS = [[1, 15, 27, 3, 200, 9], [5, 6, 7, 8, 9, 10, 11, 12, 13, 14]]
MODELS = {"llama": (2, None), "qwen2": (3, None), "mixtral": (2, None), "qwen2_moe": (4, None), "qwen3_moe": (2, None)}
# vLLM's own settings for tests on a shared machine: a small KV cache, the
# loopback, two cores per rank.
VLLM_ENV = {"VLLM_CPU_KVCACHE_SPACE": "1", "VLLM_HOST_IP": "127.0.0.1", "VLLM_LOOPBACK_IP": "127.0.0.1",
            "OMP_NUM_THREADS": "2"}


def vllm_generate(work, directories, tp):
    """What tests/scripts/vllm_generate.py finds: {directory: [per prompt
    {"tokens", "logits"}]}."""
    prompts, out = work / "prompts.json", work / f"vllm-tp{tp}.json"
    prompts.write_text(json.dumps(PROMPTS))
    binding = "|".join(f"{2 * r}-{2 * r + 1}" for r in range(tp))
    env = VLLM_ENV | {"VLLM_CPU_OMP_THREADS_BIND": binding}
    if tp == 1:
        env["VLLM_ENABLE_V1_MULTIPROCESSING"] = "0"  # the engine in the script's process: no spawns
    with one_vllm_at_a_time():
        done = run_script("vllm_generate.py", out, tp, NEW_TOKENS, TOP, prompts, *directories, env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-5000:]
    return json.loads(out.read_text())


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    """{kind: (directory, [per prompt (tokens, logits per step)])}: each tiny
    model quantized by the command line, and transformers' greedy tokens and
    logits for it."""
    from transformers import AutoModelForCausalLM

    work = tmp_path_factory.mktemp("vllm")
    made = {}
    with torch_threads(2):
        for kind, (bits, bits2) in MODELS.items():
            tiny_model(kind).save_pretrained(work / f"{kind}-float")
            word_tokenizer().save_pretrained(work / f"{kind}-float")  # the command line copies it along
            args = ["quantize", str(work / f"{kind}-float"), str(work / kind), "--bits", str(bits), "--quiet"]
            zor_main(args + (["--bits2", str(bits2)] if bits2 else []))
            model = AutoModelForCausalLM.from_pretrained(work / kind)
            reference = []
            with torch.inference_mode():
                for prompt in PROMPTS:
                    prompt = torch.tensor([prompt])
                    out = model.generate(prompt, **greedy(prompt, NEW_TOKENS), output_logits=True,
                                         return_dict_in_generate=True)
                    reference.append((out.sequences[0, prompt.shape[1]:].tolist(),
                                      [step[0].double() for step in out.logits]))
            made[kind] = (str(work / kind), reference)
    return work, made


def word_tokenizer():
    """A tokenizer of the tiny models' 256 ids, built here: the words t0 to
    t252 and three special tokens, and a chat template."""
    from tokenizers import Tokenizer, models, pre_tokenizers
    from transformers import PreTrainedTokenizerFast

    vocab = {f"t{i}": i for i in range(253)} | {"<s>": 253, "</s>": 254, "<unk>": 255}
    words = Tokenizer(models.WordLevel(vocab, unk_token="<unk>"))
    words.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
    tokenizer = PreTrainedTokenizerFast(tokenizer_object=words, bos_token="<s>", eos_token="</s>", unk_token="<unk>")
    tokenizer.chat_template = "{% for m in messages %}{{ m['role'] }} {{ m['content'] }} {% endfor %}t0"
    return tokenizer


def logit_bound(logits):
    """The fp32 bound of docs/numerics.md on the difference between vLLM's
    and transformers' logits of one step: 2^-14 of the step's largest logit
    magnitude, plus 2^-18 (vLLM's attention, norms and head are its own
    fp32 computations, in their own order; the trellis layers give the
    same bits)."""
    return 2.0 ** -14 * float(logits.abs().max()) + 2.0 ** -18


@pytest.fixture(scope="module")
def one_rank(checkpoints):
    work, made = checkpoints
    return vllm_generate(work, [directory for directory, _ in made.values()], tp=1)


@pytest.mark.parametrize("kind", MODELS)
def test_greedy_tokens_and_logits_match_transformers(checkpoints, one_rank, kind):
    directory, reference = checkpoints[1][kind]
    for got, (tokens, logits) in zip(one_rank[directory], reference):
        assert got["tokens"] == tokens
        assert len(got["logits"]) == NEW_TOKENS
        for step, expected in zip(got["logits"], logits):
            assert len(step) >= TOP
            bound = logit_bound(expected)
            for token, logit in step.items():
                assert abs(logit - float(expected[int(token)])) <= bound, (kind, token, logit, bound)


def test_two_tensor_parallel_ranks_give_the_tokens_of_one(checkpoints, one_rank):
    """Llama's units split by 32-row blocks (its row-parallel layers gather
    their inputs) and Mixtral's experts split whole."""
    work, made = checkpoints
    directories = [made[kind][0] for kind in ("llama", "mixtral")]
    two_ranks = vllm_generate(work, directories, tp=2)
    for directory in directories:
        assert [p["tokens"] for p in two_ranks[directory]] == [p["tokens"] for p in one_rank[directory]]


# -------------------------------------------------------------- refusals ----

def plugin_config(directory):
    """The plugin's quantization config of a checkpoint, as vLLM makes it
    (the record of config.json, then the model directory)."""
    from zor.vllm import TrellisConfig

    with open(os.path.join(directory, "config.json")) as f:
        config = TrellisConfig.from_config(json.load(f)["quantization_config"])
    config.maybe_update_config(directory)
    return config


def spoil(source, target, tensor, change):
    """A copy of checkpoint ``source`` whose tensor (in its shard) is
    changed by ``change`` (None to drop it), or whose record is."""
    import shutil

    from safetensors.torch import load_file, save_file

    shutil.copytree(source, target)
    if tensor == "config.json":
        config = json.loads((target / tensor).read_text())
        change(config["quantization_config"])
        (target / tensor).write_text(json.dumps(config))
        return str(target)
    index = json.loads((target / "model.safetensors.index.json").read_text())
    shard = target / index["weight_map"][tensor]
    tensors = load_file(shard)
    if change is None:
        del tensors[tensor]
        del index["weight_map"][tensor]
        (target / "model.safetensors.index.json").write_text(json.dumps(index))
    save_file(tensors, shard, metadata={"format": "pt"})
    return str(target)


UNIT = "model.layers.0.self_attn.k_proj"


@pytest.mark.parametrize("tensor, change, message", [
    (f"{UNIT}.sv", None, CKPT_MISSING.format(f"{UNIT}.sv", f"TrellisLinear {UNIT}")),
    ("config.json", lambda record: record["modules"][UNIT].update(bits=3),
     CKPT_BITS.format(f"{UNIT}.trellis_packed", 2, f"TrellisLinear {UNIT}", 3)),
], ids=["missing", "other-bits"])
def test_checkpoint_that_does_not_fit_is_refused_before_vllm_builds_anything(checkpoints, tmp_path, tensor, change,
                                                                             message):
    directory = spoil(checkpoints[1]["llama"][0], tmp_path / "spoiled", tensor, change)
    with pytest.raises(RuntimeError) as refused:
        plugin_config(directory)
    assert str(refused.value) == message


def test_a_split_the_blocks_cannot_make_is_refused_saying_why(checkpoints):
    """Four ranks for a key projection of two 32-row blocks."""
    from zor.vllm import TrellisLinearMethod

    config = plugin_config(checkpoints[1]["llama"][0])
    layer = torch.nn.Module()
    layer.tp_rank, layer.tp_size, layer.prefix = 0, 4, UNIT
    method = TrellisLinearMethod([(UNIT, config.units[UNIT])])
    with pytest.raises(RuntimeError) as refused:
        method.create_weights(layer, 128, [16], 128, 64, torch.float32)
    assert str(refused.value) == FEWER_BLOCKS.format(UNIT, 64, 2, 4)


@pytest.mark.parametrize("engine", ["vllm", "transformers"])
def test_serve_refuses_a_directory_without_a_zor_checkpoint(checkpoints, capsys, engine):
    """A dense model needs no zor: serving it here would hide a mistake."""
    dense = os.path.join(checkpoints[0], "llama-float")
    with pytest.raises(SystemExit) as stopped:
        zor_main(["serve", "--engine", engine, dense])
    assert stopped.value.code == 1
    assert capsys.readouterr().err == f"python -m zor serve: error: {NOT_A_CHECKPOINT.format(dense)}\n"


# ---------------------------------------------------------------- server ----

def request(port, path, body, stream=False):
    """(status, JSON answer, or the JSON events of a stream) of a POST to
    the server."""
    import urllib.error
    import urllib.request

    call = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(),
                                  headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(call, timeout=120) as answer:
            if not stream:
                return answer.status, json.load(answer)
            events = [line[len(b"data: "):] for line in answer.read().splitlines() if line.startswith(b"data: ")]
            assert events[-1] == b"[DONE]"
            return answer.status, [json.loads(e) for e in events[:-1]]
    except urllib.error.HTTPError as error:
        return error.code, json.load(error)


@contextlib.contextmanager
def vllm_server(directory):
    """``python -m zor serve DIRECTORY`` (vLLM's serve command) on a free
    port of the loopback, ready;
    stopped (SIGTERM, then killed if it lingers) when the block ends."""
    port = free_port()
    command = zor_command("serve", "--port", port, directory, "--dtype", "float32", "--max-model-len", "64",
                          "--gpu-memory-utilization", "0.05")
    env = child_env(VLLM_ENV | {"VLLM_CPU_OMP_THREADS_BIND": "0-1"})
    with one_vllm_at_a_time():
        server = subprocess.Popen(command, env=env, cwd=HERE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  start_new_session=True)
        try:
            deadline = time.monotonic() + 300
            while not _healthy(port):
                assert server.poll() is None, server.stderr.read().decode()[-5000:]
                assert time.monotonic() < deadline, "the server did not start within 300 s"
                time.sleep(1)
            yield server, port
        finally:
            if server.poll() is None:
                _stop(server)


def _stop(server):
    """SIGTERM, as a user stops a server, and SIGKILL to its group after a minute."""
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(server.pid, signal.SIGKILL)
        server.wait()


def _healthy(port):
    import urllib.request

    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5) as answer:
            return answer.status == 200
    except OSError:
        return False


def token_ids(tokens):
    """The ids of tokens the server names "token_id:N"."""
    return [int(t.removeprefix("token_id:")) for t in tokens]


def test_server_answers_completions_and_chat_with_the_greedy_tokens(checkpoints):
    from transformers import AutoModelForCausalLM, AutoTokenizer

    directory, reference = checkpoints[1]["llama"]
    tokenizer = AutoTokenizer.from_pretrained(directory)
    messages = [{"role": "user", "content": "t5 t17 t99 t3"}]
    chat_prompt = torch.tensor([tokenizer.apply_chat_template(messages, tokenize=True, return_dict=False)])
    with torch.inference_mode():
        model = AutoModelForCausalLM.from_pretrained(directory)
        chat_tokens = model.generate(chat_prompt, **greedy(chat_prompt, NEW_TOKENS))[0, chat_prompt.shape[1]:].tolist()
    greedy_request = {"model": directory, "max_tokens": NEW_TOKENS, "temperature": 0, "ignore_eos": True,
                      "return_tokens_as_token_ids": True}
    completion = greedy_request | {"prompt": PROMPTS[0], "logprobs": 1}
    with vllm_server(directory) as (server, port):
        status, answer = request(port, "/v1/completions", completion)
        assert status == 200 and token_ids(answer["choices"][0]["logprobs"]["tokens"]) == reference[0][0]

        status, events = request(port, "/v1/completions", completion | {"stream": True}, stream=True)
        streamed = [t for e in events for t in e["choices"][0]["logprobs"]["tokens"]]
        assert status == 200 and token_ids(streamed) == reference[0][0]

        chat = greedy_request | {"messages": messages, "logprobs": True, "stream": True}
        status, events = request(port, "/v1/chat/completions", chat, stream=True)
        streamed = [t["token"] for e in events if e["choices"] and e["choices"][0].get("logprobs")
                    for t in e["choices"][0]["logprobs"]["content"]]
        assert status == 200 and token_ids(streamed) == chat_tokens

        # vLLM's own refusals, as its clients know them.
        status, answer = request(port, "/v1/completions", completion | {"max_tokens": -1})
        assert status == 400 and answer["error"]["type"] == "BadRequestError"
        status, answer = request(port, "/v1/completions", completion | {"model": "no-such-model"})
        assert status == 404 and "no-such-model" in answer["error"]["message"]

        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=60) == 0


def test_transformers_server_serves_the_quantized_model(checkpoints):
    """``python -m zor serve --engine transformers``: transformers' server
    with the checkpoint loaded where zor is registered, answering with the
    quantized model's greedy tokens (never a model of random weights)."""
    from transformers import AutoModelForCausalLM, AutoTokenizer

    directory = checkpoints[1]["llama"][0]
    tokenizer = AutoTokenizer.from_pretrained(directory)
    messages = [{"role": "user", "content": "t5 t17 t99 t3"}]
    prompt = torch.tensor([tokenizer.apply_chat_template(messages, tokenize=True, return_dict=False,
                                                         add_generation_prompt=True)])
    with torch.inference_mode():  # greedy, stopping where the server's generation settings stop it
        tokens = AutoModelForCausalLM.from_pretrained(directory).generate(
            prompt, max_new_tokens=NEW_TOKENS, do_sample=False, attention_mask=torch.ones_like(prompt), pad_token_id=0)
    expected = tokenizer.decode(tokens[0, prompt.shape[1]:], skip_special_tokens=True)
    port = free_port()
    server = subprocess.Popen(zor_command("serve", "--engine", "transformers", "--port", port, directory),
                              env=child_env(), cwd=HERE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              start_new_session=True)
    try:
        deadline = time.monotonic() + 180
        body = {"model": directory, "messages": messages, "max_tokens": NEW_TOKENS, "temperature": 0}
        while True:
            assert server.poll() is None, server.stderr.read().decode()[-5000:]
            try:
                status, answer = request(port, "/v1/chat/completions", body)
                break
            except OSError:
                assert time.monotonic() < deadline, "the server did not answer within 180 s"
                time.sleep(1)
        assert status == 200 and answer["choices"][0]["message"]["content"] == expected
    finally:
        _stop(server)
