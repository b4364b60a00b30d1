"""A local transformers model directory quantized into a checkpoint
directory that ``from_pretrained`` loads after ``import zor``, one weight at
a time and resumably.

The source's weights are read one tensor at a time from its memory-mapped
safetensors, never the whole model. The output is planned up front and
written as it is made: ``config.json`` first (the record of what will be
quantized, and how), then the dense rest of the model in shards of a bounded
size, then one shard per quantized unit as the unit finishes, and the index
last. Every file is written under a temporary name and renamed, so a file
on disk is always whole. A run killed at any moment loses at most the unit
in progress: run again with the same arguments, it keeps the finished
shards and makes the rest, and the directory ends byte for byte as an
uninterrupted run leaves it (nothing in it depends on time, thread count or
resumption). Other arguments on an existing output directory are refused.

With calibration tokens the tokens run through the source model (in its
stored dtype) block by block (see ``zor.calibrate``), each block's weights
read in from the memory-mapped files just before it runs and dropped after
(``zor.blockwise``), so the source is never whole in memory; a resumed run
puts the finished units' layers back in place from their shards before it
runs their blocks, so the blocks after them see the inputs an
uninterrupted run saw. With a budget of bits per weight the units' errors
are measured first (a pass of their own over the source, block by block),
unless the directory already holds this run's record of the widths."""

import fnmatch
import json
import os
import shutil

from . import bitwidths, checkpoint, checks, convert, hf
from .checks import refuse
from .quantize import rows_coded_by

# The dense rest goes into shards of at most this many bytes (a larger
# tensor alone into one): the writer holds one shard's tensors at a time.
DENSE_SHARD_BYTES = 256 << 20
# Files of a model directory that are weights (rewritten) rather than what
# travels with them (tokenizer, generation settings: copied).
WEIGHT_SUFFIXES = (".safetensors", ".bin", ".pt", ".pth", ".ckpt", ".h5", ".msgpack", ".index.json", ".gguf")


def module_filter(model, include=(), exclude=()):
    """filter(name, module) from glob patterns on module names: a unit is
    chosen if it matches an ``include`` pattern (by default every unit but
    the output embeddings) and no ``exclude`` pattern; None when there are
    no patterns (then quantize_model's default holds)."""
    if not include and not exclude:
        return None
    output = convert.output_embeddings(model)
    match = lambda name, patterns: any(fnmatch.fnmatchcase(name, p) for p in patterns)
    return lambda name, module: (match(name, include) if include else name != output) and not match(name, exclude)


def _dense_groups(names, nbytes):
    """names in order, cut into groups of at most DENSE_SHARD_BYTES."""
    groups, size = [], 0
    for name in names:
        if not groups or size + nbytes(name) > DENSE_SHARD_BYTES and size > 0:
            groups.append([])
            size = 0
        groups[-1].append(name)
        size += nbytes(name)
    return groups


def _claim(output, config_text, arguments):
    """Makes ``output`` this run's directory, or refuses it: it must be new,
    empty, or hold this very run's ``config.json``."""
    os.makedirs(output, exist_ok=True)
    for name in os.listdir(output):
        if name.startswith(".") and name.endswith(".partial"):  # a file a killed run was writing
            os.remove(os.path.join(output, name))
    path = os.path.join(output, "config.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if text != config_text:
            earlier = json.loads(text).get("quantization_config", {}).get("arguments", {})
            different = [f"{key} {earlier.get(key)!r}, not {value!r}" for key, value in arguments.items()
                         if earlier.get(key) != value]
            refuse(False, checks.OTHER_RUN, output, "; ".join(different) or "another source model")
    else:
        refuse(not os.listdir(output), checks.NOT_EMPTY, output)
        checkpoint.write_text(path, config_text)


def _copy_companions(source, output):
    """Copies what travels with the weights (tokenizer files, generation
    settings), each whole."""
    for name in sorted(os.listdir(source)):
        path = os.path.join(source, name)
        if name == "config.json" or name.endswith(WEIGHT_SUFFIXES) or not os.path.isfile(path):
            continue
        checkpoint.write_whole(os.path.join(output, name), lambda temporary: shutil.copyfile(path, temporary))


def _restorer(writer, unit_shards, model, entries):
    """restore(name): the finished unit's layer, read back from its shard."""
    from safetensors.torch import load_file

    def restore(name):
        prefix, guard = f"{name}.", checkpoint.guard_name(name, entries[name])
        tensors = {key[len(prefix):]: t for key, t in load_file(writer.path(unit_shards[name])).items() if key != guard}
        layer = convert.placeholder(name, model.get_submodule(name), entries[name])
        layer.load_state_dict(tensors, assign=True)
        return layer

    return restore


def _blockwise(source, units):
    """The source model for a calibration pass, its decoder blocks read in
    one at a time (its head only if a unit lies outside the blocks)."""
    from .blockwise import BlockwiseModel, decoder_blocks

    blocks = BlockwiseModel(source, head=False)
    inside = tuple(f"{name}." for name, _ in decoder_blocks(blocks.model, [name for name, _ in units]))
    if all(f"{name}.".startswith(inside) for name, _ in units):
        return blocks
    return BlockwiseModel(source)


def _earlier_widths(output, arguments, units):
    """The units' widths an earlier run with these arguments recorded in
    ``output`` (None if there is none): a resumed run with a budget takes
    them instead of measuring the units again."""
    path = os.path.join(output, "config.json")
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as f:
        record = json.load(f).get("quantization_config") or {}
    entries = record.get("modules", {})
    if record.get("arguments") != arguments or set(entries) != {name for name, _ in units}:
        return None
    return {name: (entry["bits"], entry["bits2"]) if kind == "linear" else (entry["bits13"], None)
            for (name, kind), entry in zip(units, (entries[name] for name, _ in units))}


def quantize_pretrained(source, output, bits, *, bits2=None, layer_bits=(), target_bpw=None, include=(), exclude=(),
                        seed=0, calibration=None, progress=True, executor=None):
    """Quantizes the model directory ``source`` (a transformers causal
    language model in safetensors) into the checkpoint directory ``output``,
    as ``zor.nn.quantize_model`` would with ``bits``, ``bits2``,
    ``layer_bits``, ``target_bpw``, ``seed`` and ``calibration`` (token ids
    (sequences, length)) and a filter of glob patterns (``module_filter``),
    with the rows of its weights coded by ``executor`` if given
    (``zor.executor.RayExecutor``). Returns the dense units {name: reason}
    as quantize_model does."""
    from transformers import AutoConfig

    refuse(os.path.isdir(source), checks.SOURCE_NOT_A_DIRECTORY, source)
    config = AutoConfig.from_pretrained(source)
    refuse(getattr(config, "quantization_config", None) is None, checks.SOURCE_QUANTIZED, source)
    model = hf.empty_model(config)
    weights = hf.SourceWeights(source, model)
    units, dense = convert.plan(model, module_filter(model, include, exclude))
    if bits is not None or target_bpw is None:
        bits, bits2 = checks.bit_widths(bits, bits2)
        checks.require_stage_bits(bits, bits2)
    bitwidths.check_request(layer_bits, target_bpw)
    seed = checks.check_seed(seed)

    unit_prefixes = tuple(f"{name}." for name, _ in units)
    tied = getattr(model, "all_tied_weights_keys", {}) or {}
    rest = [name for name in model.state_dict() if not name.startswith(unit_prefixes) and name not in tied]
    for name in rest + [f"{name}.{p}" for name, _ in units for p, _ in model.get_submodule(name).named_parameters()]:
        refuse(name in weights, checks.SOURCE_MISSING, source, name)
    groups = _dense_groups(rest, weights.nbytes)

    if calibration is not None:
        checks.check_calibration(calibration, model)
    arguments = {**convert.run_arguments(bits, bits2, seed, layer_bits, target_bpw, calibration),
                 "include": list(include), "exclude": list(exclude),
                 "source_bytes": sum(header.nbytes for header in weights.headers.values())}
    tensor = lambda name, p: weights.tensor(f"{name}.{p}")
    widths = _earlier_widths(output, arguments, units) if target_bpw is not None else None
    if widths is None:
        blocks = None
        if target_bpw is not None and calibration is not None:
            blocks = _blockwise(source, units)
        with rows_coded_by(executor):
            widths = convert.unit_widths(None if blocks is None else blocks.model, units, model.get_submodule, tensor,
                                         bits, bits2, layer_bits, target_bpw, seed, calibration, progress,
                                         source=blocks)
        del blocks
    config.quantization_config = checkpoint.record(
        {name: convert.unit_record(kind, *widths[name]) for name, kind in units}, arguments)
    _claim(output, config.to_json_string(use_diff=True), arguments)
    _copy_companions(source, output)

    writer = checkpoint.ShardWriter(output, len(groups) + len(units))
    for index, group in enumerate(groups):
        if not writer.finished(index):
            writer.write(index, {name: weights.tensor(name) for name in group})
    unit_shards = {name: index for index, (name, _) in enumerate(units, start=len(groups))}
    entries = config.quantization_config["modules"]
    finished = {name for name, index in unit_shards.items() if writer.finished(index)}
    if calibration is None:
        layers = convert.quantize_units(units, model.get_submodule, tensor, widths, seed, progress, finished)
    else:
        blocks = _blockwise(source, units)
        layers = convert.quantize_calibrated_units(blocks.model, units, calibration, widths, seed, progress, finished,
                                                   _restorer(writer, unit_shards, blocks.model, entries),
                                                   source=blocks)
    with rows_coded_by(executor):
        for name, _, layer in layers:
            writer.write(unit_shards[name], checkpoint.unit_tensors(name, entries[name], layer))
    writer.finish()
    return dense
