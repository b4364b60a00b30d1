"""What checking a checkpoint's digests costs. A Llama-style checkpoint of
random trellis layers (by default 10 layers of hidden size 2048 and
intermediate size 5632: 0.51 G weights in its quantized linear layers, at 2
bits, the dense rest in bf16) is saved as a directory; then

- the hashing alone: BLAKE3 over every tensor's bytes as a load checks them
  (``zor.checkpoint.file_digests``), in GB/s, on the threads PyTorch uses;
- a load plus first forward (``from_pretrained`` and 4 tokens), each in a
  fresh child process, with the digests checked and with
  ``ZOR_VERIFY_DIGESTS=0``, alternated over rounds: the median of the
  per-round ratios is the cost of the check against the whole load.

The page cache holds the files after the first load, so every round reads
them from memory: a cold load reads from storage once, whichever comes
first, the hash or the model.

    .venv/bin/python bench/bench_digests.py [--small] [--layers N] [--rounds N] [--threads N] [--work DIR]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import torch

from bench_distributed import random_checkpoint

LARGE = dict(hidden_size=2048, intermediate_size=5632, num_hidden_layers=10, num_attention_heads=16,
             num_key_value_heads=16, vocab_size=32000)
SMALL = dict(hidden_size=256, intermediate_size=512, num_hidden_layers=2, num_attention_heads=4,
             num_key_value_heads=4, vocab_size=1024)

LOAD = """
import json, sys, time
import torch
import zor
from transformers import AutoModelForCausalLM
import transformers.models.llama.modeling_llama, zor.hf  # imported before the clock starts
start = time.perf_counter()
model = AutoModelForCausalLM.from_pretrained(sys.argv[1])
with torch.inference_mode():
    model(torch.tensor([[1, 2, 3, 4]]))
print(json.dumps(dict(seconds=time.perf_counter() - start)))
"""


def timed_load(directory, env):
    out = subprocess.run([sys.executable, "-c", LOAD, directory], env=env, capture_output=True, text=True,
                         cwd=os.path.dirname(directory), check=True).stdout
    return json.loads(out.splitlines()[-1])["seconds"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--small", action="store_true", help="a small model, to check the script")
    ap.add_argument("--layers", type=int, help="decoder layers (default 10)")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--work", default="build/bench/digests")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    shape = dict(SMALL if args.small else LARGE)
    if args.layers:
        shape["num_hidden_layers"] = args.layers
    directory = os.path.abspath(os.path.join(args.work, "checkpoint"))
    if not os.path.exists(os.path.join(directory, "config.json")):
        os.makedirs(args.work, exist_ok=True)
        random_checkpoint(directory, "llama", shape)

    from zor import checkpoint

    found = checkpoint.open_checkpoint(directory)
    nbytes = sum(h.nbytes for h in found.tensors.values())
    checkpoint.file_digests(found)  # the files into the page cache
    hashing = []
    for _ in range(args.rounds):
        start = time.perf_counter()
        checkpoint.file_digests(found)
        hashing.append(time.perf_counter() - start)
    seconds = statistics.median(hashing)
    print(f"checkpoint: {len(found.tensors)} tensors, {nbytes / 2**30:.2f} GiB; {args.threads} threads")
    print(f"hashing (BLAKE3, page cache): {seconds * 1000:.0f} ms, {nbytes / seconds / 1e9:.1f} GB/s, "
          f"{seconds / (nbytes / 2**30) * 1000:.0f} ms per GiB")

    env = {**os.environ, "HF_HUB_OFFLINE": "1", "OMP_NUM_THREADS": str(args.threads)}
    unchecked_env = {**env, "ZOR_VERIFY_DIGESTS": "0"}
    timed_load(directory, env)  # one load to warm what a first load warms
    checked, unchecked, ratios = [], [], []
    for _ in range(args.rounds):
        a, b = timed_load(directory, env), timed_load(directory, unchecked_env)
        checked.append(a)
        unchecked.append(b)
        ratios.append(a / b)
    print(f"load + first forward: {statistics.median(checked):.3f} s with digests, "
          f"{statistics.median(unchecked):.3f} s without (medians of {args.rounds}); "
          f"median ratio {statistics.median(ratios):.3f} ({(statistics.median(ratios) - 1) * 100:+.1f}%)")


if __name__ == "__main__":
    main()
