"""Trellis-quantized transformers models.

Importing this module registers the quantization method "zor" with
transformers (a quantization config and a quantizer, through its hooks for
methods of other libraries), which ``import zor`` arranges as soon as
transformers loads its quantizers. ``from_pretrained`` of a checkpoint
directory then builds the model as usual on the meta device, puts empty
trellis layers in place of the quantized modules (so their float weights are
never made), checks the checkpoint's tensors against them before loading
anything, loads, and checks the loaded values.

``SourceWeights`` reads a local model directory's weights one tensor at a
time, under the names of the model's own ``state_dict`` (through the
model's conversion mapping, as ``from_pretrained`` would)."""

import copy
import functools

import torch
from transformers.conversion_mapping import get_model_conversion_mapping
from transformers.core_model_loading import WeightConverter, WeightRenaming, dot_natural_key, rename_source_key
from transformers.quantizers import HfQuantizer, register_quantization_config, register_quantizer
from transformers.utils.quantization_config import QuantizationConfigMixin

from . import checkpoint, checks, convert
from .checks import refuse


@register_quantization_config(checkpoint.METHOD)
class TrellisQuantizationConfig(QuantizationConfigMixin):
    """The ``quantization_config`` of a trellis-quantized checkpoint (see
    ``zor.checkpoint.record``). A format version newer than this code reads
    is refused, as are entries it does not know."""

    def __init__(self, modules=None, format_version=None, arguments=None, quant_method=checkpoint.METHOD,
                 **unknown):
        checkpoint.check_version(format_version)
        refuse(not unknown, checks.UNKNOWN_ENTRIES, ", ".join(sorted(unknown)))
        self.quant_method = checkpoint.METHOD
        self.format_version = format_version
        self.modules = {name: dict(modules[name]) for name in sorted(modules or {})}
        if arguments is not None:
            self.arguments = dict(arguments)


@register_quantizer(checkpoint.METHOD)
class TrellisHfQuantizer(HfQuantizer):
    """Loads trellis-quantized checkpoints (it does not quantize while
    loading: ``zor.nn.quantize_model`` and ``python -m zor quantize`` do)."""

    requires_calibration = True  # transformers' word for "loads pre-quantized weights only"

    def validate_environment(self, device_map=None, **kwargs):
        devices = device_map.values() if isinstance(device_map, dict) else [device_map]
        refuse(all(device is None or str(device) == "cpu" for device in devices), checks.DEVICE_MAP, device_map)

    def _process_model_before_weight_loading(self, model, checkpoint_files=None, **kwargs):
        layers = install_placeholders(model, self.quantization_config.modules, checkpoint_files or [])
        self._placeholders = {name: copy.deepcopy(layer) for name, layer in layers.items()}
        return model

    def _process_model_after_weight_loading(self, model, **kwargs):
        for name, placeholder in self._placeholders.items():
            layer = model.get_submodule(name)
            checks.check_loaded_values(layer, name + ".", placeholder)
        checkpoint.keep_own_names(model)
        return model

    def is_serializable(self):
        return True

    @property
    def is_trainable(self):
        return False

    @property
    def is_compileable(self):
        return True


def install_placeholders(model, modules, files):
    """Puts an empty trellis layer in place of every module a checkpoint's
    ``quantization_config`` lists (``modules``), after checking the
    checkpoint's tensors (the headers of ``files``) against the model with
    these layers, before anything is read: a checkpoint that does not fit
    is refused whole, naming the tensor, never loaded into a model that
    would compute with wrong weights. Returns {name: placeholder}."""
    layers = convert.placeholders(model, modules)
    headers = checkpoint.read_headers(files)
    for name, layer in layers.items():
        prefix = name + "."
        checks.check_tensors(layer, prefix, {k: h for k, h in headers.items() if k.startswith(prefix)})
    for name, layer in layers.items():
        owner, _, attribute = name.rpartition(".")
        setattr(model.get_submodule(owner), attribute, layer)
    convert.mark_owners_loaded(model, layers)
    tied = getattr(model, "all_tied_weights_keys", None) or {}
    checks.check_names(headers, set(model.state_dict()) - set(tied))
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
        self.headers = checkpoint.read_headers(checkpoint.weight_files(directory))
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
        from safetensors import safe_open

        # A handle per read: the file's mapping goes with the tensor, so the
        # pages read stay resident only while the tensor lives.
        with safe_open(self.headers[key].file, framework="pt") as f:
            return f.get_tensor(key)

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
