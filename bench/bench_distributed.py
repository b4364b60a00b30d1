"""Sharded inference figures. A model of random trellis layers (2 bits per
weight; a Llama-style one by default, 8 layers of hidden size 2048 and
intermediate size 5632, or with ``--model mixtral`` a Mixtral-style one, 8
layers of 8 experts of intermediate size 1024 at hidden size 1024) is saved
as a checkpoint directory, then decoded greedily, token by token with its
cache, by

- one process on two threads (transformers' ``from_pretrained``), and on
  one thread, and
- two ranks of one thread each, started by torchrun on this machine
  (gloo over the loopback), each loading its share with
  ``zor.distributed.from_pretrained``,

in alternating rounds. Printed: the median time per decoded token of each,
the time each rank spends in the collectives (all-gathers of the
row-parallel layers, all-reduces of the expert-parallel blocks), and each
process's memory: the bytes of its trellis layers' packed weights (a rank:
its share), those of the replicated rest, and its resident memory after
decoding and at its peak.

    .venv/bin/python bench/bench_distributed.py [--small] [--model llama|mixtral] [--rounds N]
                                                [--tokens N] [--work DIR]

``--small`` (seconds) checks the script."""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

import torch

LLAMA = dict(hidden_size=2048, intermediate_size=5632, num_hidden_layers=8, num_attention_heads=16,
             num_key_value_heads=16, vocab_size=32000)
MIXTRAL = dict(hidden_size=1024, intermediate_size=1024, num_hidden_layers=8, num_attention_heads=16,
               num_key_value_heads=8, vocab_size=32000, num_local_experts=8, num_experts_per_tok=2)
SMALL = dict(hidden_size=256, intermediate_size=512, num_hidden_layers=2, num_attention_heads=4,
             num_key_value_heads=4, vocab_size=1024, num_local_experts=4, num_experts_per_tok=2)
BITS, PROMPT = 2, 16


def status(key):
    """A figure of /proc/self/status in bytes (VmRSS now, VmHWM the peak)."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(key))


def processor():
    with open("/proc/cpuinfo") as f:
        return next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")


def random_checkpoint(directory, kind, shape):
    """A model of the config with random trellis layers (and the dense rest
    random too), saved as a checkpoint directory."""
    import transformers

    from zor import convert, hf, quantize
    from zor.nn import TrellisLinear, TrellisMoE
    from zor.operators import packed_shape

    config_class = transformers.LlamaConfig if kind == "llama" else transformers.MixtralConfig
    keys = set(config_class().to_dict())
    config = config_class(**{k: v for k, v in shape.items() if k in keys}, max_position_embeddings=512,
                          tie_word_embeddings=False, dtype="bfloat16")
    generator = torch.Generator().manual_seed(0)
    with torch.device("meta"):
        model = transformers.AutoModelForCausalLM.from_config(config)
    units, _ = convert.plan(model)
    model.to_empty(device="cpu")
    with torch.no_grad():
        for p in model.parameters():
            p.normal_(0, 0.02, generator=generator) if p.dim() > 1 else p.fill_(1)
    packed = lambda *shape: torch.randint(-2**15, 2**15, shape, dtype=torch.int16, generator=generator)
    signs = lambda *shape: torch.randint(0, 2, shape, generator=generator).float() * 2 - 1
    scale = lambda k: 1 / (k ** 0.5 * quantize._code_std())  # outputs of about the inputs' size

    def linear(m, k):
        return dict(trellis_packed=packed(*packed_shape(m, k, BITS)), sv=signs(k), su=signs(m),
                    blocks_n_meta=quantize.hadamard_blocks(k), blocks_m_meta=quantize.hadamard_blocks(m),
                    wscale=scale(k))

    for name, unit in units:
        module = model.get_submodule(name)
        if unit == "linear":
            layer = TrellisLinear.from_packed(**linear(module.out_features, module.in_features))
        else:
            E, hidden, inter = module.down_proj.shape
            layer = TrellisMoE.from_packed(
                w13_trellis_packed=packed(E, *packed_shape(2 * inter, hidden, BITS)), w13_SU=signs(E, 2 * inter),
                w13_SV=signs(hidden), w13_Wscale=torch.full((E,), scale(hidden)),
                w2_trellis_packed=packed(E, *packed_shape(hidden, inter, BITS)), w2_SU=signs(E, hidden),
                w2_SV=signs(inter), w2_Wscale=torch.full((E,), scale(inter)),
                blocks_n_w13_meta=quantize.hadamard_blocks(hidden),
                blocks_m_w13_meta=quantize.hadamard_blocks(2 * inter),
                blocks_n_w2_meta=quantize.hadamard_blocks(inter), blocks_m_w2_meta=quantize.hadamard_blocks(hidden),
                activation_type=0)
        owner, _, attribute = name.rpartition(".")
        setattr(model.get_submodule(owner), attribute, layer)
    hf.mark_quantized(model, {name: convert.unit_record(unit, BITS) for name, unit in units})
    model.save_pretrained(directory)


# ----------------------------------------------------------- a process ----

def decode(model, tokens):
    """Median seconds per greedily decoded token after a prompt, with the
    cache, and the median seconds of a token spent in the collectives."""
    prompt = torch.arange(1, PROMPT + 1)[None]
    with torch.inference_mode():
        out = model(prompt, use_cache=True)
        past, token = out.past_key_values, out.logits[:, -1:].argmax(-1)
        times, collectives = [], []
        for _ in range(tokens):
            start, before = time.perf_counter(), COLLECTIVES["seconds"]
            out = model(token, past_key_values=past, use_cache=True)
            past, token = out.past_key_values, out.logits[:, -1:].argmax(-1)
            times.append(time.perf_counter() - start)
            collectives.append(COLLECTIVES["seconds"] - before)
    return statistics.median(times), statistics.median(collectives)


COLLECTIVES = {"seconds": 0.0}


def timed(collective):
    def run(*args, **kwargs):
        start = time.perf_counter()
        try:
            return collective(*args, **kwargs)
        finally:
            COLLECTIVES["seconds"] += time.perf_counter() - start
    return run


def memory(model):
    """(bytes of trellis packed weights, bytes of everything else) that the
    model holds."""
    packed = sum(b.nbytes for n, b in model.named_buffers() if "trellis_packed" in n)
    every = sum(t.nbytes for t in (*model.parameters(), *model.buffers()))
    return packed, every - packed


def child(args):
    import zor  # noqa: F401  (registers the quantization method)

    sharded = "RANK" in os.environ
    torch.set_num_threads(int(os.environ["OMP_NUM_THREADS"]))
    if sharded:
        import torch.distributed as dist

        import zor.distributed

        dist.all_gather, dist.all_reduce = timed(dist.all_gather), timed(dist.all_reduce)
        dist.init_process_group("gloo")
        model = zor.distributed.from_pretrained(args.directory)
    else:
        from transformers import AutoModelForCausalLM

        model = AutoModelForCausalLM.from_pretrained(args.directory)
    seconds, collectives = decode(model, args.tokens)
    packed, rest = memory(model)
    # The weights are read from the mapped files as they are first used: all
    # of them are resident once tokens have been decoded.
    figures = dict(seconds=seconds, collectives=collectives, packed=packed, rest=rest, resident=status("VmRSS"),
                   peak=status("VmHWM"), threads=torch.get_num_threads())
    with open(f"{args.out}.{os.environ['RANK'] if sharded else f'single{torch.get_num_threads()}'}.json", "w") as f:
        json.dump(figures, f)
    if sharded:
        dist.destroy_process_group()
        os._exit(0)  # as python -m zor generate --sharded leaves (see zor.cli)


# ----------------------------------------------------------- the parent ----

def run(command, env):
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, timeout=3600)


def mib(n):
    return f"{n / 2**20:7.1f} MiB"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--small", action="store_true", help="a small model, to check the script")
    ap.add_argument("--model", choices=("llama", "mixtral"), default="llama")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tokens", type=int, default=32, help="decoded tokens per round")
    ap.add_argument("--work", default="build/bench/distributed")
    ap.add_argument("--child", metavar="DIRECTORY", dest="directory", help=argparse.SUPPRESS)
    ap.add_argument("--out", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.directory:
        return child(args)

    work = os.path.abspath(os.path.join(args.work, args.model + ("-small" if args.small else "")))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    directory = os.path.join(work, "checkpoint")
    random_checkpoint(directory, args.model, SMALL if args.small else LLAMA if args.model == "llama" else MIXTRAL)
    env = {**os.environ, "HF_HUB_OFFLINE": "1", "GLOO_SOCKET_IFNAME": "lo"}
    me = [os.path.abspath(__file__), "--child", directory, "--tokens", str(args.tokens)]
    rounds = []
    for r in range(args.rounds):
        out = os.path.join(work, f"round{r}")
        for threads in ("2", "1"):
            run([sys.executable, *me, "--out", out], {**env, "OMP_NUM_THREADS": threads})
        run([sys.executable, "-m", "torch.distributed.run", "--nproc-per-node", "2", "--master-addr", "127.0.0.1",
             "--master-port", str(29500 + os.getpid() % 1000 + r), *me, "--out", out], {**env, "OMP_NUM_THREADS": "1"})
        rounds.append({name: json.load(open(f"{out}.{name}.json")) for name in ("single2", "single1", "0", "1")})

    median = lambda name, key: statistics.median(f[name][key] for f in rounds)
    single, sharded = median("single2", "seconds"), max(median(rank, "seconds") for rank in ("0", "1"))
    print(f"{processor()}; {args.model} model, {BITS} bits per weight, {args.rounds} alternating rounds of "
          f"{args.tokens} decoded tokens after a {PROMPT}-token prompt (medians)")
    print(f"1 process x 2 threads: {single * 1e3:8.2f} ms per token")
    print(f"1 process x 1 thread:  {median('single1', 'seconds') * 1e3:8.2f} ms per token")
    print(f"2 ranks x 1 thread:    {sharded * 1e3:8.2f} ms per token ({single / sharded:.2f}x the speed of 1 process "
          f"x 2 threads), of which in collectives: " + ", ".join(
              f"rank {rank} {median(rank, 'collectives') * 1e3:.2f} ms" for rank in ("0", "1")))
    last = rounds[-1]
    for name, label in (("single2", "1 process"), ("0", "rank 0"), ("1", "rank 1")):
        f = last[name]
        print(f"{label:9s}: packed trellis weights {mib(f['packed'])}, replicated rest {mib(f['rest'])}; "
              f"resident after decoding {mib(f['resident'])}, peak {mib(f['peak'])}")


if __name__ == "__main__":
    main()
