"""End-to-end generation: a Llama-shaped transformers model (config built
here, random weights) run by ``generate`` at batch 1, with its projections
trellis-quantized at R = 2, 3 and 4 bits per weight (random packed words
through ``TrellisLinear.from_packed``; no quantizer run) beside the same
model dense in fp32 and in bf16, all in one process, interleaved round by
round.

The default model has 4 decoder layers of hidden size 4096 (32 heads, 8 of
them for keys and values), intermediate size 14336 and a vocabulary of
32000: 1.0 G weights in its projections, the output projection included
(it is quantized like the others). Figures per model, medians over rounds:

- decode: milliseconds per generated token, greedy, 64 tokens after a
  16-token prompt (the time of generating 64 tokens less that of generating
  one, over 63);
- prefill: milliseconds of one forward pass over 256 tokens;
- for the trellis models, the share of a decode step spent in the trellis
  operators (``zor::`` events of torch.profiler over decode steps, their
  total time per step over the decode time above) and the rest (attention,
  norms, the embedding, Python).

``--compiled`` also runs every model's decode with a static cache and the
decode step compiled by torch.compile (transformers' compiled generation),
beside the plain one. ``--profile`` prints, for the first trellis model, the
operators of a decode step by their own time (torch.profiler), as shares of
the step. ``--assisted N`` measures assisted generation by prompt lookup
(transformers' ``prompt_lookup_num_tokens=N``, whose verification step runs
1 to N + 1 rows at once, the small-batch kernel up to 7 candidates) beside
plain greedy decoding, for fp32 and the first trellis model: the time of
one forward over n new tokens with the cache of the prompt (n = 1 to N + 1,
what one verification costs), and tokens per second of both generations
on a prompt that repeats text. Random weights do not repeat their prompt,
so that generation runs on echo models: the same models with the attention
and MLP outputs scaled to zero (the same work), whose next token is a fixed
function of the last one, on a prompt made of their own path from a token
followed by that token again, so that prompt lookup finds every token it
proposes; that is the gain when
all candidates are accepted, the cost curve says what fewer give.
``--quick`` takes a small model (seconds) and checks that the script runs.
The tier that ran is printed.

    .venv/bin/python bench/bench_generate.py [--quick] [--rounds N] [--threads N]
                                             [--bits 2 3 4] [--compiled] [--profile]
                                             [--assisted N]
"""

import argparse
import copy
import math
import os
import statistics
import time

# torch.profiler's tracer reports each start and stop on stderr unless told not to.
os.environ.setdefault("KINETO_LOG_LEVEL", "6")

import torch
from transformers import CompileConfig, GenerationConfig, LlamaConfig, LlamaForCausalLM, StaticCache

from timing import random_packed
from zor import _C_cpu as C
from zor import hadamard_blocks
from zor.nn import TrellisLinear

FULL = dict(hidden_size=4096, intermediate_size=14336, num_hidden_layers=4, num_attention_heads=32,
            num_key_value_heads=8, vocab_size=32000)
QUICK = dict(hidden_size=256, intermediate_size=512, num_hidden_layers=2, num_attention_heads=4,
             num_key_value_heads=2, vocab_size=512)
PROMPT, NEW_TOKENS, PREFILL = 16, 64, 256


def config_of(shape):
    return LlamaConfig(**shape, max_position_embeddings=1024, tie_word_embeddings=False,
                       bos_token_id=1, eos_token_id=2, pad_token_id=0)


def projection_weights(model):
    return sum(m.weight.numel() for m in model.modules() if isinstance(m, torch.nn.Linear))


def signs(n, g):
    return torch.where(torch.rand(n, generator=g) < 0.5, -1.0, 1.0)


def trellis_linear(linear, R, seed):
    """A TrellisLinear of the linear layer's shape: random packed words, random
    sign vectors, Hadamard blocks over each side, and a scale that keeps the
    activations of a random model in range."""
    m, n = linear.out_features, linear.in_features
    g = torch.Generator().manual_seed(seed)
    return TrellisLinear.from_packed(random_packed(m, n, R, seed=seed), signs(n, g), signs(m, g),
                                     hadamard_blocks(n), hadamard_blocks(m), 1.0 / math.sqrt(n))


def on_meta(config):
    with torch.device("meta"):
        return LlamaForCausalLM(config)


def dense_bf16(config, dense):
    """The fp32 model's weights rounded to bf16, in a model of their own."""
    model = on_meta(config)
    model.load_state_dict({k: v.to(torch.bfloat16) for k, v in dense.state_dict().items()}, assign=True)
    model.model.rotary_emb = dense.model.rotary_emb  # its frequencies stay fp32, as transformers keeps them
    return model.eval()


def trellis_model(config, dense, R):
    """The dense model with every linear layer trellis-quantized at R bits;
    the embedding, the norms and the rotary frequencies shared with it."""
    model = on_meta(config)
    seed = 0
    for name, module in list(model.named_modules()):
        if isinstance(module, torch.nn.Linear):
            parent, _, leaf = name.rpartition(".")
            model.get_submodule(parent).register_module(leaf, trellis_linear(module, R, seed))
            seed += 1
    model.model.embed_tokens = dense.model.embed_tokens
    model.model.rotary_emb = dense.model.rotary_emb
    model.model.norm = dense.model.norm
    for layer, source in zip(model.model.layers, dense.model.layers):
        layer.input_layernorm = source.input_layernorm
        layer.post_attention_layernorm = source.post_attention_layernorm
    left = [n for n, t in [*model.named_parameters(), *model.named_buffers()] if t.is_meta]
    assert not left, f"tensors left on the meta device: {left}"
    return model.eval()


def generation_config(new_tokens, compiled):
    config = GenerationConfig(max_new_tokens=new_tokens, min_new_tokens=new_tokens, do_sample=False,
                              pad_token_id=0, eos_token_id=None)
    if compiled:
        config.compile_config = CompileConfig(fullgraph=True, dynamic=False)
        config.compile_config._compile_all_devices = True
    return config


def generate(model, prompt, new_tokens, compiled):
    """Greedy generation; compiled: into a static cache of one size for every
    call (a cache of another size would compile the step again), the decode
    steps compiled by transformers."""
    kwargs = {}
    if compiled:
        kwargs["past_key_values"] = StaticCache(config=model.config, max_cache_len=PROMPT + NEW_TOKENS)
    return model.generate(prompt, generation_config=generation_config(new_tokens, compiled), **kwargs)


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def decode_seconds(model, prompt, compiled):
    """Seconds per generated token: generating NEW_TOKENS less generating one."""
    t_many = seconds(lambda: generate(model, prompt, NEW_TOKENS, compiled))
    t_one = seconds(lambda: generate(model, prompt, 1, compiled))
    return (t_many - t_one) / (NEW_TOKENS - 1)


def profiled_steps(model, prompt, steps):
    """torch.profiler's record of greedy decode steps (the model's forward
    with its cache, after a prefill of the prompt)."""
    from torch.profiler import ProfilerActivity, profile

    out = model(prompt, use_cache=True)
    cache, token = out.past_key_values, out.logits[:, -1:].argmax(-1)
    with profile(activities=[ProfilerActivity.CPU]) as prof:
        for _ in range(steps):
            out = model(token, past_key_values=cache, use_cache=True)
            cache, token = out.past_key_values, out.logits[:, -1:].argmax(-1)
    return prof


def trellis_seconds(model, prompt, steps=8):
    """Seconds per decode step spent in the trellis operators: the total time
    of the ``zor::`` events over greedy decode steps. The caller divides it
    by a decode step timed without the profiler, whose bookkeeping of every
    other operator would inflate the step."""
    events = profiled_steps(model, prompt, steps).key_averages()
    return sum(e.cpu_time_total for e in events if e.key.startswith("zor::")) / 1e6 / steps


def step_profile(model, prompt, steps=8):
    """(operator, seconds per step) of greedy decode steps by the operators'
    own time, largest first, and the steps' total."""
    events = sorted(profiled_steps(model, prompt, steps).key_averages(), key=lambda e: -e.self_cpu_time_total)
    return [(e.key, e.self_cpu_time_total / 1e6 / steps) for e in events]


def echo_model(model):
    """The model with its attention and MLP outputs scaled to zero: the same
    operations on the same shapes, but each position's logits then depend on
    its own token only."""
    echo = copy.deepcopy(model)
    for layer in echo.model.layers:
        for linear in (layer.self_attn.o_proj, layer.mlp.down_proj):
            if isinstance(linear, TrellisLinear):
                linear.wscale = torch.tensor(0.0, dtype=torch.float64)
                linear._read_scales()
            else:
                linear.weight.data.zero_()
    return echo


def verify_seconds(model, prompt, n):
    """One forward over n new tokens with the cache of the prompt: the cost
    of verifying n - 1 candidates."""
    out = model(prompt, use_cache=True)
    cache = out.past_key_values
    tokens = prompt[:, :n]
    start = time.perf_counter()
    model(tokens, past_key_values=cache, use_cache=True)
    return time.perf_counter() - start


def assisted(models, prompt, candidates, rounds):
    """Forward cost by new tokens, and plain against prompt-lookup
    generation on echo models."""
    names = [n for n in models if n == "fp32" or n.startswith("trellis")][:2]
    print(f"verification: ms of one forward over n new tokens after {prompt.shape[1]} cached ones")
    print(f"{'model':13} " + " ".join(f"{f'n={n}':>8}" for n in range(1, candidates + 2)))
    for name in names:
        costs = [statistics.median(verify_seconds(models[name], prompt, n) for _ in range(rounds)) * 1e3
                 for n in range(1, candidates + 2)]
        print(f"{name:13} " + " ".join(f"{c:8.2f}" for c in costs), flush=True)
    print(f"generation of {NEW_TOKENS} tokens on echo models, prompt lookup of {candidates} tokens: "
          "tokens per second, and the forwards it took")
    for name in names:
        echo = echo_model(models[name])
        # The prompt: the echo model's own path from a token, then that token
        # again, so that the text to come repeats the prompt. (Its path alone
        # repeats only once it closes a cycle, which with a large vocabulary
        # may take longer than the prompt.)
        start = prompt[:, :1]
        path = echo.generate(start, generation_config=generation_config(PROMPT + NEW_TOKENS, False))
        text = torch.cat([path, start], 1)
        calls = {"plain": 0, "lookup": 0}
        timings = {"plain": [], "lookup": []}
        for _ in range(rounds):
            for way in ("plain", "lookup"):
                config = generation_config(NEW_TOKENS, False)
                if way == "lookup":
                    config.prompt_lookup_num_tokens = candidates
                counter = echo.register_forward_hook(lambda *a, way=way: calls.__setitem__(way, calls[way] + 1))
                t0 = time.perf_counter()
                out = echo.generate(text, generation_config=config)
                timings[way].append(time.perf_counter() - t0)
                counter.remove()
                assert out.shape[1] == text.shape[1] + NEW_TOKENS
        plain, lookup = (statistics.median(timings[w]) for w in ("plain", "lookup"))
        print(f"{name:13} plain {NEW_TOKENS / plain:7.1f} tokens/s ({calls['plain'] // rounds} forwards), "
              f"lookup {NEW_TOKENS / lookup:7.1f} tokens/s ({calls['lookup'] // rounds} forwards): "
              f"x{plain / lookup:.2f}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="a small model: checks the script in seconds")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--bits", type=int, nargs="+", default=[2, 3, 4])
    ap.add_argument("--compiled", action="store_true",
                    help="also decode with a static cache and a compiled decode step")
    ap.add_argument("--profile", action="store_true", help="the operators of a trellis model's decode step")
    ap.add_argument("--assisted", type=int, metavar="N", help="assisted generation by prompt lookup of N tokens")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    config = config_of(QUICK if args.quick else FULL)

    dense = LlamaForCausalLM(config).eval()
    models = {"fp32": dense, "bf16": dense_bf16(config, dense)}
    for R in args.bits:
        models[f"trellis R={R}"] = trellis_model(config, dense, R)
    print(f"tier {C.zor_cpu_active_isa()}, {args.threads} threads; {config.num_hidden_layers} layers, hidden "
          f"{config.hidden_size}, intermediate {config.intermediate_size}, vocabulary {config.vocab_size}: "
          f"{projection_weights(dense) / 1e9:.3f} G weights in projections; {args.rounds} rounds", flush=True)

    g = torch.Generator().manual_seed(1)
    prompt = torch.randint(3, config.vocab_size, (1, PROMPT), generator=g)
    long_prompt = torch.randint(3, config.vocab_size, (1, PREFILL), generator=g)
    ways = [False, True] if args.compiled else [False]
    with torch.inference_mode():
        for model in models.values():  # warm-up: code, thread pool, compilation
            for compiled in ways:
                generate(model, prompt, 2, compiled)
            model(long_prompt)
        decode = {(name, c): [] for name in models for c in ways}
        prefill = {name: [] for name in models}
        shares = {name: [] for name in models if name.startswith("trellis")}
        for _ in range(args.rounds):
            for name, model in models.items():
                for compiled in ways:
                    decode[name, compiled].append(decode_seconds(model, prompt, compiled))
                prefill[name].append(seconds(lambda: model(long_prompt, use_cache=False)))
                if name in shares:
                    shares[name].append(trellis_seconds(model, prompt) / decode[name, False][-1])

    ms = lambda values: statistics.median(values) * 1e3
    base = ms(decode["fp32", False])
    print(f"{'model':13} {'decode ms/token':>16} {'vs fp32':>8} {'prefill ms':>11} {'trellis ops':>12} {'rest':>6}"
          + ("  compiled decode ms/token" if args.compiled else ""))
    for name in models:
        step = ms(decode[name, False])
        line = f"{name:13} {step:16.2f} {step / base:8.2f} {ms(prefill[name]):11.1f}"
        if name in shares:
            share = statistics.median(shares[name])
            line += f" {share:11.0%} {1 - share:6.0%}"
        else:
            line += f" {'':11} {'':6}"
        if args.compiled:
            line += f"  {ms(decode[name, True]):10.2f}"
        print(line.rstrip(), flush=True)

    with torch.inference_mode():
        if args.profile:
            name = next(n for n in models if n.startswith("trellis"))
            step = ms(decode[name, False]) / 1e3
            print(f"{name}: a decode step's operators by their own time, share of the {step * 1e3:.2f} ms step")
            ops = step_profile(models[name], prompt)
            for key, spent in ops[:12]:
                print(f"  {key:44} {spent * 1e3:8.3f} ms {spent / step:6.1%}", flush=True)
            outside = step - sum(spent for _, spent in ops)
            print(f"  {'outside the operators (Python, generate)':44} {outside * 1e3:8.3f} ms {outside / step:6.1%}")
        if args.assisted:
            assisted(models, prompt, args.assisted, args.rounds)


if __name__ == "__main__":
    main()
