"""Trellis-quantized transformers models.

Importing this module registers the quantization method "zor" with
transformers (a quantization config and a quantizer, through its hooks for
methods of other libraries), which ``import zor`` arranges as soon as
transformers loads its quantizers (and an installed zor arranges in every
Python process, zor imported or not: see ``zor_autoregister``).
``from_pretrained`` of a checkpoint directory then builds the model as usual
on the meta device, puts empty trellis layers in place of the quantized
modules (so their float weights are never made), checks the checkpoint's
files, tensors and digests against them before loading anything (see
``zor.checkpoint``), loads, and checks the loaded values. A model marked as
quantized (``mark_quantized``, which ``quantize_model`` calls) or loaded so
carries the quantizer, whose ``save_pretrained`` hook adds the guards and
the digests to what transformers writes.

``SourceWeights`` reads a local model directory's weights one tensor at a
time, under the names of the model's own ``state_dict`` (through the
model's conversion mapping, as ``from_pretrained`` would)."""

import copy
import functools
import json
import re

import torch
from transformers.conversion_mapping import get_model_conversion_mapping
from transformers.core_model_loading import WeightConverter, WeightRenaming, dot_natural_key, rename_source_key
from transformers.quantizers import HfQuantizer, register_quantization_config, register_quantizer
from transformers.utils.quantization_config import QuantizationConfigMixin

from . import checkpoint, convert
from .checkpoint import refuse

DEVICE_MAP = "trellis layers run on the CPU only; got device_map {}"


@register_quantization_config(checkpoint.METHOD)
class TrellisQuantizationConfig(QuantizationConfigMixin):
    """The ``quantization_config`` of a trellis-quantized checkpoint (see
    ``zor.checkpoint.record``). A format version newer than this code reads
    is refused, as are entries it does not know."""

    def __init__(self, modules=None, format_version=None, arguments=None, quant_method=checkpoint.METHOD,
                 **unknown):
        checkpoint.check_version(format_version)
        refuse(not unknown, checkpoint.UNKNOWN_ENTRIES, ", ".join(sorted(unknown)))
        self.quant_method = checkpoint.METHOD
        self.format_version = format_version
        self.modules = {name: dict(modules[name]) for name in sorted(modules or {})}
        if arguments is not None:
            self.arguments = dict(arguments)


@register_quantizer(checkpoint.METHOD)
class TrellisHfQuantizer(HfQuantizer):
    """Loads trellis-quantized checkpoints (it does not quantize while
    loading: ``zor.nn.quantize_model`` and ``python -m zor quantize`` do),
    and writes the guards and digests of the models it marks."""

    requires_calibration = True  # transformers' word for "loads pre-quantized weights only"

    def validate_environment(self, device_map=None, **kwargs):
        devices = device_map.values() if isinstance(device_map, dict) else [device_map]
        refuse(all(device is None or str(device) == "cpu" for device in devices), DEVICE_MAP, device_map)

    def _process_model_before_weight_loading(self, model, checkpoint_files=None, **kwargs):
        found = checkpoint.checkpoint_of_files(checkpoint_files or [], getattr(model.config, "name_or_path", None))
        layers = install_placeholders(model, self.quantization_config, found)
        checkpoint.check_digests(found, self.quantization_config.format_version)
        self._found = found
        self._placeholders = {name: copy.deepcopy(layer) for name, layer in layers.items()}
        # transformers reads every tensor the model's state_dict names through
        # safetensors' reader, which keeps some 57 bytes of each for good: a
        # trellis layer has 7 to 9 tensors where a float layer has one or two.
        # So the trellis layers hold no buffers while transformers loads the
        # rest (it neither reads nor allocates them), and are filled from the
        # files after it; their tensors and guards belong to no module it
        # knows, and it leaves them out without listing them as unexpected.
        for layer in layers.values():
            layer._buffers = {}
        ours = "|".join(re.escape(name) for name in layers)
        model._keys_to_ignore_on_load_unexpected = (set(model._keys_to_ignore_on_load_unexpected or ())
                                                    | ({rf"^(?:{ours})\.[^.]+$"} if layers else set()))
        return model

    def _process_model_after_weight_loading(self, model, **kwargs):
        buffers = {name: list(placeholder.state_dict()) for name, placeholder in self._placeholders.items()}
        tensors = checkpoint.read_tensors(self._found, {f"{name}.{b}": None for name in buffers for b in buffers[name]})
        for name, placeholder in self._placeholders.items():
            layer = model.get_submodule(name)
            # The placeholder's buffers back in place, then the loaded ones
            # assigned over them through the layer's own loading.
            layer._buffers = dict(placeholder._buffers)
            layer.load_state_dict({b: tensors[f"{name}.{b}"] for b in buffers[name]}, assign=True)
            checkpoint.check_loaded_values(layer, name + ".", placeholder)
        del self._placeholders, self._found  # of no use once the values are checked
        checkpoint.keep_own_names(model)
        return model

    def get_state_dict_and_metadata(self, model):
        """What save_pretrained writes: the model's tensors, the guards, and
        in every file's metadata the digests of them all. Tied weights and
        the keys the model does not save are left out first, as
        save_pretrained leaves them out, so that the digests name exactly
        what is written; the record is of the format written now."""
        from transformers.modeling_utils import remove_tied_weights_from_state_dict

        # The record config.json will hold: a dict after quantize_model, a
        # TrellisQuantizationConfig after from_pretrained.
        record = model.config.quantization_config
        state = {**model.state_dict(), **checkpoint.guards(dict(record)["modules"])}
        state = remove_tied_weights_from_state_dict(state, model)
        for name in model._keys_to_ignore_on_save or ():
            state.pop(name, None)
        if isinstance(record, dict):
            record["format_version"] = checkpoint.FORMAT_VERSION
        else:
            record.format_version = checkpoint.FORMAT_VERSION
        digests = json.dumps(checkpoint.digests_of(state), sort_keys=True, separators=(",", ":"))
        return state, {checkpoint.DIGESTS: digests}

    def is_serializable(self):
        return True

    @property
    def is_trainable(self):
        return False

    @property
    def is_compileable(self):
        return True


def quantization_config(record):
    """The TrellisQuantizationConfig of zor's ``quantization_config`` record
    (a dict, or a config already)."""
    return TrellisQuantizationConfig(**{key: value for key, value in dict(record).items() if key != "quant_method"})


def mark_quantized(model, modules, arguments=None):
    """Records in a transformers model's config the units quantized in this
    process (merged with those of an earlier record), as ``from_pretrained``
    of its checkpoint would have them, and gives the model the quantizer
    that ``save_pretrained`` consults, so that it writes a checkpoint that
    loads (with its guards and digests)."""
    earlier = getattr(model.config, "quantization_config", None)
    earlier = dict(earlier) if earlier is not None else {}
    if earlier.get("quant_method") == checkpoint.METHOD:
        modules = {**earlier["modules"], **modules}
        if earlier.get("arguments") != arguments:
            arguments = None  # units of different runs: each entry says what it is
    model.config.quantization_config = checkpoint.record(modules, arguments)
    model.hf_quantizer = TrellisHfQuantizer(quantization_config(model.config.quantization_config))
    checkpoint.keep_own_names(model)


def install_placeholders(model, config, found):
    """Puts an empty trellis layer in place of every module that a
    checkpoint's ``quantization_config`` (``config``) lists, after checking
    the checkpoint (``found``, a ``zor.checkpoint.Checkpoint``) against the
    model with these layers from the files' headers (every tensor where the
    layers and the model need it, the guards), before anything is loaded:
    a checkpoint that does not fit is refused whole, naming the tensor,
    never loaded into a model that would compute with wrong weights (its
    digests are the caller's to check next). Returns {name: placeholder}."""
    modules = config.modules
    layers = convert.placeholders(model, modules)
    tensors = dict(found.tensors)
    if config.format_version >= 2:
        checkpoint.take_guards(tensors, modules)
    prefixes = tuple(f"{name}." for name in layers)
    for name, layer in layers.items():
        prefix = name + "."
        checkpoint.check_tensors(layer, prefix, {k: h for k, h in tensors.items() if k.startswith(prefix)})
    for name, layer in layers.items():
        owner, _, attribute = name.rpartition(".")
        setattr(model.get_submodule(owner), attribute, layer)
    convert.mark_owners_loaded(model, layers)
    tied = getattr(model, "all_tied_weights_keys", None) or {}
    rest = {k: t for k, t in model.state_dict().items() if not k.startswith(prefixes) and k not in tied}
    checkpoint.check_rest({k: h for k, h in tensors.items() if not k.startswith(prefixes)}, rest)
    return layers


# ------------------------------------------------------- source weights ----

class SourceWeights:
    """The weights of a local transformers model directory (safetensors),
    read one at a time from memory-mapped files, under the names of
    ``model``'s ``state_dict`` (``model`` may be on the meta device).
    Checkpoints in an older layout of the model (experts stored one by one,
    say) are converted the way ``from_pretrained`` converts them."""

    def __init__(self, directory, model):
        self.directory, self.model = directory, model
        self.found = checkpoint.open_checkpoint(directory)
        self.headers = self.found.tensors
        conversions = get_model_conversion_mapping(model)
        renamings = [c for c in conversions if isinstance(c, WeightRenaming)]
        converters = [c for c in conversions if isinstance(c, WeightConverter)]
        self._converters = {pattern: c for c in converters for pattern in c.source_patterns}
        own = model.state_dict()
        # What each of the model's tensors is made of: [(source name, pattern)]
        # in the order from_pretrained collects them (experts by number).
        self.sources = {}
        for key in sorted(self.headers, key=dot_natural_key):
            name, pattern = rename_source_key(key, renamings, converters, model.base_model_prefix, own)
            if name not in own and key in own:
                name, pattern = key, None
            self.sources.setdefault(name, []).append((key, pattern))

    def __contains__(self, name):
        return name in self.sources

    def nbytes(self, name):
        return sum(self.headers[key].nbytes for key, _ in self.sources[name])

    def _read(self, key):
        # A mapping per read: it goes with the tensor, so the pages read stay
        # resident only while the tensor lives.
        return checkpoint.read_tensors(self.found, {key: None})[key]

    def tensor(self, name):
        """The model's tensor ``name`` as the directory holds it (converted if
        the directory stores it in parts)."""
        entries = self.sources[name]
        key, pattern = entries[0]
        if pattern is None:
            return self._read(key)
        converter = copy.deepcopy(self._converters[pattern])
        for key, pattern in entries:
            converter.add_tensor(name, key, pattern, functools.partial(self._read, key))
        result = converter.convert(name, model=self.model, config=self.model.config)
        value = result[name]
        return value[0] if isinstance(value, list) else value


def empty_model(config):
    """The causal language model of ``config`` on the meta device: its
    modules and the sizes and element types of its tensors, no data."""
    from transformers import AutoModelForCausalLM

    with torch.device("meta"):
        return AutoModelForCausalLM.from_config(config, dtype=config.dtype)


def initialize_buffers(model):
    """Computes the buffers no checkpoint holds (rotary frequencies, say),
    still placeholders on the meta device, as transformers' loading does:
    its initialisation of a model skips every tensor flagged as loaded."""
    for tensor in (*model.parameters(), *model.buffers()):
        if not tensor.is_meta:
            tensor._is_hf_initialized = True
    for module in model.modules():
        for name, buffer in module._buffers.items():
            if buffer is not None and buffer.is_meta:
                module._buffers[name] = torch.empty_like(buffer, device="cpu")
    model.initialize_weights()
