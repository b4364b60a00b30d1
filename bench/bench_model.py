"""Whole-model figures. A Llama-style causal language model (random weights,
from a config written here; by default 10 layers of hidden size 2048 and
intermediate size 5632: 0.51 G weights in its linear layers, 0.64 G in all)
is saved as a local model directory in bf16, quantized by the command line
(``python -m zor quantize``), and loaded by ``from_pretrained`` beside
transformers' own load of the dense directory. Each step runs in its own
child process, which reports its peak resident memory (VmHWM) and
its time; a child that only imports the libraries gives the baseline.

The quantizer's checks before it writes (every tensor of the source read
once, checked and hashed) are timed on their own, beside the whole run.

With ``--kill-after S`` the quantizer is SIGKILLed after S seconds and run
again to finish; ``--verify-resume`` then also quantizes once without
interruption into a second directory and compares the two byte for byte.

    .venv/bin/python bench/bench_model.py [--small] [--hidden N] [--intermediate N] [--layers N]
                                          [--work DIR] [--bits N] [--threads N]
                                          [--kill-after S [--verify-resume]]

Quantizing the default model takes about 45 minutes of two cores (the search
codes some 350 tiles a second per core); ``--small`` (a few seconds) checks
the script."""

import argparse
import filecmp
import json
import os
import shutil
import signal
import subprocess
import sys

import torch

LARGE = dict(hidden_size=2048, intermediate_size=5632, num_hidden_layers=10, num_attention_heads=16,
             num_key_value_heads=16, vocab_size=32000)
SMALL = dict(hidden_size=256, intermediate_size=512, num_hidden_layers=2, num_attention_heads=4,
             num_key_value_heads=4, vocab_size=1024)

# The children: each prints, last, one JSON line of its peak resident memory
# and the seconds of its work. The peak is the high-water mark of the
# process's own address space (VmHWM): ru_maxrss would also count the parent's
# pages at the fork.
HIGH_WATER = "next(int(line.split()[1]) << 10 for line in open('/proc/self/status') if line.startswith('VmHWM'))"
PEAK = f"print(json.dumps(dict(seconds=seconds, peak={HIGH_WATER})))"
# A loaded model's weights are mapped from its files and read in on first
# use: its peak is taken once more after a forward pass has touched them all.
LOAD = f"""
import json, sys, time
import torch
import zor
from transformers import AutoModelForCausalLM
import transformers.models.llama.modeling_llama, zor.hf  # what a load imports, in the baseline too
start = time.perf_counter()
model = AutoModelForCausalLM.from_pretrained(sys.argv[1]) if len(sys.argv) > 1 else None
seconds = time.perf_counter() - start
loaded = {HIGH_WATER}
if model is not None:
    with torch.no_grad():
        model(torch.tensor([[1, 2, 3, 4]]))
{PEAK.replace("peak=", "loaded=loaded, peak=")}
"""
# The eval's time beside the two models' forward passes over the same
# windows, alternated: argv = checkpoint, source, ids file, window, rounds.
EVAL = """
import json, statistics, sys, time
import torch
import zor
from transformers import AutoModelForCausalLM
from zor.evaluate import evaluate, windows_of
quantized, reference, path, window, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
rows = windows_of(torch.load(path), window)
forwards, evals = [], []
for _ in range(rounds):
    start = time.perf_counter()
    result = evaluate(quantized, reference, rows, progress=False)
    evals.append(time.perf_counter() - start)
    start = time.perf_counter()
    q = AutoModelForCausalLM.from_pretrained(quantized).eval()
    r = AutoModelForCausalLM.from_pretrained(reference).eval()
    with torch.inference_mode():
        for batch in rows.split(1):
            q(input_ids=batch, use_cache=False)
            r(input_ids=batch, use_cache=False)
    forwards.append(time.perf_counter() - start)
    del q, r
ratio = statistics.median(e / f for e, f in zip(evals, forwards))
print(json.dumps(dict(evals=evals, forwards=forwards, ratio=ratio, kl=result.kl_mean, top1=result.top1)))
"""
# The quantizer's checks before it writes anything (every tensor of the
# source read, checked and hashed), measured: argv = source, output, bits.
PREPARE = f"""
import json, sys, time
from zor.pretrained import prepare
start = time.perf_counter()
prepare(sys.argv[1], sys.argv[2], int(sys.argv[3]), progress=False)
seconds = time.perf_counter() - start
{PEAK}
"""
# python -m zor ARGS, measured.
COMMAND_LINE = f"""
import json, sys, time
from zor.cli import main
start = time.perf_counter()
main(sys.argv[1:])
seconds = time.perf_counter() - start
{PEAK}
"""


def run_child(command, env, cwd, kill_after=None):
    """Runs a child process in cwd (not the source tree, whose zor/ has no
    built extension) and returns its figures, or None if it was killed after
    kill_after seconds."""
    child = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.PIPE, text=True)
    try:
        out, _ = child.communicate(timeout=kill_after)
    except subprocess.TimeoutExpired:
        child.send_signal(signal.SIGKILL)
        child.communicate()
        return None
    if child.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} failed")
    return json.loads(out.splitlines()[-1])


def directory_bytes(directory, suffix=".safetensors"):
    return sum(os.path.getsize(os.path.join(directory, n)) for n in os.listdir(directory) if n.endswith(suffix))


def mib(n):
    return f"{n / 2**20:.0f} MiB"


def processor():
    with open("/proc/cpuinfo") as f:
        return next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")


def build_source(directory, shape):
    from transformers import LlamaConfig, LlamaForCausalLM

    config = LlamaConfig(**shape, max_position_embeddings=256, tie_word_embeddings=False, dtype="bfloat16")
    torch.manual_seed(0)
    with torch.device("meta"):
        model = LlamaForCausalLM(config)
    model.to_empty(device="cpu")
    with torch.no_grad():
        for p in model.parameters():
            p.normal_(0, 0.02) if p.dim() > 1 else p.fill_(1)
    model.to(torch.bfloat16).save_pretrained(directory, max_shard_size="1GB")
    linear = sum(m.weight.numel() for m in model.modules() if isinstance(m, torch.nn.Linear)) - \
        model.lm_head.weight.numel()
    return linear, sum(p.numel() for p in model.parameters())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--small", action="store_true", help="a small model, to check the script")
    ap.add_argument("--hidden", type=int, help="hidden size (default 2048)")
    ap.add_argument("--intermediate", type=int, help="intermediate size (default 5632)")
    ap.add_argument("--layers", type=int, help="decoder layers (default 10)")
    ap.add_argument("--work", default="build/bench/model", help="directory of the model directories")
    ap.add_argument("--bits", type=int, default=2)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--kill-after", type=float, help="SIGKILL the quantizer after this many seconds, then resume")
    ap.add_argument("--verify-resume", action="store_true", help="compare a resumed run with an uninterrupted one")
    ap.add_argument("--calibrated", action="store_true",
                    help="also quantize calibrated (64 sequences of 256 random token ids) and compare the peaks")
    ap.add_argument("--eval", action="store_true",
                    help="time the eval of the checkpoint over 8192 tokens beside both models' forward passes, and "
                         "take the peak of an eval reading the float model block by block")
    ap.add_argument("--eval-rounds", type=int, default=2)
    args = ap.parse_args()
    env = {**os.environ, "HF_HUB_OFFLINE": "1", "OMP_NUM_THREADS": str(args.threads)}
    work = os.path.abspath(args.work)
    source, output = os.path.join(work, "source"), os.path.join(work, f"zor-{args.bits}bit")
    for d in (source, output):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(work, exist_ok=True)

    shape = dict(SMALL if args.small else LARGE)
    for key, value in (("hidden_size", args.hidden), ("intermediate_size", args.intermediate),
                       ("num_hidden_layers", args.layers)):
        if value:
            shape[key] = value
    linear, total = build_source(source, shape)
    print(f"{processor()}, {args.threads} threads; model: {linear / 1e9:.3f} G weights in the quantized linear "
          f"layers, {total / 1e9:.3f} G in all; source {directory_bytes(source) / 2**20:.0f} MiB (bf16)")

    quantize = lambda out: [sys.executable, "-c", COMMAND_LINE, "--threads", str(args.threads), "quantize",
                            source, out, "--bits", str(args.bits), "--quiet"]
    baseline = run_child([sys.executable, "-c", LOAD], env, work)["peak"]  # imports only
    print(f"baseline (python with torch, transformers and zor imported): peak RSS {mib(baseline)}")
    if args.kill_after:
        killed = run_child(quantize(output), env, work, kill_after=args.kill_after) is None
        assert killed, "the quantizer finished before it could be killed: give --kill-after fewer seconds"
        kept = [n for n in os.listdir(output) if n.startswith("model-")]
        print(f"quantizer killed after {args.kill_after:.0f} s with {len(kept)} shards on disk; resuming")
    figures = run_child(quantize(output), env, work)
    print(f"quantize (command line): {figures['seconds']:8.1f} s, peak RSS {mib(figures['peak'])}")
    checked = run_child([sys.executable, "-c", PREPARE, source, os.path.join(work, "not-written"), str(args.bits)],
                        env, work)
    print(f"  of which the checks before writing (every source tensor read, checked, hashed): "
          f"{checked['seconds']:.1f} s, {100 * checked['seconds'] / figures['seconds']:.1f}% of the run, "
          f"{directory_bytes(source) / 2**30 / checked['seconds']:.2f} GiB/s of the source; peak RSS "
          f"{mib(checked['peak'])}")

    from zor import checkpoint

    record = json.load(open(os.path.join(output, "config.json")))["quantization_config"]
    units = tuple(f"{name}." for name in record["modules"])
    tensors = checkpoint.open_checkpoint(output).tensors
    nbytes = lambda names: sum(tensors[n].nbytes for n in names)
    quantized = nbytes([n for n in tensors if n.startswith(units)])
    dense = nbytes([n for n in tensors if not n.startswith(units)])
    print(f"checkpoint: quantized layers {quantized / 2**20:.1f} MiB, dense rest {dense / 2**20:.1f} MiB")
    if args.verify_resume:
        fresh = output + "-uninterrupted"
        shutil.rmtree(fresh, ignore_errors=True)
        run_child(quantize(fresh), env, work)
        same = filecmp.dircmp(output, fresh)
        identical = not same.left_only and not same.right_only and not filecmp.cmpfiles(
            output, fresh, same.common_files, shallow=False)[1]
        print(f"resumed and uninterrupted runs byte-identical: {identical}")

    if args.calibrated:
        from safetensors.torch import save_file

        ids_path = os.path.join(work, "calibration.safetensors")
        save_file({"ids": torch.randint(0, shape["vocab_size"], (64 * 256,), generator=torch.Generator().manual_seed(0))},
                  ids_path)
        calibrated = output + "-calibrated"
        shutil.rmtree(calibrated, ignore_errors=True)
        plain_peak = figures["peak"]
        cal = run_child(quantize(calibrated)[:-1] + ["--calibration", ids_path, "--calibration-sequences", "64",
                                                     "--calibration-length", "256", "--quiet"], env, work)
        print(f"quantize calibrated (command line): {cal['seconds']:8.1f} s, peak RSS {mib(cal['peak'])}; "
              f"calibrated / plain peak {cal['peak'] / plain_peak:.2f} "
              f"({(cal['peak'] - baseline) / max(plain_peak - baseline, 1):.2f} above the baseline)")

    if args.eval:
        ids_path = os.path.join(work, "eval.pt")
        torch.save(torch.randint(0, shape["vocab_size"], (8192,), generator=torch.Generator().manual_seed(1)), ids_path)
        timed = run_child([sys.executable, "-c", EVAL, output, source, ids_path, "256", str(args.eval_rounds)], env,
                          work)
        print(f"eval over 8192 tokens (32 windows of 256): {', '.join(f'{t:.1f}' for t in timed['evals'])} s; both "
              f"models' forward passes {', '.join(f'{t:.1f}' for t in timed['forwards'])} s; median ratio "
              f"{timed['ratio']:.2f} (KL {timed['kl']:.4g}, top-1 {100 * timed['top1']:.1f}%)")
        by_block = run_child([sys.executable, "-c", COMMAND_LINE, "eval", output, "--reference", source, "--text",
                              ids_path, "--window", "256", "--blockwise", "--quiet"], env, work)
        print(f"eval, the float model read block by block: {by_block['seconds']:8.1f} s, peak RSS "
              f"{mib(by_block['peak'])}")

    for name, directory in (("zor checkpoint", output), ("dense (transformers)", source)):
        figures = run_child([sys.executable, "-c", LOAD, directory], env, work)
        above = lambda key: f"{(figures[key] - baseline) / 2**20:.0f} MiB"
        print(f"load {name:22s}: {figures['seconds']:8.2f} s, peak RSS above the baseline {above('loaded')} "
              f"loaded, {above('peak')} after a forward pass (peak RSS {mib(figures['peak'])})")


if __name__ == "__main__":
    main()
