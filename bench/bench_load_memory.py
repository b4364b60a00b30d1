"""What a ``from_pretrained`` load keeps for good, and what it costs. Tiny
Llama, Qwen2 and Mixtral models (configs written here, seeded random
weights) are quantized by ``quantize_model`` at 2 bits and saved with
``save_pretrained``, each beside its float twin (the same model saved
before quantizing). Then, each in a child process of its own:

- growth per load: every checkpoint loaded a few times to warm what a
  first load warms, then each loaded ``--loads`` times in a row, the model
  dropped and garbage collected after each load, all in one process. A
  checkpoint's growth is the slope (least squares over its loads) of the
  memory Python's allocator traces (``tracemalloc``, a pass of its own) and
  of the resident memory (another pass, without tracing; glibc's free
  memory handed back with ``malloc_trim`` before each reading, so that what
  remains is held). Beside it, what safetensors' reader keeps per tensor
  read (``get_tensor`` of a small file, traced), to hold the slopes against
  the tensors a load reads through it.
- load time: ``--rounds`` children, each loading every checkpoint
  ``--times`` times in turn; the median over the children of each one's
  median.

With ``--against DIR`` (a directory holding another build of the ``zor``
package, a copy of an installed one, put first on the children's path),
the other zor's children run too, its timing children alternating with this
zor's, and the per-round ratios of load time are printed. The checkpoints
are written by this zor, and both read the same files. The page cache holds
the files after the first load.

    .venv/bin/python bench/bench_load_memory.py [--against DIR] [--loads N] [--warmup N] [--rounds N]
                                                [--times N] [--threads N] [--models llama,qwen2,mixtral]

``--loads 20 --rounds 2 --times 3`` (a few minutes) checks the script."""

import argparse
import ctypes
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc

os.environ.setdefault("HF_HUB_OFFLINE", "1")

import torch

TINY = dict(vocab_size=256, hidden_size=128, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
            max_position_embeddings=64, tie_word_embeddings=False)
MODELS = {
    "llama": ("LlamaConfig", dict(intermediate_size=256)),
    "qwen2": ("Qwen2Config", dict(intermediate_size=256)),  # q, k, v with biases
    "mixtral": ("MixtralConfig", dict(intermediate_size=128, num_local_experts=4, num_experts_per_tok=2)),
}
BITS = 2
_LIBC = ctypes.CDLL(None)


def processor():
    with open("/proc/cpuinfo") as f:
        return next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "unknown")


def rss():
    """Resident bytes of this process, once glibc has handed its free pages back."""
    _LIBC.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def traced():
    return tracemalloc.get_traced_memory()[0]


def slope(values):
    """Least-squares growth per step of a series."""
    n = len(values)
    mean_x, mean_y = (n - 1) / 2, statistics.fmean(values)
    return sum((x - mean_x) * (y - mean_y) for x, y in enumerate(values)) / sum((x - mean_x) ** 2 for x in range(n))


def save_checkpoints(work, kinds):
    """{name: directory}: a tiny model of each kind, float and quantized."""
    import transformers

    from zor.nn import quantize_model

    checkpoints = {}
    for kind in kinds:
        config_class, own = MODELS[kind]
        torch.manual_seed(0)
        config = getattr(transformers, config_class)(**TINY, **own)
        model = transformers.AutoModelForCausalLM.from_config(config, dtype=torch.float32).eval()
        checkpoints[f"{kind} float"] = os.path.join(work, f"{kind}-float")
        model.save_pretrained(checkpoints[f"{kind} float"])
        quantize_model(model, BITS, progress=False)
        checkpoints[f"{kind} zor"] = os.path.join(work, f"{kind}-zor")
        model.save_pretrained(checkpoints[f"{kind} zor"])
    return checkpoints


def load(directory):
    from transformers import AutoModelForCausalLM

    model = AutoModelForCausalLM.from_pretrained(directory)
    del model
    gc.collect()


def growth(directory, loads, measure):
    """Bytes per load of ``measure()`` over ``loads`` loads."""
    readings = []
    for _ in range(loads):
        load(directory)
        readings.append(measure())
    return slope(readings)


def safetensors_per_read(reads=2000):
    """Bytes safetensors' ``get_tensor`` keeps per tensor read, traced (of a
    tensor that lies past the file's first 256 bytes, as nearly all do)."""
    from safetensors import safe_open
    from safetensors.torch import save_file

    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "one.safetensors")
        save_file({"a": torch.zeros(64), "b": torch.zeros(16)}, path)
        with safe_open(path, framework="pt") as f:
            f.get_tensor("b")
            gc.collect()
            tracemalloc.start()
            before = traced()
            for _ in range(reads):
                f.get_tensor("b")
            gc.collect()
            kept = traced() - before
            tracemalloc.stop()
    return kept / reads


def child_growth(checkpoints, args):
    from zor import checkpoint

    for _ in range(args.warmup):
        for directory in checkpoints.values():
            load(directory)
    rows = {}
    for name, directory in checkpoints.items():
        resident = growth(directory, args.loads, rss)
        tracemalloc.start()
        kept = growth(directory, args.loads, traced)
        tracemalloc.stop()
        rows[name] = dict(tensors=len(checkpoint.open_checkpoint(directory).tensors), traced=kept, rss=resident)
    return dict(rows=rows, per_read=safetensors_per_read())


def child_times(checkpoints, args):
    for directory in checkpoints.values():
        load(directory)
    times = {name: [] for name in checkpoints}
    for _ in range(args.times):
        for name, directory in checkpoints.items():
            start = time.perf_counter()
            load(directory)
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(seconds) for name, seconds in times.items()}


def child(args):
    import transformers

    import zor

    torch.set_num_threads(args.threads)
    transformers.utils.logging.set_verbosity_error()
    transformers.utils.logging.disable_progress_bar()
    checkpoints = json.loads(args.child_checkpoints)
    result = child_growth(checkpoints, args) if args.child == "growth" else child_times(checkpoints, args)
    print(json.dumps(dict(result, zor=os.path.dirname(zor.__file__))))


def run_child(job, checkpoints, args, path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (path, os.environ.get("PYTHONPATH")) if p))
    command = [sys.executable, os.path.abspath(__file__), "--child", job, "--child-checkpoints", json.dumps(checkpoints),
               *(f"--{k}={getattr(args, k)}" for k in ("loads", "warmup", "times", "threads"))]
    out = subprocess.run(command, env=env, capture_output=True, text=True, check=True, cwd=tempfile.gettempdir())
    return json.loads(out.stdout.splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--against", help="a directory holding another build of the zor package")
    ap.add_argument("--loads", type=int, default=300)
    ap.add_argument("--warmup", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--times", type=int, default=10)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--models", default=",".join(MODELS))
    ap.add_argument("--child", choices=("growth", "times"), help=argparse.SUPPRESS)
    ap.add_argument("--child-checkpoints", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        return child(args)

    zors = {"this": ""}
    if args.against:
        zors["against"] = os.path.abspath(args.against)
    with tempfile.TemporaryDirectory() as work:
        checkpoints = save_checkpoints(work, args.models.split(","))
        print(f"{processor()}, {len(os.sched_getaffinity(0))} CPUs here, {args.threads} threads, "
              f"load average {os.getloadavg()[0]:.0f}")
        grown = {which: run_child("growth", checkpoints, args, path) for which, path in zors.items()}
        times = {which: [] for which in zors}
        for _ in range(args.rounds):
            for which, path in zors.items():
                times[which].append(run_child("times", checkpoints, args, path))
        print(f"load average {os.getloadavg()[0]:.0f} at the end; safetensors {__import__('safetensors').__version__}"
              f" keeps {grown['this']['per_read']:.1f} B per tensor read (get_tensor)")
        for which in zors:
            print(f"\nzor {grown[which]['zor']}: growth per load over {args.loads} loads (least squares), "
                  f"load time (median of {args.rounds} children's medians of {args.times})")
            print(f"{'checkpoint':<16}{'tensors':>8}{'traced B/load':>15}{'RSS B/load':>12}{'load ms':>10}")
            for name, row in grown[which]["rows"].items():
                ms = statistics.median(t[name] for t in times[which]) * 1e3
                print(f"{name:<16}{row['tensors']:>8}{row['traced']:>15.0f}{row['rss']:>12.0f}{ms:>10.1f}")
        if args.against:
            print("\nload time, this zor / the other (median of the per-round ratios)")
            for name in checkpoints:
                ratio = statistics.median(a[name] / b[name] for a, b in zip(times["this"], times["against"]))
                print(f"{name:<16}{ratio:>8.3f}")


if __name__ == "__main__":
    main()
