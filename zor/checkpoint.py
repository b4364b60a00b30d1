"""Checkpoints of trellis-quantized models.

A checkpoint is a transformers model directory: ``config.json`` carries a
``quantization_config`` record (the method, the format version and, per
quantized module, its kind and bit widths), and safetensors shards hold plain
tensors under the names of the modules' ``state_dict`` (packed words, sign
vectors, scales, block tables, biases; the dense rest of the model as it
was). Nothing in it is pickled.

This module knows the format: the record, the reading of the shards'
headers (what ``zor.checks.check_tensors`` holds against the layers the
record describes before anything is loaded), and the writer of a directory
whose every file is whole at any moment (written under a temporary name,
then renamed), so that a writer killed at any point leaves finished shards
a rerun can keep."""

import json
import os
import struct

import torch

from . import checks
from .checks import refuse

METHOD = "zor"
FORMAT_VERSION = 1
WEIGHTS_INDEX = "model.safetensors.index.json"
SINGLE_WEIGHTS = "model.safetensors"

# Element types of the safetensors header, as torch knows them.
DTYPES = {
    "BOOL": torch.bool, "U8": torch.uint8, "I8": torch.int8, "I16": torch.int16, "I32": torch.int32,
    "I64": torch.int64, "F16": torch.float16, "BF16": torch.bfloat16, "F32": torch.float32,
    "F64": torch.float64, "F8_E4M3": torch.float8_e4m3fn, "F8_E5M2": torch.float8_e5m2,
}


def check_version(version):
    """Refuses a format version this code cannot read."""
    checks.check_format_version(version, FORMAT_VERSION)


def record(modules, arguments=None):
    """The ``quantization_config`` of a checkpoint: ``modules`` maps each
    quantized module's name to {"kind": class name, bit widths...};
    ``arguments`` are those the quantizer was run with, if one run made all."""
    config = {"quant_method": METHOD, "format_version": FORMAT_VERSION,
              "modules": {name: dict(modules[name]) for name in sorted(modules)}}
    if arguments is not None:
        config["arguments"] = dict(arguments)
    return config


def keep_own_names(model):
    """A trellis checkpoint stores every tensor under its module's own
    ``state_dict`` name: a transformers model's ``save_pretrained`` must not
    map names back to an older layout of the model (which it otherwise does
    for the dense tensors of some models, as they were loaded)."""
    model._weight_conversions = []


def mark_quantized(model, modules, arguments=None):
    """Records in a transformers model's config the units quantized in this
    process (merged with those of an earlier record), as ``from_pretrained``
    of its checkpoint would have them, so that ``save_pretrained`` writes a
    checkpoint that loads."""
    earlier = getattr(model.config, "quantization_config", None)
    earlier = dict(earlier) if earlier is not None else {}
    if earlier.get("quant_method") == METHOD:
        modules = {**earlier["modules"], **modules}
        if earlier.get("arguments") != arguments:
            arguments = None  # units of different runs: each entry says what it is
    model.config.quantization_config = record(modules, arguments)
    keep_own_names(model)


# ------------------------------------------------------------ reading ----

class TensorHeader:
    """What a shard's header says of one tensor: enough to check it without
    reading its data."""

    def __init__(self, name, dtype, shape, file):
        self.name, self.dtype, self.shape, self.file = name, dtype, torch.Size(shape), file

    @property
    def nbytes(self):
        return self.shape.numel() * self.dtype.itemsize


def read_header(path):
    """{name: TensorHeader} of a safetensors file, refusing a file whose
    header does not parse or whose tensors run past its end."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(8)
        refuse(len(head) == 8, checks.NOT_SAFETENSORS, path, "it has no header")
        (length,) = struct.unpack("<Q", head)
        refuse(8 + length <= size, checks.NOT_SAFETENSORS, path, "its header runs past the end of the file")
        try:
            header = json.loads(f.read(length))
        except ValueError as error:
            raise checks.CheckpointError(checks.NOT_SAFETENSORS.format(path, error)) from None
    header.pop("__metadata__", None)
    tensors = {}
    for name, entry in header.items():
        try:
            dtype = DTYPES.get(entry["dtype"])
            refuse(dtype is not None, checks.NOT_SAFETENSORS, path, f"tensor {name} has element type {entry['dtype']}")
            start, end = entry["data_offsets"]
            tensor = TensorHeader(name, dtype, entry["shape"], path)
        except (KeyError, TypeError, ValueError):
            raise checks.CheckpointError(checks.NOT_SAFETENSORS.format(path, f"tensor {name} is {entry}")) from None
        refuse(end - start == tensor.nbytes, checks.NOT_SAFETENSORS, path,
               f"tensor {name} holds {end - start} bytes for {tensor.nbytes}")
        refuse(8 + length + end <= size, checks.CUT_SHORT, path, name, 8 + length + end, size)
        tensors[name] = tensor
    return tensors


def weight_files(directory):
    """The safetensors files of a model directory (the index's shards, or
    the single weights file)."""
    index = os.path.join(directory, WEIGHTS_INDEX)
    if os.path.exists(index):
        with open(index) as f:
            return [os.path.join(directory, name) for name in sorted(set(json.load(f)["weight_map"].values()))]
    return [os.path.join(directory, SINGLE_WEIGHTS)]


def read_headers(files):
    """{name: TensorHeader} over a checkpoint's files."""
    tensors = {}
    for path in files:
        tensors.update(read_header(path))
    return tensors


# ------------------------------------------------------------- writing ----

def write_whole(path, write):
    """Calls write(temporary path), makes the file durable and renames it to
    path: a reader never sees a partial file under the final name."""
    directory, name = os.path.split(path)
    temporary = os.path.join(directory, f".{name}.partial")
    write(temporary)
    with open(temporary, "rb") as f:
        os.fsync(f.fileno())
    os.replace(temporary, path)


def write_text(path, text):
    """A text file (UTF-8), written whole."""
    def write(temporary):
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)

    write_whole(path, write)


def write_json(path, content):
    """Deterministic JSON (sorted keys, two-space indent, a final newline)."""
    write_text(path, json.dumps(content, indent=2, sort_keys=True) + "\n")


def shard_name(index, count):
    return f"model-{index + 1:05d}-of-{count:05d}.safetensors"


class ShardWriter:
    """Writes the ``count`` shards of a checkpoint directory, each whole,
    and the index last. Shards are numbered in a fixed plan; a shard already
    on disk is finished (it was renamed into place whole), so a rerun writes
    only what is missing. The bytes depend on the tensors only: safetensors
    orders a file's tensors by element size and name, and the metadata is
    fixed."""

    METADATA = {"format": "pt"}

    def __init__(self, directory, count):
        self.directory, self.count = directory, count

    def path(self, index):
        return os.path.join(self.directory, shard_name(index, self.count))

    def finished(self, index):
        return os.path.exists(self.path(index))

    def write(self, index, tensors):
        from safetensors.torch import save_file

        tensors = {name: t.detach().contiguous() for name, t in tensors.items()}
        write_whole(self.path(index), lambda temporary: save_file(tensors, temporary, metadata=self.METADATA))

    def finish(self):
        """Writes the index of every shard's tensors (read back from the
        shards' headers, so that shards of an earlier run count alike)."""
        weight_map, total = {}, 0
        for index in range(self.count):
            for name, header in read_header(self.path(index)).items():
                weight_map[name] = shard_name(index, self.count)
                total += header.nbytes
        write_json(os.path.join(self.directory, WEIGHTS_INDEX),
                   {"metadata": {"total_size": total}, "weight_map": weight_map})
