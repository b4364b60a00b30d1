"""Quality of trellis quantization, plain and calibrated, beside HQQ, on a
model whose weights mean something: a small Llama (every projection's rows
a multiple of 256 long) trained here on text that ships with Python (the
topics of the interactive help, ``pydoc_data.topics``, and the standard
library's sources whole: code, comments and docstrings), split by document
into training and held-out text.

It prints, and writes to ``build/bench/`` (``bench_quality.md``, ``.csv``
and a plot ``bench_quality.png``), for the float model and for each
setting, on held-out windows: the bits per weight of the quantized
projections (their sign vectors, scales and block tables counted; HQQ's
scale and zero per group), the perplexity and its gap to float, the mean
and 99th percentile of the per-token KL divergence from the float model
and the top-1 agreement with it (``zor.evaluate``), and the quantization
time. The settings: plain and calibrated R = 2, 3, 4 and 2 + 2 (calibration
tokens drawn from the training text); calibrated ``target_bpw`` 2.25 and
2.5 (each unit's bits chosen for that budget); HQQ at 2, 3 and 4 bits in
groups of 64 along the rows, the outside reference at matched bits per
weight. Then the targets' ratios, per layer the relative output error
tr(dW H dW^T) / tr(W H W^T) at R = 2, plain and calibrated (H the second
moment of the layer's inputs on held-out text, in the float model), and
``--time-rounds`` rounds of plain and calibrated R = 2 timed in turn.

The trained model and its tokenizer (a byte-level BPE trained on the
training text) are cached under ``build/bench/quality-model`` (or
``--cache``) with the record of what they were trained with, and reused;
the training saves its state as it goes and resumes (``--train-only``
trains and stops), and is deterministic for ``--seed`` and a thread count.
``--quick`` trains a tiny model for a few steps and runs a few settings: a
check that the script runs, not a measurement."""

import argparse
import copy
import csv
import hashlib
import json
import math
import os
import statistics
import sys
import sysconfig
import time

os.environ.setdefault("HF_HUB_OFFLINE", "1")

import torch

import zor
from zor.calibrate import calibration_tokens
from zor.evaluate import evaluate
from zor.nn import TrellisLinear, quantize_model

# Every row length of the projections (hidden, intermediate, heads x head
# size) is a multiple of 256.
FULL = dict(hidden_size=512, intermediate_size=1536, num_hidden_layers=4, num_attention_heads=8,
            num_key_value_heads=2, vocab=2048, length=256, batch=16, steps=1500, lr=2e-3, text_chars=20_000_000,
            eval_sequences=32, calibration_sequences=64,
            settings=[("plain", 2, None, None), ("calibrated", 2, None, None), ("plain", 3, None, None),
                      ("calibrated", 3, None, None), ("plain", 4, None, None), ("calibrated", 4, None, None),
                      ("plain", 2, 2, None), ("calibrated", 2, 2, None), ("calibrated", None, None, 2.25),
                      ("calibrated", None, None, 2.5), ("HQQ", 2, None, None), ("HQQ", 3, None, None),
                      ("HQQ", 4, None, None)])
QUICK = dict(hidden_size=256, intermediate_size=512, num_hidden_layers=2, num_attention_heads=4,
             num_key_value_heads=1, vocab=512, length=64, batch=8, steps=30, lr=3e-3, text_chars=400_000,
             eval_sequences=8, calibration_sequences=8,
             settings=[("plain", 2, None, None), ("calibrated", 2, None, None), ("calibrated", None, None, 2.5),
                       ("HQQ", 2, None, None)])
# What the cached model was trained with: a cache of other settings is not reused.
TRAINING_KEYS = ("hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                 "num_key_value_heads", "vocab", "length", "batch", "steps", "lr")
# The training saves its state this often, and a rerun resumes from it.
SAVE_EVERY = 50
# HQQ's groups: this many weights along a row share a scale and a zero.
HQQ_GROUP = 64
# The targets: (setting, setting, most the first's gap to float may be of the second's).
TARGETS = [("calibrated R=2", "HQQ R=2 g64", 0.5), ("calibrated bpw<=2.5", "plain R=2", 0.7)]


def label(kind, bits, bits2=None, target=None):
    if target is not None:
        return f"{kind} bpw<={target:g}"
    return f"{kind} R={bits}" + ("" if bits2 is None else f"+{bits2}") + (" g64" if kind == "HQQ" else "")


# --------------------------------------------------------------- text ----

def documents(limit_chars):
    """The help topics, then the standard library's sources whole (code,
    comments and docstrings; sorted by path, tests left out), up to
    limit_chars characters."""
    import pydoc_data.topics

    docs = [pydoc_data.topics.topics[key] for key in sorted(pydoc_data.topics.topics)]
    total = sum(map(len, docs))
    root = sysconfig.get_paths()["stdlib"]
    paths = []
    for directory, subdirectories, names in os.walk(root):
        subdirectories[:] = sorted(d for d in subdirectories if d not in ("test", "tests", "site-packages",
                                                                          "idle_test", "__pycache__"))
        paths += [os.path.join(directory, n) for n in sorted(names) if n.endswith(".py")]
    for path in paths:
        if total >= limit_chars:
            break
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except (UnicodeDecodeError, ValueError):
            continue
        if len(text) > 200:
            docs.append(text)
            total += len(text)
    return docs


def split(docs):
    """(training, held-out) text: every tenth document is held out."""
    train = "\n\n".join(d for i, d in enumerate(docs) if i % 10 != 9)
    held = "\n\n".join(d for i, d in enumerate(docs) if i % 10 == 9)
    return train, held


# -------------------------------------------------------------- model ----

def train_tokenizer(text, vocab):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers
    from transformers import PreTrainedTokenizerFast

    tokenizer = Tokenizer(models.BPE())
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tokenizer.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=vocab, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                  special_tokens=["<eos>"], show_progress=False)
    tokenizer.train_from_iterator([text], trainer)
    return PreTrainedTokenizerFast(tokenizer_object=tokenizer, eos_token="<eos>")


def sequences(ids, length):
    n = ids.numel() // length
    return ids[:n * length].view(n, length)


def training_record(cfg, train_text, seed):
    """What a trained model depends on: the settings, the seed, the text."""
    return {**{key: cfg[key] for key in TRAINING_KEYS}, "seed": seed,
            "text_sha256": hashlib.sha256(train_text.encode()).hexdigest()}


def trained_model(cfg, train_text, cache, seed):
    """The cached model directory, trained first if it is not there. The
    training saves its state every SAVE_EVERY steps, so an interrupted run
    resumes where it stopped (the same batches, from the saved generator)."""
    from transformers import AutoTokenizer, LlamaConfig, LlamaForCausalLM

    record = training_record(cfg, train_text, seed)
    record_path = os.path.join(cache, "training.json")
    if os.path.exists(record_path):
        with open(record_path) as f:
            cached = json.load(f)
        if cached != record:
            sys.exit(f"{cache} holds a model trained with other settings ({record_path}): remove it or pass "
                     "another --cache")
        if os.path.exists(os.path.join(cache, "config.json")):
            return cache
    elif os.path.exists(cache) and os.listdir(cache):
        sys.exit(f"{cache} is not empty and holds no training record: remove it or pass another --cache")
    os.makedirs(cache, exist_ok=True)
    with open(record_path, "w") as f:
        json.dump(record, f, indent=2, sort_keys=True)
    if not os.path.exists(os.path.join(cache, "tokenizer.json")):
        train_tokenizer(train_text, cfg["vocab"]).save_pretrained(cache)
    tokenizer = AutoTokenizer.from_pretrained(cache)
    ids = torch.tensor(tokenizer(train_text)["input_ids"])
    data = sequences(ids, cfg["length"] + 1)
    print(f"training on {ids.numel()} tokens: {cfg['steps']} steps of {cfg['batch']} x {cfg['length']} "
          f"({cfg['steps'] * cfg['batch'] * cfg['length'] / ids.numel():.1f} passes), "
          f"{torch.get_num_threads()} threads", flush=True)
    torch.manual_seed(seed)
    config = LlamaConfig(vocab_size=len(tokenizer), hidden_size=cfg["hidden_size"],
                         intermediate_size=cfg["intermediate_size"], num_hidden_layers=cfg["num_hidden_layers"],
                         num_attention_heads=cfg["num_attention_heads"],
                         num_key_value_heads=cfg["num_key_value_heads"], max_position_embeddings=cfg["length"],
                         tie_word_embeddings=False, eos_token_id=tokenizer.eos_token_id)
    model = LlamaForCausalLM(config)
    optimizer = torch.optim.AdamW(model.parameters(), lr=cfg["lr"], weight_decay=0.05)
    warmup = max(1, cfg["steps"] // 15)
    schedule = torch.optim.lr_scheduler.LambdaLR(
        optimizer, lambda s: min(1.0, (s + 1) / warmup) * 0.5 * (1 + math.cos(math.pi * s / cfg["steps"])))
    generator = torch.Generator().manual_seed(seed)
    state_path, first = os.path.join(cache, "training-state.pt"), 0
    if os.path.exists(state_path):
        state = torch.load(state_path, weights_only=True)
        model.load_state_dict(state["model"])
        optimizer.load_state_dict(state["optimizer"])
        schedule.load_state_dict(state["schedule"])
        generator.set_state(state["generator"])
        first = state["step"]
        print(f"  resuming at step {first}", flush=True)
    start = time.perf_counter()
    for step in range(first, cfg["steps"]):
        batch = data[torch.randint(0, data.shape[0], (cfg["batch"],), generator=generator)]
        loss = model(input_ids=batch[:, :-1], labels=batch[:, :-1]).loss
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        optimizer.step()
        schedule.step()
        optimizer.zero_grad()
        if step % 50 == 0 or step == cfg["steps"] - 1:
            print(f"  step {step:4d}  loss {loss.item():.3f}  ({time.perf_counter() - start:.0f} s)", flush=True)
        if (step + 1) % SAVE_EVERY == 0 and step + 1 < cfg["steps"]:
            state = {"model": model.state_dict(), "optimizer": optimizer.state_dict(),
                     "schedule": schedule.state_dict(), "generator": generator.get_state(), "step": step + 1}
            torch.save(state, state_path + ".partial")
            os.replace(state_path + ".partial", state_path)
    model.save_pretrained(cache)
    if os.path.exists(state_path):
        os.remove(state_path)
    return cache


# ----------------------------------------------------------- measures ----

def layer_moments(model, held):
    """float64 E[x x^T] of every linear layer's inputs on held-out text."""
    sums, counts, handles = {}, {}, []

    def hook(name):
        def add(module, args):
            x = args[0].detach().reshape(-1, args[0].shape[-1]).double()
            sums[name] = sums.get(name, 0) + x.t() @ x
            counts[name] = counts.get(name, 0) + x.shape[0]
        return add

    for name, module in model.named_modules():
        if isinstance(module, torch.nn.Linear) and name != "lm_head":
            handles.append(module.register_forward_pre_hook(hook(name)))
    with torch.inference_mode():
        for batch in held.split(8):
            model(input_ids=batch)
    for handle in handles:
        handle.remove()
    return {name: sums[name] / counts[name] for name in sums}


def layer_errors(float_model, quantized, moments):
    """{layer: tr(dW H dW^T) / tr(W H W^T)}."""
    errors = {}
    for name, H in moments.items():
        layer = quantized.get_submodule(name)
        assert isinstance(layer, TrellisLinear)
        with torch.inference_mode():
            Wq = layer(torch.eye(layer.in_features)).double().t()
        W = float_model.get_submodule(name).weight.detach().double()
        dW = Wq - W
        errors[name] = (torch.trace(dW @ H @ dW.t()) / torch.trace(W @ H @ W.t())).item()
    return errors


def trellis_bpw(model):
    """Bits per weight of the trellis layers, as ``python -m zor inspect``
    counts them: everything they store but a bias, over their weights."""
    bits = weights = 0
    for module in model.modules():
        if isinstance(module, TrellisLinear):
            bits += 8 * sum(t.nbytes for name, t in module.state_dict().items() if name != "bias")
            weights += module.in_features * module.out_features
    return bits / weights


def widths_summary(model):
    """How many units took each width: "2 x 20, 3 x 8"."""
    counts = {}
    for entry in model.config.quantization_config["modules"].values():
        width = f"{entry['bits']}" + ("" if entry["bits2"] is None else f"+{entry['bits2']}")
        counts[width] = counts.get(width, 0) + 1
    return ", ".join(f"{width} x {n}" for width, n in sorted(counts.items()))


def hqq_quantize(model, nbits):
    """Each linear layer but the head replaced in place by HQQ's
    quantization of its weight at nbits, groups of HQQ_GROUP weights along
    the input (axis 1), its half-quadratic optimisation on, the scale and
    zero of each group rounded to fp16 as HQQ stores them; returns the
    bits per weight (nbits plus the groups' two fp16 numbers)."""
    from hqq.core.quantize import Quantizer

    for name, module in model.named_modules():
        if isinstance(module, torch.nn.Linear) and name != "lm_head":
            W = module.weight.detach()
            W_q, meta = Quantizer.quantize(W, nbits=nbits, group_size=HQQ_GROUP, optimize=True, axis=1,
                                           bitpack=False, compute_dtype=torch.float32, device="cpu")
            scale, zero = meta["scale"].half().float(), meta["zero"].half().float()
            restored = ((W_q.float() - zero) * scale).reshape(meta["shape"])
            with torch.no_grad():
                module.weight.copy_(restored.to(W.dtype))
    return nbits + 2 * 16 / HQQ_GROUP


# --------------------------------------------------------------- main ----

def plot(rows, float_ppl, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4))
    colours = {"plain": "tab:blue", "calibrated": "tab:orange", "HQQ": "tab:gray"}
    ax.bar(range(len(rows)), [r["perplexity"] for r in rows],
           color=[colours[r["setting"].split()[0]] for r in rows])
    ax.axhline(float_ppl, color="black", linestyle="--", label=f"float {float_ppl:.2f}")
    ax.set_xticks(range(len(rows)), [f"{r['setting']}\n{r['bpw']:.2f} bpw" for r in rows], rotation=40, ha="right",
                  fontsize=7)
    ax.set_ylabel("held-out perplexity")
    ax.set_ylim(float_ppl * 0.95, max(r["perplexity"] for r in rows) * 1.02)
    ax.set_title("Trellis plain (blue) and calibrated (orange), HQQ group 64 (gray)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="a tiny model, a few steps, a few settings")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--cache", help="the trained model's directory (default build/bench/quality-model[-quick])")
    p.add_argument("--out", default="build/bench", help="where the table and plot go")
    p.add_argument("--threads", type=int)
    p.add_argument("--train-only", action="store_true", help="train (or resume training) the cached model, then stop")
    p.add_argument("--time-rounds", type=int, help="rounds of plain and calibrated R = 2 timed in turn "
                   "(default 3, 1 with --quick)")
    args = p.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)
    cfg = QUICK if args.quick else FULL
    cache = args.cache or os.path.join("build/bench", "quality-model-quick" if args.quick else "quality-model")
    os.makedirs(args.out, exist_ok=True)
    print(f"zor: tier {zor._C_cpu.zor_cpu_active_isa()}, {torch.get_num_threads()} threads")

    train_text, held_text = split(documents(cfg["text_chars"]))
    print(f"text: {len(train_text)} characters to train on, {len(held_text)} held out")
    directory = trained_model(cfg, train_text, cache, args.seed)
    if args.train_only:
        return 0

    from transformers import AutoModelForCausalLM, AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(directory)
    float_model = AutoModelForCausalLM.from_pretrained(directory, dtype=torch.float32).eval()
    held = sequences(torch.tensor(tokenizer(held_text)["input_ids"]), cfg["length"])
    held = held[torch.linspace(0, held.shape[0] - 1, min(cfg["eval_sequences"], held.shape[0])).long()]
    calibration_file = os.path.join(directory, "calibration.txt")
    if not os.path.exists(calibration_file):
        with open(calibration_file, "w", encoding="utf-8") as f:
            f.write(train_text)
    calibration = calibration_tokens(calibration_file, directory, cfg["calibration_sequences"], cfg["length"],
                                     args.seed)
    float_ppl = evaluate(float_model, float_model, held, progress=False).reference_perplexity
    print(f"float model: held-out perplexity {float_ppl:.3f} on {held.numel()} tokens", flush=True)
    moments = layer_moments(float_model, held)

    rows, errors, seconds = [], {}, {}
    for kind, bits, bits2, target in cfg["settings"]:
        model = copy.deepcopy(float_model)
        start = time.perf_counter()
        if kind == "HQQ":
            bpw, chosen = hqq_quantize(model, bits), ""
        else:
            quantize_model(model, bits, bits2=bits2, target_bpw=target, seed=args.seed, progress=False,
                           calibration=calibration if kind == "calibrated" else None)
            bpw, chosen = trellis_bpw(model), widths_summary(model) if target else ""
        seconds[(kind, bits, bits2, target)] = time.perf_counter() - start
        result = evaluate(model, float_model, held, progress=False)
        if (bits, bits2, target) == (2, None, None) and kind != "HQQ":
            errors[kind] = layer_errors(float_model, model, moments)
        rows.append(dict(setting=label(kind, bits, bits2, target), bpw=bpw, perplexity=result.perplexity,
                         gap=result.perplexity / float_ppl - 1, kl_mean=result.kl_mean, kl_p99=result.kl_p99,
                         top1=result.top1, seconds=seconds[(kind, bits, bits2, target)], widths=chosen))
        print(f"{rows[-1]['setting']:26s} {bpw:.3f} bpw  perplexity {result.perplexity:8.3f} "
              f"({100 * rows[-1]['gap']:+6.2f}%)  KL {result.kl_mean:.5f}  top-1 {100 * result.top1:.2f}%  "
              f"quantized in {rows[-1]['seconds']:.1f} s {chosen}", flush=True)

    lines = [f"Held-out perplexity (float {float_ppl:.3f}; {held.numel()} tokens in {held.shape[0]} windows of "
             f"{held.shape[1]}; {cfg['num_hidden_layers']} layers, hidden {cfg['hidden_size']}, intermediate "
             f"{cfg['intermediate_size']}; {torch.get_num_threads()} threads, tier "
             f"{zor._C_cpu.zor_cpu_active_isa()}). bpw: bits per weight of the quantized projections, with their "
             "sign vectors, scales and block tables (HQQ: with its fp16 scale and zero per group); KL: per-token "
             "KL divergence from the float model, nats.", "",
             "| setting | bpw | perplexity | gap to float | KL mean | KL p99 | top-1 agreement | quantization time |",
             "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"]
    named = lambda r: r["setting"] + (f" ({r['widths']})" if r["widths"] else "")
    lines += [f"| {named(r)} | {r['bpw']:.3f} | "
              f"{r['perplexity']:.3f} | {100 * r['gap']:+.2f}% | {r['kl_mean']:.5f} | {r['kl_p99']:.5f} | "
              f"{100 * r['top1']:.2f}% | {r['seconds']:.1f} s |" for r in rows]
    by = {r["setting"]: r for r in rows}
    lines += ["", "| setting | calibrated / plain: gap to float | time |", "| --- | ---: | ---: |"]
    for kind, bits, bits2, target in cfg["settings"]:
        if kind == "calibrated" and target is None and label("plain", bits, bits2) in by:
            plain, calibrated = by[label("plain", bits, bits2)], by[label("calibrated", bits, bits2)]
            lines.append(f"| R={bits}{'' if bits2 is None else f'+{bits2}'} | "
                         f"{calibrated['gap'] / plain['gap']:.3f} | {calibrated['seconds'] / plain['seconds']:.2f} |")
    lines.append("")
    for numerator, denominator, bound in TARGETS:
        if numerator in by and denominator in by:
            ratio = by[numerator]["gap"] / by[denominator]["gap"]
            lines.append(f"Gap of {numerator} / gap of {denominator}: {ratio:.3f} (target at most {bound})")
    ratios = {name: errors["plain"][name] / errors["calibrated"][name] for name in errors["plain"]}
    lines += ["", "Relative output error per layer at R = 2 on held-out inputs, tr(dW H dW^T) / tr(W H W^T)", "",
              "| layer | plain | calibrated | plain / calibrated |", "| --- | ---: | ---: | ---: |"]
    lines += [f"| {name} | {errors['plain'][name]:.4f} | {errors['calibrated'][name]:.4f} | {ratios[name]:.2f} |"
              for name in errors["plain"]]
    lines += ["", f"Median over the layers of plain / calibrated output error: {statistics.median(ratios.values()):.2f}"]
    rounds = args.time_rounds or (1 if args.quick else 3)
    times = {"plain": [], "calibrated": []}
    for _ in range(rounds):
        for kind in times:
            model = copy.deepcopy(float_model)
            start = time.perf_counter()
            quantize_model(model, 2, seed=args.seed, progress=False,
                           calibration=calibration if kind == "calibrated" else None)
            times[kind].append(time.perf_counter() - start)
    ratio = statistics.median(c / p for p, c in zip(times["plain"], times["calibrated"]))
    lines += ["", f"Quantization time at R = 2 over {rounds} rounds in turn: plain "
              f"{', '.join(f'{t:.1f}' for t in times['plain'])} s, calibrated "
              f"{', '.join(f'{t:.1f}' for t in times['calibrated'])} s; median ratio calibrated / plain "
              f"{ratio:.2f}"]
    table = "\n".join(lines) + "\n"
    print("\n" + table)
    with open(os.path.join(args.out, "bench_quality.md"), "w", encoding="utf-8") as f:
        f.write(table)
    with open(os.path.join(args.out, "bench_quality.csv"), "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    plot(rows, float_ppl, os.path.join(args.out, "bench_quality.png"))
    print(f"wrote {args.out}/bench_quality.md, .csv and .png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
