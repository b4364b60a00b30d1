"""A local transformers model directory quantized into a checkpoint
directory that ``from_pretrained`` loads after ``import zor``, one weight at
a time and resumably.

A run is prepared first (``prepare``), and nothing is written until every
check has passed: the arguments, the source's config and the model it
describes, and every tensor of the source, read once (its shape against the
model's, and each weight to quantize as the quantizer will see it: a
floating-point, finite matrix whose shape the kernels take). The same read
gives the source's identity, a SHA-256 of its tensors, which the run
records with its arguments. A weight that cannot be quantized in the last
layer is refused before the first file is written.

The source's weights are read one tensor at a time from its memory-mapped
safetensors, never the whole model. The output is planned up front and
written as it is made: ``config.json`` first (the record of what will be
quantized, and how, and from what), then the dense rest of the model in
shards of a bounded size, then one shard per quantized unit as the unit
finishes, and the index last. Every file is written under a temporary name
and renamed, so a file on disk is always whole. A run killed at any moment
loses at most the unit in progress: run again with the same arguments and
the same source, it keeps the finished shards and makes the rest, and the
directory ends byte for byte as an uninterrupted run leaves it (nothing in
it depends on time, thread count or resumption). Other arguments or another
source on an existing output directory are refused, and so is a second run
on a directory that a run is writing (a lock the kernel releases when the
process ends, however it ends).

With calibration tokens the tokens run through the source model (in its
stored dtype) block by block (see ``zor.calibrate``), each block's weights
read in from the memory-mapped files just before it runs and dropped after
(``zor.blockwise``), so the source is never whole in memory; a resumed run
puts the finished units' layers back in place from their shards before it
runs their blocks, so the blocks after them see the inputs an
uninterrupted run saw. With a budget of bits per weight the units' errors
are measured first (a pass of their own over the source, block by block),
unless the directory already holds this run's record of the widths."""

import contextlib
import fcntl
import fnmatch
import hashlib
import json
import os
import shutil
import sys

import torch

from . import bitwidths, calibrate, checkpoint, checks, convert, hf
from .checks import CheckpointError, refuse
from .quantize import rows_coded_by

# The dense rest goes into shards of at most this many bytes (a larger
# tensor alone into one): the writer holds one shard's tensors at a time.
DENSE_SHARD_BYTES = 256 << 20
# Files of a model directory that are weights (rewritten) rather than what
# travels with them (tokenizer, generation settings: copied).
WEIGHT_SUFFIXES = (".safetensors", ".bin", ".pt", ".pth", ".ckpt", ".h5", ".msgpack", ".index.json", ".gguf")

NO_CONFIG = "{} is not a model directory: it has no config.json (quantize reads a local transformers model directory)"
NOT_A_MODEL = "{} is not a model directory transformers reads: {}"
NOT_CAUSAL = ("{} holds a {} model ({}), which transformers does not build as a causal language model "
              "(AutoModelForCausalLM): quantize reads causal language models")
SOURCE_UNREADABLE = "{}: {} cannot be read as safetensors ({}): the source is damaged; replace the file"
SOURCE_NOT_FLOAT = "{} stores {} as {}: a weight to quantize must be floating-point"
SOURCE_SHAPE = "{} has tensor {} of shape {}, but the model its config.json describes needs {}"
NOTHING_TO_QUANTIZE = "{} has nothing zor can quantize: {}"
NO_UNITS = ("no linear layer, Conv1D projection or expert set of a layout zor knows is chosen "
            "(--include and --exclude choose among them)")
OUTPUT_NOT_A_DIRECTORY = "{} exists and is not a directory: quantize into a new or empty directory"
OUTPUT_LOCKED = ("another run is writing into {}: wait for it to end, or quantize into another directory")
# The run's argument that records the source's identity.
SOURCE_DIGEST = "source_sha256"
NOT_WRITTEN = ("could not write into {}: {}: make room or mend the cause, then run the same command again "
               "(it keeps the finished shards)")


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


def _first_line(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def _source_config(source):
    """The source's config, refusing a directory transformers does not read
    as a causal language model."""
    from transformers import AutoConfig
    from transformers.models.auto.modeling_auto import MODEL_FOR_CAUSAL_LM_MAPPING

    refuse(os.path.isdir(source), checks.SOURCE_NOT_A_DIRECTORY, source)
    refuse(os.path.isfile(os.path.join(source, "config.json")), NO_CONFIG, source)
    try:
        config = AutoConfig.from_pretrained(source)
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise CheckpointError(NOT_A_MODEL.format(source, _first_line(error))) from None
    refuse(type(config) in MODEL_FOR_CAUSAL_LM_MAPPING, NOT_CAUSAL, source, config.model_type, type(config).__name__)
    refuse(getattr(config, "quantization_config", None) is None, checks.SOURCE_QUANTIZED, source)
    return config


def _differences(earlier, arguments):
    """What differs between an earlier run's arguments and this run's, in words."""
    different = []
    for key in list(arguments) + [key for key in earlier if key not in arguments]:
        before, value = earlier.get(key), arguments.get(key)
        if before == value:
            continue
        if key == SOURCE_DIGEST:
            different.append("a source model it does not record" if before is None else
                             f"another source model, with tensors of SHA-256 {before[:16]}..., not {value[:16]}...")
        else:
            different.append(f"{key} {before!r}, not {value!r}")
    return "; ".join(different) or "another source model's config"


def _partial(name):
    return name.startswith(".") and name.endswith(".partial")


def _earlier_run(output, arguments, config_text=None):
    """Refuses an output directory that is neither new, nor empty, nor an
    earlier run of these ``arguments``; given ``config_text`` (the
    config.json this run writes), one of this very run's. Without it the
    source's identity is not compared (it is known only once the source has
    been read, and the directory is checked before). Answers whether the
    directory holds an earlier run. Reads only."""
    if not os.path.lexists(output):
        return False
    refuse(os.path.isdir(output), OUTPUT_NOT_A_DIRECTORY, output)
    path = os.path.join(output, "config.json")
    if not os.path.isfile(path):
        refuse(all(_partial(name) for name in os.listdir(output)), checks.NOT_EMPTY, output)
        return False
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        earlier = json.loads(text)["quantization_config"]["arguments"]
        refuse(isinstance(earlier, dict), checks.NOT_EMPTY, output)
    except (ValueError, KeyError, TypeError):  # not a config.json of ours
        refuse(False, checks.NOT_EMPTY, output)
    if config_text is None:
        earlier = {key: value for key, value in earlier.items() if key != SOURCE_DIGEST}
        refuse(earlier == arguments, checks.OTHER_RUN, output, _differences(earlier, arguments))
    else:
        refuse(text == config_text, checks.OTHER_RUN, output, _differences(earlier, arguments))
    return True


@contextlib.contextmanager
def _locked(output):
    """Holds an exclusive lock on the output directory while the block runs:
    a second run on it is refused. The kernel releases the lock when this
    process ends, however it ends, so a killed run never leaves it held."""
    os.makedirs(output, exist_ok=True)
    fd = os.open(output, os.O_RDONLY | os.O_DIRECTORY)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            refuse(False, OUTPUT_LOCKED, output)
        except OSError as error:  # a file system without locks (some network ones): run unguarded
            print(f"warning: {output} cannot be locked ({error.strerror}): make sure no other run writes into it",
                  file=sys.stderr)
        yield
    finally:
        os.close(fd)


def _remove_partial(output):
    """Removes the files a run was writing when it stopped (never whole)."""
    for name in os.listdir(output):
        if _partial(name):
            os.remove(os.path.join(output, name))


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


def _tensor_bytes(tensor):
    """The bytes of a tensor's elements in order (a view where it can be)."""
    return tensor.detach().contiguous().reshape(-1).view(dtype=torch.uint8).numpy()


class _Reader:
    """The source's tensors, read once each, checked, and digested in the
    order they are read."""

    def __init__(self, source, weights, expected):
        self.source, self.weights, self.expected = source, weights, expected
        self.digest = hashlib.sha256()

    def tensor(self, name, weight=False):
        """The source's tensor ``name``, checked against the model; a
        ``weight`` to quantize must be stored in floating-point parts."""
        from safetensors import SafetensorError

        for key, _ in self.weights.sources[name] if weight else ():
            dtype = self.weights.headers[key].dtype
            stored = key if key == name else f"{key} (part of {name})"
            refuse(dtype.is_floating_point, SOURCE_NOT_FLOAT, self.source, stored, str(dtype).removeprefix("torch."))
        try:
            tensor = self.weights.tensor(name)
        except SafetensorError as error:
            files = sorted({os.path.basename(self.weights.headers[key].file) for key, _ in self.weights.sources[name]})
            raise CheckpointError(SOURCE_UNREADABLE.format(self.source, ", ".join(files), error)) from None
        want = tuple(self.expected[name].shape)
        refuse(tuple(tensor.shape) == want, SOURCE_SHAPE, self.source, name, tuple(tensor.shape), want)
        self.digest.update(f"{name}\0{tensor.dtype}\0{tuple(tensor.shape)}\0".encode())
        self.digest.update(_tensor_bytes(tensor))
        return tensor


def _read_source(source, weights, model, units, rest, widths, progress):
    """Reads every tensor the run will write or quantize once, before
    anything is written: the dense rest's shapes against the model's, and
    each unit's weights as quantize_model checks them at its ``widths``
    (finite floating-point matrices the kernels take, biases that fit).
    Returns the source's identity: a SHA-256 of its tensors by name, type,
    shape and content."""
    reader = _Reader(source, weights, model.state_dict())
    bar = None
    if progress:
        from .quantize import progress_bar

        bar = progress_bar(total=len(rest) + len(units), unit="tensor", desc=f"checking {os.path.basename(source)}",
                           leave=False)
    try:
        for name in rest:
            reader.tensor(name)
            if bar is not None:
                bar.update()
        for name, kind in units:
            module = model.get_submodule(name)
            tensors = {p: reader.tensor(f"{name}.{p}", weight=True) for p, _ in module.named_parameters()}
            convert.check_unit(name, kind, module, tensors.get, *widths[name])
            if bar is not None:
                bar.update()
            del tensors
    finally:
        if bar is not None:
            bar.close()
    return reader.digest.hexdigest()


class Quantization:
    """A prepared run of quantize_pretrained: everything checked, nothing
    written yet. ``write()`` makes the checkpoint."""

    def __init__(self, source, output, config, model, weights, units, dense, groups, widths, seed, calibration,
                 arguments, progress):
        self.source, self.output, self.config, self.model, self.weights = source, output, config, model, weights
        self.units, self.dense, self.groups, self.widths = units, dense, groups, widths
        self.seed, self.calibration, self.arguments, self.progress = seed, calibration, arguments, progress

    def write(self, executor=None):
        """Writes (or finishes) the checkpoint directory, with the rows of its
        weights coded by ``executor`` if given; returns the dense units
        {name: reason}."""
        from safetensors import SafetensorError

        output, config_text = self.output, self.config.to_json_string(use_diff=True)
        with _locked(output):
            try:
                if not _earlier_run(output, self.arguments, config_text):
                    checkpoint.write_text(os.path.join(output, "config.json"), config_text)
                _remove_partial(output)
                self._write_shards(executor)
            except (OSError, SafetensorError) as error:
                _remove_partial(output)
                reason = error.strerror if isinstance(error, OSError) and error.strerror else _first_line(error)
                raise OSError(NOT_WRITTEN.format(output, reason)) from None
        return self.dense

    def _write_shards(self, executor):
        source, output, units, widths = self.source, self.output, self.units, self.widths
        _copy_companions(source, output)
        writer = checkpoint.ShardWriter(output, len(self.groups) + len(units))
        for index, group in enumerate(self.groups):
            if not writer.finished(index):
                writer.write(index, {name: self.weights.tensor(name) for name in group})
        unit_shards = {name: index for index, (name, _) in enumerate(units, start=len(self.groups))}
        entries = self.config.quantization_config["modules"]
        finished = {name for name, index in unit_shards.items() if writer.finished(index)}
        if self.calibration is None:
            tensor = lambda name, p: self.weights.tensor(f"{name}.{p}")
            layers = convert.quantize_units(units, self.model.get_submodule, tensor, widths, self.seed,
                                            self.progress, finished)
        else:
            blocks = _blockwise(source, units)
            layers = convert.quantize_calibrated_units(blocks.model, units, self.calibration, widths, self.seed,
                                                       self.progress, finished,
                                                       _restorer(writer, unit_shards, blocks.model, entries),
                                                       source=blocks)
        with contextlib.closing(layers), rows_coded_by(executor):
            for name, _, layer in layers:
                writer.write(unit_shards[name], checkpoint.unit_tensors(name, entries[name], layer))
        writer.finish()


def prepare(source, output, bits, *, bits2=None, layer_bits=(), target_bpw=None, include=(), exclude=(), seed=0,
            calibration=None, progress=True, executor=None):
    """Prepares quantize_pretrained's run and checks everything it will
    read, refusing what it cannot do before anything is written (see
    quantize_pretrained): returns the run, whose ``write(executor=None)``
    writes the checkpoint. ``executor`` codes the rows of the measuring
    pass of a budget (``target_bpw``), if there is one."""
    if bits is not None or target_bpw is None:
        bits, bits2 = checks.bit_widths(bits, bits2)
        checks.require_stage_bits(bits, bits2)
    bitwidths.check_request(layer_bits, target_bpw)
    seed = checks.check_seed(seed)
    config = _source_config(source)
    model = hf.empty_model(config)
    weights = hf.SourceWeights(source, model)
    units, dense = convert.plan(model, module_filter(model, include, exclude))
    if not units:
        reasons = "; ".join(f"{name}: {reason}" for name, reason in list(dense.items())[:3])
        refuse(False, NOTHING_TO_QUANTIZE, source, NO_UNITS + (f"; dense: {reasons}" if reasons else ""))

    unit_prefixes = tuple(f"{name}." for name, _ in units)
    tied = getattr(model, "all_tied_weights_keys", {}) or {}
    rest = [name for name in model.state_dict() if not name.startswith(unit_prefixes) and name not in tied]
    for name in rest + [f"{name}.{p}" for name, _ in units for p, _ in model.get_submodule(name).named_parameters()]:
        refuse(name in weights, checks.SOURCE_MISSING, source, name)
    groups = _dense_groups(rest, weights.nbytes)

    if calibration is not None:
        checks.check_calibration(calibration, model)
        calibrate.check_positions(calibration, config)
    arguments = {**convert.run_arguments(bits, bits2, seed, layer_bits, target_bpw, calibration),
                 "include": list(include), "exclude": list(exclude),
                 "source_bytes": sum(header.nbytes for header in weights.headers.values())}
    _earlier_run(output, arguments)  # before the source's read, which takes a while
    # A budget's widths are chosen later, from measurements: until then each
    # unit's weights are checked as any width takes them.
    widths = convert.unit_widths(None, units, model.get_submodule, None, bits, bits2, layer_bits) \
        if target_bpw is None else {name: (2, None) for name, _ in units}
    arguments[SOURCE_DIGEST] = _read_source(source, weights, model, units, rest, widths, progress)
    if target_bpw is not None:
        widths = _earlier_widths(output, arguments, units)
        if widths is None:
            blocks = _blockwise(source, units) if calibration is not None else None
            tensor = lambda name, p: weights.tensor(f"{name}.{p}")
            with rows_coded_by(executor):
                widths = convert.unit_widths(None if blocks is None else blocks.model, units, model.get_submodule,
                                             tensor, bits, bits2, layer_bits, target_bpw, seed, calibration,
                                             progress, source=blocks)
            del blocks
    config.quantization_config = checkpoint.record(
        {name: convert.unit_record(kind, *widths[name]) for name, kind in units}, arguments)
    return Quantization(source, output, config, model, weights, units, dense, groups, widths, seed, calibration,
                        arguments, progress)


def quantize_pretrained(source, output, bits, *, bits2=None, layer_bits=(), target_bpw=None, include=(), exclude=(),
                        seed=0, calibration=None, progress=True, executor=None):
    """Quantizes the model directory ``source`` (a transformers causal
    language model in safetensors) into the checkpoint directory ``output``,
    as ``zor.nn.quantize_model`` would with ``bits``, ``bits2``,
    ``layer_bits``, ``target_bpw``, ``seed`` and ``calibration`` (token ids
    (sequences, length)) and a filter of glob patterns (``module_filter``),
    with the rows of its weights coded by ``executor`` if given
    (``zor.executor.RayExecutor``). Returns the dense units {name: reason}
    as quantize_model does. Everything is checked before anything is
    written: the arguments, the source (every tensor read once), and the
    output directory (new, empty, or an interrupted run of these arguments
    on this source, which it finishes)."""
    return prepare(source, output, bits, bits2=bits2, layer_bits=layer_bits, target_bpw=target_bpw, include=include,
                   exclude=exclude, seed=seed, calibration=calibration, progress=progress,
                   executor=executor).write(executor)
