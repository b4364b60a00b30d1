"""Serving throughput: vLLM's OpenAI-compatible server (its CPU build, with
zor's plugin) serving a Llama-shaped model trellis-quantized at R = 2 and
4 bits per weight beside vLLM serving the same model dense in bf16 and in
fp32, each server on the same cores, interleaved round by round (one server
at a time: start, warm up, measure, stop).

The model is bench_generate.py's (4 decoder layers of hidden size 4096,
intermediate 14336, vocabulary 32000, random weights): 0.87 G weights in
the decoder's projections, which the trellis models hold as random packed
words (no quantizer run; the output head stays dense, as the quantizer
leaves it). The models are written once under build/bench/serve (about 7
GB) and kept.

At each concurrency (1, 8 and 32 requests in flight), the client keeps that
many streamed completion requests of 128 prompt tokens and 128 generated
tokens going, for twice as many requests as the concurrency. Figures per
model and concurrency, medians over rounds:

- output tokens per second (generated tokens over the wall time of the
  level);
- time to first token (the first streamed chunk), median over requests;
- time per output token after the first, median over requests.

The trellis models' activations are bf16, as the dense bf16 model's (vLLM's
attention and norms in bf16; the trellis layers compute in fp32 inside).
The tier the trellis layers ran is printed. ``--quick`` takes a small model,
R = 2 and dense bf16 only, 2 requests in flight (seconds of serving, a
minute of start-up per server) to check the script.

    .venv/bin/python bench/bench_serve.py [--quick] [--rounds N] [--cores 0-7]
                                          [--concurrency 1 8 32] [--models ...] [--cache DIR]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import numpy as np
import torch

from bench_generate import FULL, QUICK, config_of, trellis_linear
from zor import _C_cpu as C
from zor.convert import unit_record
from zor.hf import mark_quantized

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.path.join(os.path.dirname(HERE), "build", "bench", "serve")
PROMPT, NEW_TOKENS = 128, 128
MODELS = ("zor R=2", "zor R=4", "dense bf16", "dense fp32")


def write_models(shape, directory):
    """{model name: (directory, vLLM dtype)}, each written once."""
    from transformers import LlamaForCausalLM

    made = {"dense bf16": (os.path.join(directory, "dense-bf16"), "bfloat16"),
            "dense fp32": (os.path.join(directory, "dense-fp32"), "float32"),
            "zor R=2": (os.path.join(directory, "zor-2"), "bfloat16"),
            "zor R=4": (os.path.join(directory, "zor-4"), "bfloat16")}
    if all(os.path.exists(os.path.join(d, "config.json")) for d, _ in made.values()):
        return made
    torch.manual_seed(0)
    model = LlamaForCausalLM(config_of(shape)).eval()
    model.save_pretrained(made["dense fp32"][0])
    model.to(torch.bfloat16).save_pretrained(made["dense bf16"][0])
    head = "lm_head"
    for R in (2, 4):
        quantized = LlamaForCausalLM(config_of(shape)).to(torch.bfloat16).eval()
        quantized.load_state_dict(model.state_dict())
        units = [(n, m) for n, m in quantized.named_modules() if isinstance(m, torch.nn.Linear) and n != head]
        for seed, (name, linear) in enumerate(units):
            owner, _, attribute = name.rpartition(".")
            setattr(quantized.get_submodule(owner), attribute, trellis_linear(linear, R, seed))
        mark_quantized(quantized, {name: unit_record("linear", R) for name, _ in units})
        quantized.save_pretrained(made[f"zor R={R}"][0])
    return made


class Server:
    """vLLM's OpenAI server for one model on the given cores, on the
    loopback; stopped when the block ends."""

    def __init__(self, directory, dtype, cores, max_seqs):
        self.port = 18000 + os.getpid() % 1000
        command = [sys.executable, "-m", "vllm.entrypoints.openai.api_server", "--model", os.path.abspath(directory),
                   "--host", "127.0.0.1", "--port", str(self.port), "--dtype", dtype,
                   "--max-model-len", str(PROMPT + NEW_TOKENS + 16), "--max-num-seqs", str(max_seqs),
                   "--skip-tokenizer-init", "--gpu-memory-utilization", "0.1"]
        env = dict(os.environ, VLLM_CPU_KVCACHE_SPACE="1", VLLM_CPU_OMP_THREADS_BIND=cores,
                   VLLM_HOST_IP="127.0.0.1")
        # Started outside the repository: `python -m` puts the working
        # directory first on the path, and the source tree's zor (no built
        # extension) would shadow the installed one, so vLLM's plugin would
        # not load.
        self.process = subprocess.Popen(command, env=env, cwd=tempfile.gettempdir(), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, start_new_session=True)
        self.directory = directory

    def __enter__(self):
        deadline = time.monotonic() + 900
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"vLLM's server stopped: {self.process.stderr.read().decode()[-3000:]}")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=5):
                    return self
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("vLLM's server did not start within 900 s") from None
                time.sleep(2)

    def __exit__(self, *exc):
        self.process.terminate()
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, 9)
            self.process.wait()

    def stream(self, prompt):
        """(seconds to the first chunk, seconds per later token, tokens) of
        one streamed greedy completion."""
        body = {"model": self.directory, "prompt": prompt, "max_tokens": NEW_TOKENS, "temperature": 0,
                "ignore_eos": True, "stream": True, "stream_options": {"include_usage": True}}
        call = urllib.request.Request(f"http://127.0.0.1:{self.port}/v1/completions",
                                      data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        start = time.perf_counter()
        first = last = None
        tokens = 0
        with urllib.request.urlopen(call, timeout=3600) as answer:
            for line in answer:
                if not line.startswith(b"data: ") or line.strip() == b"data: [DONE]":
                    continue
                event = json.loads(line[len(b"data: "):])
                if event.get("choices"):
                    last = time.perf_counter()
                    first = first or last
                if event.get("usage"):
                    tokens = event["usage"]["completion_tokens"]
        return first - start, (last - first) / max(tokens - 1, 1), tokens


def level(server, concurrency, vocab, seed):
    """(output tokens/s, median time to first token, median time per output
    token) of 2 * concurrency requests, concurrency at a time."""
    rng = np.random.default_rng(seed)
    prompts = [rng.integers(3, vocab, PROMPT).tolist() for _ in range(2 * concurrency)]
    results, lock = [], threading.Lock()

    def worker():
        while True:
            with lock:
                if not prompts:
                    return
                prompt = prompts.pop()
            result = server.stream(prompt)
            with lock:
                results.append(result)

    start = time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    return (sum(r[2] for r in results) / wall, statistics.median(r[0] for r in results),
            statistics.median(r[1] for r in results))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="a small model, one round, to check the script")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cores", default="0-7", help="the cores every server runs on (VLLM_CPU_OMP_THREADS_BIND)")
    p.add_argument("--concurrency", type=int, nargs="+", default=[1, 8, 32])
    p.add_argument("--models", nargs="+", choices=MODELS, default=list(MODELS))
    p.add_argument("--cache", default=CACHE, help=f"where the models are written once (default {CACHE})")
    args = p.parse_args()
    shape = QUICK if args.quick else FULL
    rounds, levels = (1, [2]) if args.quick else (args.rounds, args.concurrency)
    names = ["zor R=2", "dense bf16"] if args.quick else args.models
    directory = os.path.join(args.cache, "quick" if args.quick else "full")
    models = write_models(shape, directory)
    print(f"vLLM serving on cores {args.cores}; zor tier {C.zor_cpu_active_isa()}; {PROMPT} prompt and "
          f"{NEW_TOKENS} generated tokens per request; {rounds} rounds, interleaved", flush=True)
    figures = {(m, c): [] for m in names for c in levels}
    for r in range(rounds):
        for name in names:
            path, dtype = models[name]
            with Server(path, dtype, args.cores, max(levels)) as server:
                server.stream(list(range(3, 3 + PROMPT)))  # warm-up
                for c in levels:
                    figures[name, c].append(level(server, c, shape["vocab_size"], seed=r))
                    print(f"round {r + 1} {name:10s} {c:3d} in flight: {figures[name, c][-1][0]:8.1f} tokens/s",
                          flush=True)
    print(f"\n{'model':12s} {'in flight':>9s} {'tokens/s':>10s} {'TTFT ms':>9s} {'TPOT ms':>9s} {'vs bf16':>8s}")
    for c in levels:
        base = statistics.median(f[0] for f in figures.get(("dense bf16", c), [(float("nan"),)]))
        for name in names:
            tps, ttft, tpot = (statistics.median(f[i] for f in figures[name, c]) for i in range(3))
            print(f"{name:12s} {c:9d} {tps:10.1f} {ttft * 1e3:9.1f} {tpot * 1e3:9.2f} {tps / base:7.2f}x")


if __name__ == "__main__":
    main()
