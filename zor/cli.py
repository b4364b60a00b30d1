"""The command line, ``python -m zor``:

    quantize SRC_DIR OUT_DIR (--bits N [--bits2 N] [--layer-bits RULE ...] | --target-bpw B)
             [--include PATTERN] [--exclude PATTERN] [--seed S]
             [--calibration FILE [--calibration-sequences N] [--calibration-length L]]
             [--ray [ADDRESS] [--cpus N] [--cpus-per-task N]]
    inspect DIR
    eval QUANTIZED --reference FLOAT --text FILE [--window L] [--windows N] [--blockwise] [--json]
    generate DIR (--prompt TEXT | --ids ID [ID ...]) [--max-new-tokens N] [--prompt-lookup N]
             [--sharded [--timeout SECONDS]]
    serve [--engine vllm|transformers] [--host HOST] [--port PORT] DIR [VLLM_OPTION ...]

``quantize`` writes a checkpoint directory that ``from_pretrained`` loads
(see ``zor.pretrained``), resuming an interrupted run of the same
arguments, with ``--ray`` as tasks of a Ray cluster (``zor.executor``);
``inspect`` lists a checkpoint's quantized modules and checks its digests;
``eval`` measures a checkpoint against its float model on text
(``zor.evaluate``); ``generate`` loads one (refusing a directory that holds
no trellis checkpoint) and continues a prompt greedily (``--prompt-lookup
N``: assisted by prompt lookup; with ``--sharded``, in each of the processes
torchrun starts, each holding its share of the model: see
``zor.distributed``); ``serve`` serves one over HTTP (``zor.serve``).

Every command refuses bad input in one line on stderr, naming the file or
the argument, and exits with status 1 (2 for arguments argparse itself
refuses); Ctrl-C ends it with one line too. A command is a parser and a
``run(args)`` function; ``main`` does the rest."""

import argparse
import contextlib
import dataclasses
import json
import os
import pickle
import select
import signal
import sys
import threading
import time

import torch

from . import serve


class CommandError(Exception):
    """A refusal of the command line's own: an argument out of range, a
    directory that is not what the command reads."""


def refuse(cond, message):
    if not cond:
        raise CommandError(message)


def refuse_argument(cond, argument, message):
    refuse(cond, f"argument {argument}: {message}")


# ------------------------------------------------------------- quantize ----

QUANTIZE_INTERRUPTED = "run the same command again to resume: the finished shards are kept"


def _check_quantize(args):
    from .quantize import SEED_RANGE

    refuse(args.bits is not None or args.target_bpw is not None,
           "quantize needs --bits N, or --target-bpw B to choose the bits of each unit")
    refuse_argument(args.bits is None or 2 <= args.bits <= 4, "--bits",
                    f"bits per weight must be 2, 3 or 4, got {args.bits}")
    refuse_argument(args.bits2 is None or 1 <= args.bits2 <= 4, "--bits2",
                    f"bits per weight of the second stage must be 1 to 4, got {args.bits2}")
    refuse_argument(SEED_RANGE[0] <= args.seed <= SEED_RANGE[1], "--seed",
                    f"the seed must lie in [-2**63, 2**64 - 1], got {args.seed}")
    for argument, value in (("--calibration-sequences", args.calibration_sequences),
                            ("--calibration-length", args.calibration_length),
                            ("--cpus-per-task", args.cpus_per_task)):
        refuse_argument(value >= 1, argument, f"must be at least 1, got {value}")
    refuse_argument(args.cpus is None or args.cpus >= 1, "--cpus", f"must be at least 1, got {args.cpus}")
    refuse_argument(args.cpus is None or not args.ray, "--cpus",
                    "sets the CPUs of a Ray instance started here; a cluster at an ADDRESS has its own")


def _quantize(args):
    from . import pretrained

    _check_quantize(args)
    calibration = None
    if args.calibration is not None:
        from .calibrate import calibration_tokens

        calibration = calibration_tokens(args.calibration, args.source, args.calibration_sequences,
                                         args.calibration_length, args.seed)
    # Everything is checked before a Ray instance starts or a file is written.
    prepare = lambda executor: pretrained.prepare(
        args.source, args.output, args.bits, bits2=args.bits2, layer_bits=args.layer_bits, target_bpw=args.target_bpw,
        include=args.include, exclude=args.exclude, seed=args.seed, calibration=calibration, progress=not args.quiet,
        executor=executor)
    if args.ray is None:
        dense = prepare(None).write()
    elif args.target_bpw is not None:  # the budget's measurements are coded by Ray too
        with _ray(args) as executor:
            dense = prepare(executor).write(executor)
    else:
        run = prepare(None)  # everything is checked before Ray starts
        with _ray(args) as executor:
            dense = run.write(executor)
    for name, reason in dense.items():
        print(f"dense: {name}: {reason}")
    print(f"wrote {args.output}")


@contextlib.contextmanager
def _ray(args):
    """The Ray executor of --ray: a cluster at its address, or an instance
    started here (and stopped at the end)."""
    from .executor import RayExecutor, available_cpus

    init = {} if args.ray else {"num_cpus": args.cpus or available_cpus()}
    with RayExecutor(args.ray or None, cpus_per_task=args.cpus_per_task, **init) as executor:
        if not args.quiet:
            where = f"at {args.ray}" if args.ray else "started on this machine"
            print(f"Ray cluster {where}: {executor.cpus()} CPUs, tasks of {args.cpus_per_task}", file=sys.stderr)
        yield executor


# -------------------------------------------------------------- inspect ----

BAD_RECORD = "{} has a damaged quantization_config ({}): quantize the model again"
KINDS = {"TrellisLinear": ("bits",), "TrellisMoE": ("bits13", "bits2")}


def _record(directory):
    """The quantization record of a checkpoint directory, refusing a
    directory without one (a float model, say), a version this zor cannot
    read and a record that is not whole."""
    from . import checkpoint

    refuse(os.path.isdir(directory), f"{directory} is not a directory: give a checkpoint directory")
    path = os.path.join(directory, checkpoint.CONFIG)
    refuse(os.path.lexists(path), f"{directory} has no config.json: it is not a checkpoint directory")
    record = checkpoint.quantization_record(checkpoint.read_config(directory), directory)
    checkpoint.check_version(record.get("format_version"))
    modules = record.get("modules")
    refuse(isinstance(modules, dict), BAD_RECORD.format(path, "its modules are not a mapping of names to entries"))
    for name, entry in modules.items():
        kind = entry.get("kind") if isinstance(entry, dict) else None
        refuse(kind in KINDS and all(isinstance(entry.get(key), int) for key in KINDS[kind]),
               BAD_RECORD.format(path, f"its entry for {name} is {entry!r}"))
    return record


def _size(nbytes):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if nbytes < 1024 or unit == "GiB":
            return f"{nbytes:.0f} {unit}" if unit == "B" else f"{nbytes:.1f} {unit}"
        nbytes /= 1024


def _shape(kind, tensors, name):
    """(m, k) of a TrellisLinear, (E, hidden, inter) of a TrellisMoE, from its tensors."""
    from . import checkpoint

    def size(buffer):
        key = f"{name}.{buffer}"
        checkpoint.refuse(key in tensors, checkpoint.MISSING, key, f"{kind} {name}")
        return list(tensors[key].shape)
    if kind == "TrellisLinear":
        return size("su")[0], size("sv")[0]
    return size("w13_SU")[0], size("w13_SV")[0], size("w2_SV")[0]


def _shape_text(shape):
    if len(shape) == 2:
        return f"{shape[0]} x {shape[1]}"
    E, hidden, inter = shape
    return f"{E} x ({2 * inter} x {hidden}, {hidden} x {inter})"


def _bits(entry):
    if entry["kind"] == "TrellisLinear":
        return str(entry["bits"]) if entry.get("bits2") is None else f"{entry['bits']}+{entry['bits2']}"
    return f"{entry['bits13']}/{entry['bits2']}"


def _digests_line(found, version):
    from . import checkpoint

    if not checkpoint.verifying():
        return f"digests not checked ({checkpoint.VERIFY_DIGESTS}=0)"
    if checkpoint.check_digests(found, version) is None:
        return f"no digests (format version {version} records none)"
    return f"digests of all {len(found.tensors)} tensors match"


def _inspect(args):
    from . import _C_cpu, bitwidths, checkpoint

    record = _record(args.directory)
    found = checkpoint.open_checkpoint(args.directory)
    tensors = found.tensors
    nbytes = lambda names: sum(tensors[n].nbytes for n in names)
    tier = _C_cpu.zor_cpu_active_isa()
    rows, quantized, weights, stored = [], set(), 0, 0
    for name, entry in record["modules"].items():
        own = [n for n in tensors if n.startswith(f"{name}.")]
        quantized.update(own)
        shape = _shape(entry["kind"], tensors, name)
        # What the quantized weights are stored as: all but a bias, which the float layer has too.
        bits = 8 * nbytes([n for n in own if n != f"{name}.bias"])
        count = bitwidths.unit_weights("linear" if entry["kind"] == "TrellisLinear" else "experts", shape)
        weights, stored = weights + count, stored + bits
        rows.append((name, entry["kind"], _shape_text(shape), _bits(entry), f"{bits / count:.3f}",
                     _size(nbytes(own)), tier))
    header = ("module", "kind", "shape", "bits", "bpw", "size", "tier")
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    for row in [header] + rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(row, widths)).rstrip())
    dense = [n for n in tensors if n not in quantized]
    total = nbytes(tensors)
    print(f"quantized: {len(rows)} modules, {_size(nbytes(quantized))}, {weights} weights at "
          f"{stored / max(weights, 1):.3f} bits per weight (packed words, sign vectors, scales, block tables)")
    print(f"dense rest: {len(dense)} tensors, {_size(nbytes(dense))}")
    source = (record.get("arguments") or {}).get("source_bytes")
    if source is None:
        print(f"checkpoint: {_size(total)}; source: unknown (the record names no source); "
              "compression ratio unknown")
    else:
        print(f"checkpoint: {_size(total)}; source: {_size(source)}; compression ratio {source / total:.2f}")
    print(f"format version {record['format_version']}; tier here: {tier}")
    print(_digests_line(found, record["format_version"]))


def _eval(args):
    from .calibrate import token_ids
    from .evaluate import describe, evaluate

    # The tokenizer travels with the checkpoint; the float model's is the same.
    has_tokenizer = any(os.path.exists(os.path.join(args.quantized, name))
                        for name in ("tokenizer.json", "tokenizer_config.json"))
    ids = token_ids(args.text, args.quantized if has_tokenizer else args.reference, role="text")
    if args.quiet:
        from transformers.utils import logging

        logging.disable_progress_bar()  # transformers' own, while it loads the models
    result = evaluate(args.quantized, args.reference, ids, window=args.window, windows=args.windows,
                      blockwise=True if args.blockwise else None, progress=not args.quiet)
    if args.json:
        print(json.dumps(dataclasses.asdict(result)))
    else:
        print("\n".join(describe(result, args.quantized, args.reference)))



# ------------------------------------------------------------- generate ----

def _pad_token(generation_config):
    """The pad token generate() needs without a tokenizer's: the end token."""
    pad = generation_config.pad_token_id
    if pad is None:
        pad = generation_config.eos_token_id
    return (pad[0] if isinstance(pad, list) else pad) or 0


def _lookup_tokens(text):
    n = int(text)
    if n < 1:
        raise argparse.ArgumentTypeError(f"proposes 1 or more tokens, got {n}")
    return n


def _check_generate(args):
    refuse_argument(args.max_new_tokens >= 1, "--max-new-tokens", f"must be at least 1, got {args.max_new_tokens}")
    refuse_argument(args.ids is None or min(args.ids) >= 0, "--ids",
                    f"token ids are not negative, got {args.ids and min(args.ids)}")


def _generate(args):
    _check_generate(args)
    _record(args.directory)  # a float model would load, and run, as one
    if not args.sharded:
        from transformers import AutoModelForCausalLM

        # The package is imported: from_pretrained knows its quantization method.
        return _continue(args, AutoModelForCausalLM.from_pretrained(args.directory))
    import torch.distributed as dist

    from . import distributed

    timeout = distributed.DEFAULT_TIMEOUT if args.timeout is None else distributed.timeout_of(args.timeout)
    dist.init_process_group("gloo", timeout=timeout)  # its rendezvous from torchrun's environment
    code = 0
    try:
        model = distributed.from_pretrained(args.directory, timeout=timeout)
        _continue(args, model, first=dist.get_rank() == 0)
    except _refusals() as error:  # every rank says so, and all leave as one
        print(f"python -m zor generate: error: {_one_line(error)}", file=sys.stderr)
        code = 1
    finally:
        dist.destroy_process_group()
    # A process of torchrun's that has finished its work can still abort in
    # the C++ runtime's exit handlers, at random, when the ranks leave at
    # nearly the same time (torch 2.13, with torchrun's agent store): with
    # everything done and written, the process leaves without running them.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)


def _trellis_layers(model):
    from .distributed import _Sharded
    from .nn import TrellisLinear, TrellisMoE

    return sum(isinstance(m, (TrellisLinear, TrellisMoE, _Sharded)) for m in model.modules())


def _continue(args, model, first=True):
    """Continues the prompt greedily; prints the tokens if ``first`` (the
    ranks of a sharded model all have the same), then the rate, or that no
    trellis layer ran."""
    from . import _C_cpu

    tokenizer = None
    if args.prompt is not None:
        from transformers import AutoTokenizer

        tokenizer = AutoTokenizer.from_pretrained(args.directory)
        ids = tokenizer(args.prompt, return_tensors="pt").input_ids
    else:
        vocabulary = model.get_input_embeddings().num_embeddings
        refuse_argument(max(args.ids) < vocabulary, "--ids",
                        f"token id {max(args.ids)} lies outside the model's vocabulary of {vocabulary}")
        ids = torch.tensor([args.ids])
    greedy = dict(max_new_tokens=args.max_new_tokens, do_sample=False, attention_mask=torch.ones_like(ids),
                  pad_token_id=_pad_token(model.generation_config))
    if args.prompt_lookup:
        # transformers' assisted generation by prompt lookup: the same
        # greedy tokens, several of them per forward where the text repeats.
        greedy["prompt_lookup_num_tokens"] = args.prompt_lookup
    with torch.inference_mode():
        start = time.perf_counter()
        tokens = model.generate(ids, **greedy)
        seconds = time.perf_counter() - start
    new = tokens[0, ids.shape[1]:]
    if not first:
        return
    print(tokenizer.decode(tokens[0]) if tokenizer is not None else " ".join(map(str, tokens[0].tolist())))
    if not _trellis_layers(model):
        print(f"{len(new)} new tokens in {seconds:.2f} s from a float model: its quantization_config lists no "
              "quantized module, so no trellis layer ran")
        return
    print(f"{len(new)} new tokens in {seconds:.2f} s: {len(new) / seconds:.1f} tokens/s "
          f"({torch.get_num_threads()} threads, tier {_C_cpu.zor_cpu_active_isa()})")



# --------------------------------------------------------------- parser ----

def parser():
    p = argparse.ArgumentParser(prog="python -m zor", description="Trellis-quantized models on the CPU.")
    p.add_argument("--threads", type=int, help="threads for PyTorch's parallel work (default: all)")
    commands = p.add_subparsers(dest="command", required=True)

    q = commands.add_parser("quantize", help="quantize a local transformers model directory (safetensors)")
    q.add_argument("source", metavar="SRC_DIR")
    q.add_argument("output", metavar="OUT_DIR")
    q.add_argument("--bits", type=int, help="bits per weight, 2 to 4 (needed unless --target-bpw is given)")
    q.add_argument("--bits2", type=int, help="bits per weight of a residual second stage of the linear layers, 1 to 4")
    q.add_argument("--layer-bits", nargs="+", default=[], metavar="RULE",
                   help="PATTERN=BITS or PATTERN=BITS+BITS2: units whose names match the glob PATTERN (the whole "
                        "name or its trailing part: v_proj, layers.0.*) take these widths; the first match wins, "
                        "the others take --bits and --bits2")
    q.add_argument("--target-bpw", type=float, metavar="B",
                   help="choose each unit's bits (2, 3, 4 or two stages) for B bits per weight over the quantized "
                        "units, their vectors, scales and tables counted, to minimise their measured output error "
                        "(on the calibration text with --calibration)")
    q.add_argument("--include", action="append", default=[], metavar="PATTERN",
                   help="quantize only modules whose names match this glob (repeatable; default: all but the head)")
    q.add_argument("--exclude", action="append", default=[], metavar="PATTERN",
                   help="leave modules whose names match this glob dense (repeatable)")
    q.add_argument("--seed", type=int, default=0, help="seed of the sign vectors (default 0)")
    q.add_argument("--calibration", metavar="FILE",
                   help="calibrate on this text (tokenized with SRC_DIR's tokenizer) or tensor file of token ids "
                        "(.safetensors, .pt): each layer then minimises the error of its outputs")
    q.add_argument("--calibration-sequences", type=int, default=64, metavar="N",
                   help="calibration sequences, drawn from the file with the seed (default 64)")
    q.add_argument("--calibration-length", type=int, default=512, metavar="L",
                   help="tokens per calibration sequence (default 512)")
    q.add_argument("--ray", nargs="?", const="", metavar="ADDRESS",
                   help="code the weights' rows as Ray tasks: on the cluster at ADDRESS (auto, HOST:PORT, "
                        "ray://HOST:PORT), or without one on a Ray instance started on this machine")
    q.add_argument("--cpus", type=int, metavar="N",
                   help="CPUs of the Ray instance started on this machine (default: those this process may use)")
    q.add_argument("--cpus-per-task", type=int, default=1, metavar="N", help="cores each Ray task uses (default 1)")
    q.add_argument("--quiet", action="store_true", help="no progress bars")
    q.set_defaults(run=_quantize, interrupted=QUANTIZE_INTERRUPTED)

    i = commands.add_parser("inspect", help="list the quantized modules of a checkpoint")
    i.add_argument("directory", metavar="DIR")
    i.set_defaults(run=_inspect)

    e = commands.add_parser("eval", help="perplexity, KL divergence and top-1 agreement of a checkpoint against "
                            "its float model on text")
    e.add_argument("quantized", metavar="QUANTIZED", help="a checkpoint directory")
    e.add_argument("--reference", required=True, metavar="FLOAT", help="the float model's directory")
    e.add_argument("--text", required=True, metavar="FILE",
                   help="a text file (tokenized with the checkpoint's tokenizer) or a tensor file of token ids "
                        "(.safetensors, .pt)")
    e.add_argument("--window", type=int, default=512, metavar="L", help="tokens per window (default 512)")
    e.add_argument("--windows", type=int, metavar="N", help="evaluate the first N windows only (default: all)")
    e.add_argument("--blockwise", action="store_true",
                   help="read the float model one decoder block at a time (default: only when it would take more "
                        "than half the memory available)")
    e.add_argument("--json", action="store_true", help="print the figures as one JSON object")
    e.add_argument("--quiet", action="store_true", help="no progress bars")
    e.set_defaults(run=_eval)

    g = commands.add_parser("generate", help="greedy generation with a checkpoint")
    g.add_argument("directory", metavar="DIR")
    source = g.add_mutually_exclusive_group(required=True)
    source.add_argument("--prompt", help="text, tokenized by the directory's tokenizer")
    source.add_argument("--ids", type=int, nargs="+", metavar="ID", help="token ids")
    g.add_argument("--max-new-tokens", type=int, default=32)
    g.add_argument("--prompt-lookup", type=_lookup_tokens, metavar="N",
                   help="propose up to N tokens a step from where the text so far repeats itself, and verify them in "
                        "one forward (N + 1 rows; up to 7 keep it on the fused small-batch kernels)")
    g.add_argument("--sharded", action="store_true",
                   help="run as one of the processes torchrun starts, each holding its share of the trellis layers")
    g.add_argument("--timeout", type=float, metavar="SECONDS",
                   help="with --sharded, how long a process waits for the others at any exchange before it fails "
                        "(default: 5 minutes)")
    g.set_defaults(run=_generate)

    serve.add_command(commands)
    return p


# ------------------------------------------------------------- refusals ----

def _reader_gone(stream):
    """Whether stream is a pipe or socket whose reading end has closed."""
    try:
        poll = select.poll()
        poll.register(stream.fileno(), select.POLLOUT)
        return any(events & (select.POLLERR | select.POLLHUP) for _, events in poll.poll(0))
    except (OSError, ValueError):
        return False


def _refusals():
    """What a command raises for input it refuses: its own refusals, zor's
    (RuntimeError, TypeError), the system's (OSError), and what the
    libraries that read the files raise for files they cannot read."""
    refusals = [CommandError, RuntimeError, OSError, ValueError, LookupError, TypeError, EOFError,
                pickle.UnpicklingError]
    safetensors = sys.modules.get("safetensors")
    if safetensors is not None:
        refusals.append(safetensors.SafetensorError)
    return tuple(refusals)


# The optional dependencies, by the extra that installs them.
EXTRAS = {"transformers": "models", "safetensors": "models", "tokenizers": "models", "huggingface_hub": "models",
          "tqdm": "models", "ray": "ray"}


def _missing(error):
    """The one line for an optional dependency that is not installed, None
    for another ImportError (a fault of the installation)."""
    module = (error.name or "").partition(".")[0]
    if module not in EXTRAS:
        return None
    return f"{module} is not installed: the model tools need it (pip install 'zor[{EXTRAS[module]}]')"


def _one_line(error):
    """A refusal's message in one line: zor's messages are one line already;
    another library's keeps its first, with the kind of error where the
    message alone would not say it (a KeyError's is only the key)."""
    text = str(error).strip()
    line = text.splitlines()[0] if text else ""
    if isinstance(error, (CommandError, RuntimeError, OSError)) and line:
        return line
    return f"{type(error).__name__}: {line}" if line else type(error).__name__


@contextlib.contextmanager
def _noting_interrupts():
    """Runs the block with Ctrl-C raising KeyboardInterrupt as usual, and
    yields a list that says whether it came: a KeyboardInterrupt raised
    inside a library's callback can reach the command as another error (a
    ValueError from torch's tensor conversion, say), which must not be
    taken for a refusal."""
    came = []
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield came  # Ctrl-C is not ours to note (ignored, or handled by the caller)
        return

    def interrupted(signum, frame):
        came.append(signum)
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupted)
    try:
        yield came
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    prefix = f"{p.prog} {args.command}"
    hint = getattr(args, "interrupted", None)
    interrupted = f"{prefix}: interrupted" + (f": {hint}" if hint else "")
    with _noting_interrupts() as came:
        try:
            refuse_argument(args.threads is None or args.threads >= 1, "--threads",
                            f"must be at least 1, got {args.threads}")
            if args.threads:
                torch.set_num_threads(args.threads)
            args.run(args)
        except KeyboardInterrupt:
            print(interrupted, file=sys.stderr)
            raise
        except BrokenPipeError:
            if not _reader_gone(sys.stdout):
                raise
            # The reader of our output left (`inspect DIR | head`): stop
            # quietly, as a program killed by SIGPIPE does; what is still
            # buffered goes nowhere instead of failing again at exit.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            sys.exit(1)
        except Exception as error:
            if came:
                print(interrupted, file=sys.stderr)
                raise KeyboardInterrupt from None
            line = _missing(error) if isinstance(error, ImportError) else None
            if line is None and not isinstance(error, _refusals()):
                raise  # a fault of zor's, with its traceback
            p.exit(1, f"{prefix}: error: {line or _one_line(error)}\n")
