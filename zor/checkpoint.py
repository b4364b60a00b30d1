"""Checkpoints of trellis-quantized models (docs/checkpoints.md describes
the format byte for byte).

A checkpoint is a transformers model directory: ``config.json`` carries a
``quantization_config`` record (the method, the format version and, per
quantized module, its kind and bit widths), and safetensors shards hold plain
tensors under the names of the modules' ``state_dict`` (packed words, sign
vectors, scales, block tables, biases; the dense rest of the model as it
was), a guard per quantized module (an empty tensor under the float
module's weight's name, so that a load that builds the float module fails
on its shape) and, in the index or the files' headers, a BLAKE3 digest of
every tensor. Nothing in it is pickled.

This module knows the format and holds every check and message of a
checkpoint's loading: the files a checkpoint may open (regular files inside
its directory), the reading of their headers and of their tensors (from
memory maps: safetensors' reader keeps memory for good per tensor read),
the tensors held against the layers the record describes before anything is
loaded, the digests, the loaded values held to what the quantizer writes,
and the writer of a directory whose every file is whole at any moment
(written under a temporary name, then renamed), so that a writer killed at
any point leaves finished shards a rerun can keep."""

import json
import mmap
import os
import stat
import struct

import torch

from .operators import packed_bits
from .quantize import hadamard_blocks


class CheckpointError(RuntimeError):
    """A checkpoint, or a directory being written, that does not fit what
    its config or the run describes."""


def refuse(cond, message, *values):
    """Raises CheckpointError(message.format(*values)) unless cond."""
    if not cond:
        raise CheckpointError(message.format(*values))


METHOD = "zor"
# Version 2 added the guards and the digests; version 1 is still read.
FORMAT_VERSION = 2
WEIGHTS_INDEX = "model.safetensors.index.json"
SINGLE_WEIGHTS = "model.safetensors"
CONFIG = "config.json"

# Element types of the safetensors header, as torch knows them.
DTYPES = {
    "BOOL": torch.bool, "U8": torch.uint8, "I8": torch.int8, "I16": torch.int16, "I32": torch.int32,
    "I64": torch.int64, "F16": torch.float16, "BF16": torch.bfloat16, "F32": torch.float32,
    "F64": torch.float64, "F8_E4M3": torch.float8_e4m3fn, "F8_E5M2": torch.float8_e5m2,
}

# The float parameter whose name a quantized module's guard takes, by kind.
GUARDED = {"TrellisLinear": "weight", "TrellisMoE": "gate_up_proj"}

# The digests' record: in the index's metadata, or as a JSON string in every
# file's header metadata.
DIGESTS = "zor_digests"
DIGEST_ALGORITHM = "blake3"
# Set to 0 to skip the digests (storage one trusts); every other check runs.
VERIFY_DIGESTS = "ZOR_VERIFY_DIGESTS"
# Tensors of at least this many bytes are hashed on several threads.
PARALLEL_HASH_BYTES = 1 << 20

# fp32's smallest normal and largest finite numbers: the kernels take the
# layers' scales as fp32.
FP32_TINY, FP32_MAX = torch.finfo(torch.float32).tiny, torch.finfo(torch.float32).max

# ------------------------------------------------------------ messages ----

NEWER_FORMAT = ("checkpoint format version {} is newer than the version this zor reads ({}): "
                "load it with a newer zor")
NOT_A_VERSION = "checkpoint format version must be a positive integer, got {!r}"
UNKNOWN_ENTRIES = "quantization_config has entries zor does not know: {}"
UNKNOWN_KIND = "quantization_config lists {} as a {!r}, a kind of module zor does not know"
NOT_A_MODULE = "quantization_config lists {}, which the model does not have"
NOT_THAT_MODULE = "quantization_config lists {} as a {}, but the model's {} is a {}"
BAD_ENTRY = "quantization_config entry {} {}: {}"
NOT_A_CHECKPOINT = "{} holds no trellis-quantized checkpoint (its config.json has no quantization_config of zor)"
MISSING = "checkpoint has no tensor {}, which its {} needs"
NOT_IN_CHECKPOINT = "checkpoint has no tensor {}, which the model needs"
NOT_IN_MODEL = "checkpoint tensor {} is not part of the model"
DENSE_MISFIT = "checkpoint tensor {} has shape {}, but the model needs {}"
UNEXPECTED = "checkpoint tensor {} is not part of its {}"
MISFIT = "checkpoint tensor {} is {} {}, but its {} needs {} {}"
MISFIT_BITS = "checkpoint tensor {} holds {} bits per weight, but its {} is recorded at {}"
UNLISTED_GUARD = ("checkpoint tensor {} marks {} as a quantized module, but quantization_config does not list it: "
                  "restore the checkpoint's config.json")
CUT_SHORT = "checkpoint file {} is cut short: tensor {} ends at byte {} of {}"
NOT_SAFETENSORS = "checkpoint file {} is not a safetensors file: {}"
OVERLAP = "checkpoint file {} is not a safetensors file: tensors {} and {} share bytes"
TWICE = "checkpoint tensor {} is in two files, {} and {}"
NOT_WHERE_LISTED = "checkpoint tensor {} is in {}, but the index lists it in {}"
LISTED_NOT_FOUND = "the index lists checkpoint tensor {} in {}, which does not hold it"
BAD_INDEX = "checkpoint index {} is malformed: {}"
BAD_FILE_NAME = "checkpoint index {} names the file {!r}: a checkpoint's files are names of files in its directory"
OUTSIDE = "{} lies outside the checkpoint directory {} (its real path is {}): a checkpoint reads only its own files"
NOT_REGULAR = "{} is not a regular file: a checkpoint reads regular files only"
NO_FILE = "checkpoint file {} does not exist"
SCATTERED = "checkpoint files {} and {} are not in one directory"
OTHER_FILES = "transformers would read {}, but the checkpoint in {} consists of {}"
NO_DIGESTS = ("checkpoint {} records no digests of its tensors, which its format version {} has: it was changed "
              "after it was written (set " + VERIFY_DIGESTS + "=0 to load it unchecked)")
BAD_DIGESTS = "checkpoint {} has malformed digests: {}"
MIXED_DIGESTS = "checkpoint files {} and {} record different digests: they come from different saves"
NO_DIGEST = "checkpoint tensor {} has no recorded digest"
DIGEST_OF_NOTHING = "checkpoint records a digest of tensor {}, which it does not hold"
WRONG_DIGEST = ("checkpoint tensor {} in {} does not match its recorded digest: the file was changed or damaged "
                "after it was written")
NO_BLAKE3 = ("checking a checkpoint's digests needs the blake3 package (pip install blake3), "
             "or set " + VERIFY_DIGESTS + "=0 to skip them")
NOT_FINITE = "checkpoint tensor {} holds NaN or infinity"
NOT_SIGNS = "checkpoint tensor {} is a sign vector, but its entry {} is {}: the quantizer writes +1 and -1 only"
BAD_SCALE = ("checkpoint tensor {} holds the scale {:g}: the quantizer writes 0 (an all-zero weight) or a positive "
             "normal fp32 number")
BAD_RESIDUAL_SCALE = ("checkpoint tensor {} holds {:g}: the second stage's scale is positive and, times wscale "
                      "{:g}, at most the largest fp32 number")
NOT_OUR_TABLE = ("checkpoint tensor {} is not the block table the quantizer writes for {} elements "
                 "(zor.hadamard_blocks({}))")
NOT_LOADED = "{} is on the meta device after loading: the checkpoint did not fill it"


def check_version(version):
    """Refuses a format version this code cannot read."""
    refuse(isinstance(version, int) and not isinstance(version, bool) and version >= 1, NOT_A_VERSION, version)
    refuse(version <= FORMAT_VERSION, NEWER_FORMAT, version, FORMAT_VERSION)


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


# -------------------------------------------------------------- guards ----

def guard_name(name, entry):
    """The name of the guard of module ``name`` (its record ``entry``)."""
    return f"{name}.{GUARDED[entry['kind']]}"


def guards(modules):
    """{name: empty uint8 tensor}: the guards of the modules of a record."""
    return {guard_name(name, entry): torch.zeros(0, dtype=torch.uint8) for name, entry in modules.items()}


def _is_guard(header):
    return header.dtype == torch.uint8 and tuple(header.shape) == (0,)


def take_guards(found, modules):
    """Removes from ``found`` ({name: header}) the guard of every module of
    ``modules``, refusing a module without its guard and a guard of a
    module the record does not list (its config was edited)."""
    for name, entry in modules.items():
        guard = guard_name(name, entry) if entry.get("kind") in GUARDED else None
        if guard is None:
            continue  # an unknown kind, which the placeholders refuse
        refuse(guard in found, MISSING, guard, f"{entry['kind']} {name}")
        got = found.pop(guard)
        refuse(_is_guard(got), MISFIT, guard, _dtype_name(got.dtype), tuple(got.shape), f"{entry['kind']} {name}",
               "uint8", (0,))
    for tensor in sorted(found):
        module, _, parameter = tensor.rpartition(".")
        if parameter in GUARDED.values() and _is_guard(found[tensor]):
            refuse(False, UNLISTED_GUARD, tensor, module)


# ----------------------------------------------------------- the files ----

def _roots(directory):
    """The real directories a checkpoint directory's files may lie in: its
    own, and for a snapshot of the Hugging Face hub's cache
    (``REPO/snapshots/REVISION``), whose files are links into
    ``REPO/blobs``, that folder too."""
    real = os.path.realpath(directory)
    snapshots = os.path.dirname(real)
    blobs = os.path.realpath(os.path.join(os.path.dirname(snapshots), "blobs"))
    return [real, blobs] if os.path.basename(snapshots) == "snapshots" and os.path.isdir(blobs) else [real]


def _inside(real, root):
    return os.path.commonpath([real, root]) == root


def open_inside(directory, path):
    """A binary file object of ``path``, a regular file whose real path lies
    inside ``directory``: refused otherwise, before it is read (a named pipe
    is opened without blocking, then refused)."""
    real = os.path.realpath(path)
    refuse(any(_inside(real, root) for root in _roots(directory)), OUTSIDE, path, directory, real)
    try:
        fd = os.open(real, os.O_RDONLY | os.O_NONBLOCK)
    except FileNotFoundError:
        raise CheckpointError(NO_FILE.format(path)) from None
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        refuse(False, NOT_REGULAR, path)
    os.set_blocking(fd, True)
    return os.fdopen(fd, "rb")


def _read_json(directory, path, what):
    with open_inside(directory, path) as f:
        try:
            return json.loads(f.read().decode("utf-8"))
        except ValueError as error:
            raise CheckpointError(f"{what} {path} is not JSON: {error}") from None


def read_config(directory):
    """The parsed ``config.json`` of a model directory (a regular file inside it)."""
    return _read_json(directory, os.path.join(directory, CONFIG), "config file")


def quantization_record(config, directory):
    """The ``quantization_config`` of a parsed config.json, refusing a
    config that has none of zor's."""
    record = config.get("quantization_config") if isinstance(config, dict) else None
    refuse(isinstance(record, dict) and record.get("quant_method") == METHOD, NOT_A_CHECKPOINT, directory)
    return record


class TensorHeader:
    """What a shard's header says of one tensor: enough to check it without
    reading its data, and where its bytes lie (``start``, ``end``: offsets
    in the file)."""

    def __init__(self, name, dtype, shape, file, start=0, end=0):
        self.name, self.dtype, self.shape, self.file = name, dtype, torch.Size(shape), file
        self.start, self.end = start, end

    @property
    def nbytes(self):
        return self.shape.numel() * self.dtype.itemsize


def read_header(path, directory=None):
    """({name: TensorHeader}, metadata) of a safetensors file inside
    ``directory`` (by default its own), refusing a file whose header does
    not parse or whose tensors run past its end or share bytes."""
    with open_inside(directory or os.path.dirname(path) or ".", path) as f:
        size = os.fstat(f.fileno()).st_size
        head = f.read(8)
        refuse(len(head) == 8, NOT_SAFETENSORS, path, "it has no header")
        (length,) = struct.unpack("<Q", head)
        refuse(8 + length <= size, NOT_SAFETENSORS, path, "its header runs past the end of the file")
        try:
            header = json.loads(f.read(length))
        except ValueError as error:
            raise CheckpointError(NOT_SAFETENSORS.format(path, error)) from None
    refuse(isinstance(header, dict), NOT_SAFETENSORS, path, "its header is no JSON object")
    metadata = header.pop("__metadata__", None) or {}
    refuse(isinstance(metadata, dict) and all(isinstance(v, str) for v in metadata.values()), NOT_SAFETENSORS,
           path, "its metadata is not a map of strings")
    tensors = {}
    for name, entry in header.items():
        try:
            dtype = DTYPES.get(entry["dtype"])
            refuse(dtype is not None, NOT_SAFETENSORS, path, f"tensor {name} has element type {entry['dtype']}")
            start, end = (int(offset) for offset in entry["data_offsets"])
            tensor = TensorHeader(name, dtype, entry["shape"], path, 8 + length + start, 8 + length + end)
        except (KeyError, TypeError, ValueError):
            raise CheckpointError(NOT_SAFETENSORS.format(path, f"tensor {name} is {entry}")) from None
        refuse(0 <= start and end - start == tensor.nbytes, NOT_SAFETENSORS, path,
               f"tensor {name} holds {end - start} bytes for {tensor.nbytes}")
        refuse(tensor.end <= size, CUT_SHORT, path, name, tensor.end, size)
        tensors[name] = tensor
    placed = sorted((t for t in tensors.values() if t.nbytes), key=lambda t: t.start)
    for before, after in zip(placed, placed[1:]):
        refuse(before.end <= after.start, OVERLAP, path, before.name, after.name)
    return tensors, metadata


class Checkpoint:
    """A checkpoint directory as read and checked: its weight files, every
    tensor's header ({name: TensorHeader}), each file's header metadata, and
    its index (None for a single file)."""

    def __init__(self, directory, files, tensors, metadata, index):
        self.directory, self.files, self.tensors = directory, files, tensors
        self.metadata, self.index = metadata, index


def _weight_map(path, index):
    weight_map = index.get("weight_map") if isinstance(index, dict) else None
    refuse(isinstance(weight_map, dict) and all(isinstance(k, str) and isinstance(v, str)
                                                for k, v in weight_map.items()),
           BAD_INDEX, path, "it has no weight_map of tensor names to file names")
    for file in weight_map.values():
        refuse(file not in ("", ".", "..") and os.path.basename(file) == file and "\\" not in file,
               BAD_FILE_NAME, path, file)
    return weight_map


def open_checkpoint(directory):
    """The Checkpoint of a model directory: the index's files (or the single
    weights file), each a regular file inside the directory, their headers
    (every tensor in one file only, the one the index lists), nothing of
    the tensors read."""
    directory = os.fspath(directory)
    index_path = os.path.join(directory, WEIGHTS_INDEX)
    index = weight_map = None
    if os.path.lexists(index_path):
        index = _read_json(directory, index_path, "checkpoint index")
        weight_map = _weight_map(index_path, index)
        files = [os.path.join(directory, name) for name in sorted(set(weight_map.values()))]
    else:
        files = [os.path.join(directory, SINGLE_WEIGHTS)]
    tensors, metadata = {}, {}
    for path in files:
        found, metadata[path] = read_header(path, directory)
        for name, header in found.items():
            refuse(name not in tensors, TWICE, name, tensors[name].file if name in tensors else "", path)
            tensors[name] = header
    if weight_map is not None:
        for name, header in tensors.items():
            listed = weight_map.get(name)
            refuse(listed == os.path.basename(header.file), NOT_WHERE_LISTED, name, header.file, listed)
        for name, file in weight_map.items():
            refuse(name in tensors, LISTED_NOT_FOUND, name, file)
    return Checkpoint(directory, files, tensors, metadata, index)


def weight_files(directory):
    """The safetensors files of a model directory (the index's shards, or
    the single weights file), each checked as open_checkpoint checks it."""
    return open_checkpoint(directory).files


def checkpoint_of_files(files, directory=None):
    """The Checkpoint whose files transformers resolved (``files``) for the
    ``directory`` from_pretrained was given: that directory's own
    checkpoint if it is a local directory (else, as for the hub's cache,
    that of the one directory holding the files). The files must be
    exactly those the checkpoint's own index lists."""
    paths = sorted(os.path.abspath(f) for f in files)
    local = directory is not None and os.path.isdir(directory)
    if local and any(os.path.lexists(os.path.join(directory, name)) for name in (WEIGHTS_INDEX, SINGLE_WEIGHTS)):
        found = open_checkpoint(directory)
        if sorted(os.path.abspath(f) for f in found.files) == paths:
            return found
    refuse(bool(paths), NO_FILE, os.path.join(directory or ".", SINGLE_WEIGHTS))
    home = os.path.dirname(paths[0])
    for path in paths:
        refuse(os.path.dirname(path) == home, SCATTERED, paths[0], path)
    if local:
        refuse(_inside(os.path.realpath(home), os.path.realpath(directory)), OUTSIDE, home, directory,
               os.path.realpath(home))
    found = open_checkpoint(home)
    refuse(sorted(os.path.abspath(f) for f in found.files) == paths, OTHER_FILES, ", ".join(paths), home, ", ".join(found.files))
    return found


def read_tensors(found, wanted):
    """{name: tensor} of the tensors ``wanted`` of a Checkpoint ({name: None
    for a whole tensor, or (begin, end) for those rows along its first
    dimension}), in the element types stored. Each file is memory-mapped
    once, copy on write (a write to a tensor never reaches the file), and
    each tensor is a view of its bytes with a storage of its own (as
    safetensors' reader gives, so that a save does not take views of one
    file for shared tensors): nothing is read until it is used, and a file
    stays mapped while a tensor of it lives, with no descriptor held open.

    safetensors' reader is not used: it keeps, for good, two integers (the
    byte offsets of what it reads, some 57 bytes) for every tensor it gives."""
    by_file = {}
    for name, rows in wanted.items():
        by_file.setdefault(found.tensors[name].file, []).append((found.tensors[name], rows))
    tensors = {}
    for path, headers in by_file.items():
        with open_inside(found.directory, path) as f:
            size = os.fstat(f.fileno()).st_size
        mapped = torch.from_file(path, shared=False, size=size, dtype=torch.uint8)
        for header, rows in headers:
            shape, start, end = list(header.shape), header.start, header.end
            if rows is not None:
                row = header.nbytes // shape[0] if shape[0] else 0
                shape[0], start, end = rows[1] - rows[0], start + rows[0] * row, start + rows[1] * row
            tensors[header.name] = (torch.empty(shape, dtype=header.dtype) if start == end else
                                    torch.frombuffer(mapped[start:end].numpy(), dtype=header.dtype).reshape(shape))
    return tensors


# ------------------------------------------------------------- digests ----

def _hasher():
    try:
        from blake3 import blake3
    except ImportError:
        raise CheckpointError(NO_BLAKE3) from None
    return blake3


def digest(data, threads=1):
    """The BLAKE3 digest (64 hex digits) of a bytes-like object, hashed on up
    to ``threads`` threads if it is large."""
    hasher = _hasher()
    threads = threads if len(data) >= PARALLEL_HASH_BYTES else 1
    return hasher(data, max_threads=max(1, threads)).hexdigest()


def tensor_bytes(tensor):
    """The bytes safetensors stores of a CPU tensor (no copy if contiguous)."""
    return tensor.detach().contiguous().reshape(-1).view(torch.uint8).numpy()


def digests_of(tensors):
    """The digests' record of tensors in memory, {name: tensor}, as they
    will be stored."""
    threads = torch.get_num_threads()
    return {"algorithm": DIGEST_ALGORITHM,
            "tensors": {name: digest(tensor_bytes(t), threads) for name, t in sorted(tensors.items())}}


def _parse_digests(where, value):
    """A digests' record (an object, or its JSON), checked for form."""
    try:
        value = json.loads(value) if isinstance(value, str) else value
        refuse(isinstance(value, dict) and value.get("algorithm") == DIGEST_ALGORITHM
               and isinstance(value.get("tensors"), dict), BAD_DIGESTS, where,
               f'it is not {{"algorithm": "{DIGEST_ALGORITHM}", "tensors": {{...}}}}')
    except ValueError as error:
        raise CheckpointError(BAD_DIGESTS.format(where, error)) from None
    for name, hexdigest in value["tensors"].items():
        refuse(isinstance(hexdigest, str) and len(hexdigest) == 64 and all(c in "0123456789abcdef" for c in hexdigest),
               BAD_DIGESTS, where, f"the digest of {name} is {hexdigest!r}")
    return value["tensors"]


def recorded_digests(found):
    """{tensor name: digest} a Checkpoint records (the index's, or the one
    every file's header carries), None if it records none."""
    metadata = found.index.get("metadata") if found.index is not None else None
    if isinstance(metadata, dict) and DIGESTS in metadata:
        return _parse_digests(os.path.join(found.directory, WEIGHTS_INDEX), metadata[DIGESTS])
    carried = {path: found.metadata[path].get(DIGESTS) for path in found.files}
    first = found.files[0]
    for path in found.files:
        refuse(carried[path] == carried[first], MIXED_DIGESTS, first, path)
    return None if carried[first] is None else _parse_digests(first, carried[first])


def verifying():
    """Whether loads check digests (unless ZOR_VERIFY_DIGESTS=0)."""
    return os.environ.get(VERIFY_DIGESTS, "1") != "0"


def file_digests(found, names=None):
    """{name: digest} of the tensors ``names`` (all by default) as the files
    hold them: each file mapped once, large tensors hashed on as many
    threads as PyTorch uses."""
    threads = torch.get_num_threads()
    names = sorted(found.tensors) if names is None else names
    by_file = {}
    for name in names:
        by_file.setdefault(found.tensors[name].file, []).append(found.tensors[name])
    computed = {}
    for path, headers in by_file.items():
        with open_inside(found.directory, path) as f:
            size = os.fstat(f.fileno()).st_size
            mapped = mmap.mmap(f.fileno(), size, access=mmap.ACCESS_READ) if size else b""
            try:
                view = memoryview(mapped)
                for header in headers:
                    computed[header.name] = digest(view[header.start:header.end], threads)
                view.release()
            finally:
                if size:
                    mapped.close()
    return computed


def check_digests(found, version):
    """Refuses a checkpoint of format ``version`` whose tensors do not hash to
    the digests it records (version 2 records them; version 1 has none),
    naming the first that differs. Returns the digests, as recorded and
    found equal, or None if there are none or they were not checked
    (ZOR_VERIFY_DIGESTS=0)."""
    recorded = recorded_digests(found)
    if not verifying():
        return recorded
    if recorded is None:
        refuse(version < 2, NO_DIGESTS, found.directory, version)
        return None
    for name in sorted(found.tensors):
        refuse(name in recorded, NO_DIGEST, name)
    for name in sorted(recorded):
        refuse(name in found.tensors, DIGEST_OF_NOTHING, name)
    computed = file_digests(found)
    for name in sorted(found.tensors):
        refuse(computed[name] == recorded[name], WRONG_DIGEST, name, found.tensors[name].file)
    return recorded


def fingerprint(config, found, digests):
    """32 bytes that differ between two checkpoints that differ: a BLAKE3 of
    the parsed config.json (``config``) and every tensor's name, dtype,
    shape and digest (``digests``, those check_digests returned; computed
    from the files when the checkpoint records none, unless digests are not
    checked)."""
    if digests is None and verifying():
        digests = file_digests(found)
    tensors = [[name, str(h.dtype), list(h.shape), (digests or {}).get(name)] for name, h in sorted(found.tensors.items())]
    payload = json.dumps({"config": config, "tensors": tensors}, sort_keys=True).encode()
    return _hasher()(payload).digest()


# ----------------------------------------------- checks against a model ----
# A checkpoint's tensors are checked against the layers its config describes
# before anything is loaded (from the files' headers) and after (the loaded
# buffers): a checkpoint that does not fit is refused, naming the tensor.

def _dtype_name(dtype):
    return str(dtype).removeprefix("torch.")


def _is_table(name):
    return name.rpartition(".")[2].startswith("blocks_")


def _packed_bits(name, shape):
    """Bits per weight a packed tensor's last size stands for, None for others."""
    return packed_bits(shape) if "trellis_packed" in name.rpartition(".")[2] else None


def check_tensors(layer, prefix, found):
    """Refuses, naming the tensor, unless ``found`` (a mapping from
    ``prefix + buffer name`` to anything with ``dtype`` and ``shape``:
    tensors, or the records of a file's header) holds exactly the buffers
    of the trellis ``layer`` (placeholders give the sizes and element
    types), with their element types and sizes. Block tables may have any
    number of rows."""
    what = f"{type(layer).__name__} {prefix.rstrip('.')}"
    expected = {prefix + name: buf for name, buf in layer.named_buffers(recurse=False)}
    for name in sorted(found):
        refuse(name in expected, UNEXPECTED, name, what)
    for name, buf in expected.items():
        refuse(name in found, MISSING, name, what)
        got = found[name]
        if _is_table(name):
            fits = len(got.shape) == 2 and got.shape[1] == 4
        else:
            fits = tuple(got.shape) == tuple(buf.shape)
            bits = _packed_bits(name, got.shape)
            refuse(fits or bits is None or got.shape[:-1] != buf.shape[:-1] or got.shape[-1] % 16,
                   MISFIT_BITS, name, bits, what, _packed_bits(name, buf.shape))
        refuse(fits and got.dtype == buf.dtype, MISFIT, name, _dtype_name(got.dtype), tuple(got.shape), what,
               _dtype_name(buf.dtype), "(*, 4)" if _is_table(name) else tuple(buf.shape))


def check_rest(found, expected):
    """Refuses a checkpoint (``found``: its tensors by name, those of the
    trellis layers and the guards taken out) that misses a tensor of the
    model (``expected``: {name: the model's tensor, on the meta device})
    or holds one the model has not, or of another shape (its element type
    is converted as transformers converts it)."""
    for name in sorted(expected):
        refuse(name in found, NOT_IN_CHECKPOINT, name)
    for name in sorted(found):
        refuse(name in expected, NOT_IN_MODEL, name)
        refuse(tuple(found[name].shape) == tuple(expected[name].shape), DENSE_MISFIT, name,
               tuple(found[name].shape), tuple(expected[name].shape))


# The buffers of the trellis layers that the quantizer fills with signs, and
# those that hold scales.
SIGN_VECTORS = ("sv", "su", "w13_SU", "w13_SV", "w2_SU", "w2_SV")
SCALES = ("wscale", "w13_Wscale", "w2_Wscale")


def _check_signs(name, values):
    wrong = (values.abs() != 1).reshape(-1).nonzero()
    if wrong.numel():
        at = int(wrong[0])
        refuse(False, NOT_SIGNS, name, at, values.reshape(-1)[at].item())


def _check_scales(name, values):
    for value in values.double().reshape(-1).tolist():
        refuse(value == 0 or FP32_TINY <= value <= FP32_MAX, BAD_SCALE, name, value)


def check_loaded_values(layer, prefix, placeholder):
    """Refuses, naming the tensor, a loaded trellis layer whose buffers do
    not have the element types and sizes of ``placeholder`` (its empty
    twin), are still on the meta device, or hold what the quantizer never
    writes: values that are not finite, sign vectors with entries other
    than +1 and -1, scales that are neither 0 nor positive normal fp32
    numbers (or, for a second stage, a scale that overflows fp32 with
    wscale), block tables other than ``zor.hadamard_blocks`` of their
    width."""
    check_tensors(placeholder, prefix, {prefix + name: buf for name, buf in layer.named_buffers(recurse=False)})
    for name, buf in layer.named_buffers(recurse=False):
        refuse(buf.device.type != "meta", NOT_LOADED, prefix + name)
        if buf.is_floating_point():
            refuse(bool(torch.isfinite(buf).all()), NOT_FINITE, prefix + name)
        if name in SIGN_VECTORS:
            _check_signs(prefix + name, buf)
        if name in SCALES:
            _check_scales(prefix + name, buf)
    residual = getattr(layer, "inv_resid_scale2", None)
    if residual is not None:
        wscale, inverse = float(layer.wscale), float(residual)
        refuse(inverse > 0 and wscale * inverse <= FP32_MAX, BAD_RESIDUAL_SCALE, prefix + "inv_resid_scale2",
               inverse, wscale)
    for name, n in layer.block_table_widths().items():
        refuse(torch.equal(getattr(layer, name), hadamard_blocks(n)), NOT_OUR_TABLE, prefix + name, n, n)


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


def unit_tensors(name, entry, layer):
    """What a quantized unit's shard holds: the trellis layer's state_dict
    under the unit's name, and the unit's guard (``entry``: its record)."""
    return {**layer.state_dict(prefix=f"{name}."), **guards({name: entry})}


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
        """Writes the index of every shard's tensors and their digests (read
        back from the shards, so that shards of an earlier run count alike)."""
        files = [self.path(index) for index in range(self.count)]
        tensors = {}
        for path in files:
            tensors.update(read_header(path, self.directory)[0])
        written = Checkpoint(self.directory, files, tensors, {path: {} for path in files}, None)
        metadata = {"total_size": sum(header.nbytes for header in tensors.values()),
                    DIGESTS: {"algorithm": DIGEST_ALGORITHM, "tensors": file_digests(written)}}
        weight_map = {name: os.path.basename(header.file) for name, header in tensors.items()}
        write_json(os.path.join(self.directory, WEIGHTS_INDEX), {"metadata": metadata, "weight_map": weight_map})
