"""Quality of plain and calibrated quantization on a model whose weights mean
something: a small Llama trained here on text that ships with Python (the
topics of the interactive help, ``pydoc_data.topics``, and the docstrings of
the standard library's own sources), split by document into training and
held-out text.

It prints, and writes to ``build/bench/`` (``bench_quality.md``, ``.csv``
and a plot ``bench_quality.png``):

- the held-out perplexity of the float model, of plain quantization at
  R = 2, 3, 4, of calibrated quantization at R = 2, 3, 4 (calibration
  tokens drawn from the training text), and of R = 2 with a 2-bit residual
  stage, plain and calibrated;
- per layer, the relative output error tr(dW H dW^T) / tr(W H W^T) at R = 2,
  plain and calibrated, with H the second moment of the layer's inputs on
  held-out text (in the float model);
- the time of each quantization, plain and calibrated run one after the
  other for each setting, and their ratio; then ``--time-rounds`` more
  rounds of plain and calibrated R = 2 in turn, and the median of the
  rounds' ratios.

The trained model and its tokenizer (a byte-level BPE trained on the
training text) are cached under ``build/bench/quality-model`` (or
``--cache``) and reused; the training is deterministic for ``--seed``.
``--quick`` trains a tiny model for a few steps and quantizes it at R = 2
only: a check that the script runs, not a measurement."""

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
from zor.nn import TrellisLinear, quantize_model

# Every row length of the projections (hidden, intermediate, heads x head
# size) is a multiple of 256.
FULL = dict(hidden_size=512, intermediate_size=1536, num_hidden_layers=4, num_attention_heads=8,
            num_key_value_heads=2, vocab=2048, length=256, batch=16, steps=1500, lr=2e-3, text_chars=20_000_000,
            eval_sequences=32, calibration_sequences=64)
QUICK = dict(hidden_size=256, intermediate_size=512, num_hidden_layers=2, num_attention_heads=4,
             num_key_value_heads=1, vocab=512, length=64, batch=8, steps=30, lr=3e-3, text_chars=400_000,
             eval_sequences=8, calibration_sequences=8)
# What the cached model was trained with: a cache of other settings is not reused.
TRAINING_KEYS = ("hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                 "num_key_value_heads", "vocab", "length", "batch", "steps", "lr")
# The training saves its state this often, and a rerun resumes from it.
SAVE_EVERY = 50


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

def perplexity(model, held):
    total, count = 0.0, 0
    with torch.inference_mode():
        for batch in held.split(8):
            loss = model(input_ids=batch, labels=batch).loss
            tokens = batch.numel() - batch.shape[0]
            total += loss.item() * tokens
            count += tokens
    return math.exp(total / count)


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


# --------------------------------------------------------------- main ----

def label(kind, bits, bits2):
    return f"{kind} R={bits}" + ("" if bits2 is None else f"+{bits2}")


def plot(rows, float_ppl, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    names = [r["setting"] for r in rows]
    colours = ["tab:blue" if r["setting"].startswith("plain") else "tab:orange" for r in rows]
    ax.bar(range(len(rows)), [r["perplexity"] for r in rows], color=colours)
    ax.axhline(float_ppl, color="black", linestyle="--", label=f"float {float_ppl:.2f}")
    ax.set_xticks(range(len(rows)), names, rotation=30, ha="right")
    ax.set_ylabel("held-out perplexity")
    ax.set_ylim(float_ppl * 0.9, max(r["perplexity"] for r in rows) * 1.05)
    ax.set_title("Plain (blue) and calibrated (orange) trellis quantization")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="a tiny model, a few steps, R = 2 only")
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
    print(f"zor {zor.__name__}: tier {zor._C_cpu.zor_cpu_active_isa()}, {torch.get_num_threads()} threads")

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
    float_ppl = perplexity(float_model, held)
    print(f"float model: held-out perplexity {float_ppl:.3f} on {held.numel()} tokens")
    moments = layer_moments(float_model, held)

    rows, errors, seconds = [], {}, {}
    for kind, bits, bits2 in cfg["settings"]:
        model = copy.deepcopy(float_model)
        start = time.perf_counter()
        quantize_model(model, bits, bits2=bits2, seed=args.seed, progress=False,
                       calibration=calibration if kind == "calibrated" else None)
        seconds[(kind, bits, bits2)] = time.perf_counter() - start
        ppl = perplexity(model, held)
        if (bits, bits2) == (2, None):
            errors[kind] = layer_errors(float_model, model, moments)
        rows.append(dict(setting=label(kind, bits, bits2), perplexity=ppl,
                         gap=(ppl - float_ppl) / float_ppl, seconds=seconds[(kind, bits, bits2)]))
        print(f"{rows[-1]['setting']:18s} perplexity {ppl:8.3f} (+{100 * rows[-1]['gap']:6.2f}%)  "
              f"quantized in {rows[-1]['seconds']:.1f} s", flush=True)

    lines = [f"Held-out perplexity (float {float_ppl:.3f}; {held.numel()} tokens; "
             f"{cfg['num_hidden_layers']} layers, hidden {cfg['hidden_size']}, intermediate "
             f"{cfg['intermediate_size']}; {torch.get_num_threads()} threads, tier "
             f"{zor._C_cpu.zor_cpu_active_isa()})", "",
             "| setting | perplexity | gap to float | quantization time |", "| --- | ---: | ---: | ---: |"]
    lines += [f"| {r['setting']} | {r['perplexity']:.3f} | {100 * r['gap']:+.2f}% | {r['seconds']:.1f} s |"
              for r in rows]
    by = {r["setting"]: r for r in rows}
    lines += ["", "| setting | calibrated / plain: gap to float | time |", "| --- | ---: | ---: |"]
    for kind, bits, bits2 in cfg["settings"]:
        if kind == "calibrated":
            plain, calibrated = by[label("plain", bits, bits2)], by[label("calibrated", bits, bits2)]
            lines.append(f"| R={bits}{'' if bits2 is None else f'+{bits2}'} | "
                         f"{calibrated['gap'] / plain['gap']:.3f} | {calibrated['seconds'] / plain['seconds']:.2f} |")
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
        writer = csv.DictWriter(f, fieldnames=["setting", "perplexity", "gap", "seconds"])
        writer.writeheader()
        writer.writerows(rows)
    plot(rows, float_ppl, os.path.join(args.out, "bench_quality.png"))
    print(f"wrote {args.out}/bench_quality.md, .csv and .png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
