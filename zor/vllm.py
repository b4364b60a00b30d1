"""Trellis-quantized checkpoints served by vLLM (its CPU build, the extra
``zor[vllm]``): the quantization method "zor" for vLLM, registered in every
vLLM process through the ``vllm.general_plugins`` entry point, so that
``vllm serve DIR`` and ``vllm.LLM(DIR)`` load a checkpoint that
``python -m zor quantize`` wrote, as it is.

- The record (``quantization_config``) is read and checked as transformers'
  loading reads it, and the checkpoint is checked against the model with
  the same functions, from the shards' headers, before vLLM builds
  anything: a checkpoint that does not fit is refused whole.
- Every linear layer vLLM builds (its fused q/k/v and gate/up layers hold
  several of our units, each with its own vectors, scales and Hadamard
  tables) computes each unit with the fused operator; a mixture-of-experts
  block runs the fused MoE operator on vLLM's routing. The numerics are the
  layers': fp32 inside, the result in the activations' type.
- Tensor parallelism splits each unit along its 32-row output blocks, as
  ``zor.distributed`` does: every rank computes its blocks of
  ``wscale * W * H_n(sv * x)`` from the whole input (a row-parallel layer,
  whose input vLLM splits, gathers it first: the input-side transform needs
  all of it), the ranks' rows are gathered and every rank applies the
  output-side transform, ``su`` and the bias, so each output row is the
  whole layer's. Experts are split over the ranks whole, and vLLM sums the
  ranks' parts. A unit with fewer blocks (or experts) than ranks is refused
  at load, saying so.

Importing this module imports vLLM; ``import zor`` never does."""

import functools
import os
import re

import torch
from vllm.distributed import get_tp_group
from vllm.model_executor.layers.fused_moe import RoutedExperts
from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase
from vllm.model_executor.layers.linear import (
    LinearBase,
    LinearMethodBase,
    QKVParallelLinear,
    RowParallelLinear,
    UnquantizedLinearMethod,
)
from vllm.model_executor.layers.quantization import register_quantization_config
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig
from vllm.model_executor.layers.vocab_parallel_embedding import VocabParallelEmbedding
from vllm.model_executor.models.utils import WeightsMapper

from . import checkpoint, hf
from .checkpoint import refuse
from .distributed import ExpertParallelTrellisMoE, RowParallelTrellisLinear
from .layers import TrellisLinear, TrellisMoE, fused_moe

NOT_LOCAL = "{} is not a local directory: vLLM serves zor checkpoints from a model directory on this machine"
PARTLY_QUANTIZED = ("vLLM computes {} as one layer of {}, but only {} of them are quantized in this checkpoint: "
                    "quantize all of them or none")
QUANTIZED_EMBEDDINGS = ("{} is quantized, but vLLM builds it as embeddings (its output head or input embeddings), "
                        "which the zor method does not compute: quantize the model without it")
OTHER_SHAPE = "{} is {} in this checkpoint, but vLLM's model makes it {}: the checkpoint is not of this model"
FUSED_ON_DISK = "{} arrived as one tensor for the {} parts of {}, but a zor checkpoint stores each part on its own"
NOT_LOADED = "vLLM loaded no tensor {} of {} from the checkpoint"
EXPERT_PARALLEL = ("{}: expert parallelism (--enable-expert-parallel) is not supported by the zor method, which "
                   "splits the experts over the tensor-parallel ranks itself; leave it off")

# vLLM's models name some modules as checkpoints did before transformers 5
# renamed them; a zor checkpoint keeps transformers' names (checkpoint name,
# vLLM's name).
VLLM_NAMES = {"mixtral": ((".mlp.", ".block_sparse_moe."),)}

# The bias of a quantized unit is an fp32 buffer of ours, loaded as stored,
# not into the layer's bias of vLLM (in the model's dtype).
BIAS = "trellis_bias"


# The part of a fused linear layer that each of vLLM's shard ids names.
QKV_PARTS = {"q": 0, "k": 1, "v": 2}


# ------------------------------------------------------ compiled graphs ----

# vLLM compiles its models whole (dynamo, then inductor), and a layer's
# Python scalars (its scales) would enter such a graph as symbolic floats the
# operators cannot take. Each of our layers runs as one opaque operator of
# tensors and the layer's name, which finds the layer's method here.
_METHODS = {}
_LIBRARY = torch.library.Library("zor_vllm", "DEF")


def _linear(x: torch.Tensor, layer: str) -> torch.Tensor:
    return _METHODS[layer].compute(x)


def _linear_fake(x: torch.Tensor, layer: str) -> torch.Tensor:
    return x.new_empty((*x.shape[:-1], _METHODS[layer].width))


def _moe(x: torch.Tensor, topk_weights: torch.Tensor, topk_ids: torch.Tensor, layer: str) -> torch.Tensor:
    return _METHODS[layer].compute(x, topk_weights, topk_ids)


def _moe_fake(x: torch.Tensor, topk_weights: torch.Tensor, topk_ids: torch.Tensor, layer: str) -> torch.Tensor:
    return torch.empty_like(x)


def _define_operators():
    from vllm.utils.torch_utils import direct_register_custom_op

    direct_register_custom_op("linear", _linear, fake_impl=_linear_fake, target_lib=_LIBRARY)
    direct_register_custom_op("moe", _moe, fake_impl=_moe_fake, target_lib=_LIBRARY)


# ------------------------------------------------------------- the record ----

def unit_blueprint(layer, name, headers):
    """What builds the empty trellis layer of unit ``name`` in a vLLM process:
    its class, its constructor's arguments and the rows of its block tables
    (from the shards' headers)."""
    tables = {table: headers[f"{name}.{table}"].shape[0] for table in layer.block_table_widths()}
    if isinstance(layer, TrellisLinear):
        return {"kind": "TrellisLinear", "tables": tables, "in_features": layer.in_features,
                "out_features": layer.out_features, "bits": layer.bits, "bits2": layer.bits2,
                "bias": layer.bias is not None}
    return {"kind": "TrellisMoE", "tables": tables, "num_experts": layer.num_experts,
            "hidden_size": layer.hidden_size, "intermediate_size": layer.intermediate_size,
            "bits13": layer.bits13, "bits2": layer.bits2, "activation_type": layer.activation_type}


def placeholder(blueprint):
    """The empty trellis layer (on the meta device) of a unit_blueprint."""
    arguments = {k: v for k, v in blueprint.items() if k not in ("kind", "tables")}
    with torch.device("meta"):
        layer = (TrellisLinear if blueprint["kind"] == "TrellisLinear" else TrellisMoE)(**arguments)
        for table, rows in blueprint["tables"].items():
            layer._buffers[table] = torch.empty(rows, 4, dtype=torch.int32)
    return layer


def read_units(directory, record):
    """{unit name: unit_blueprint} of the checkpoint ``directory`` and its model
    type, after checking it as transformers' loading does: every tensor of
    its shards (from their headers) against the model with empty trellis
    layers in place of the units the record lists, the guards, and the
    digests. A checkpoint that does not fit is refused, naming the tensor."""
    from transformers import AutoConfig

    refuse(os.path.isdir(directory), NOT_LOCAL, directory)
    config = AutoConfig.from_pretrained(directory)
    found = checkpoint.open_checkpoint(directory)
    layers = hf.install_placeholders(hf.empty_model(config), record, found)
    checkpoint.check_digests(found, record.format_version)
    return {name: unit_blueprint(layer, name, found.tensors) for name, layer in layers.items()}, config.model_type


def persistent(layer):
    """The names of a trellis layer's buffers that a checkpoint holds."""
    return [name for name, buf in layer._buffers.items()
            if buf is not None and name not in layer._non_persistent_buffers_set]


@functools.cache
def _registered():
    _define_operators()
    register_quantization_config(checkpoint.METHOD)(TrellisConfig)


def register():
    """The ``vllm.general_plugins`` entry point, run in every vLLM process:
    registers the quantization method "zor" (once per process)."""
    _registered()


class TrellisConfig(QuantizationConfig):
    """The quantization method "zor": the checkpoint's record and, once vLLM
    names the model directory, what each quantized unit is."""

    def __init__(self, record):
        super().__init__()
        self.record = record
        self.units, self.model_type = {}, None

    @classmethod
    def get_name(cls):
        return checkpoint.METHOD

    @classmethod
    def get_supported_act_dtypes(cls):
        return [torch.bfloat16, torch.float16, torch.float32]

    @classmethod
    def get_min_capability(cls):
        return 0  # the CPU

    @staticmethod
    def get_config_filenames():
        return []  # the record is config.json's quantization_config

    @classmethod
    def from_config(cls, config):
        # Read as transformers' loading reads it: a newer format version, or
        # entries this code does not know, are refused.
        return cls(hf.TrellisQuantizationConfig(**config))

    def maybe_update_config(self, model_name, hf_config=None, revision=None):
        self.units, self.model_type = read_units(model_name, self.record)

    def _renames(self):
        return VLLM_NAMES.get(self.model_type, ())

    def checkpoint_name(self, vllm_name):
        for ours, theirs in self._renames():
            vllm_name = vllm_name.replace(theirs, ours)
        return vllm_name

    def get_checkpoint_weight_mapper(self):
        biased = sorted(name for name, blueprint in self.units.items() if blueprint.get("bias"))
        regex = {re.compile(rf"^({'|'.join(map(re.escape, biased))})\.bias$"): rf"\1.{BIAS}"} if biased else {}
        guards = sorted(checkpoint.guard_name(name, blueprint) for name, blueprint in self.units.items())
        if guards:
            regex[re.compile(rf"^({'|'.join(map(re.escape, guards))})$")] = None
        ours = WeightsMapper(orig_to_new_regex=regex, orig_to_new_substr=dict(self._renames()))
        return QuantizationConfig.get_checkpoint_weight_mapper() | ours

    def parts(self, prefix):
        """The checkpoint names of the units a vLLM layer ``prefix`` computes,
        in the order of its outputs."""
        owner, _, last = prefix.rpartition(".")
        names = self.packed_modules_mapping.get(last, [last])
        return [self.checkpoint_name(f"{owner}.{name}" if owner else name) for name in names]

    def get_quant_method(self, layer, prefix):
        if isinstance(layer, LinearBase):
            parts = self.parts(prefix)
            quantized = [name for name in parts if name in self.units]
            if not quantized:
                return UnquantizedLinearMethod()
            refuse(len(quantized) == len(parts), PARTLY_QUANTIZED, prefix, ", ".join(parts), ", ".join(quantized))
            return TrellisLinearMethod([(name, self.units[name]) for name in parts])
        name = self.checkpoint_name(prefix)
        if isinstance(layer, RoutedExperts) and name in self.units:
            return TrellisMoEMethod(layer.moe_config, name, self.units[name])
        if isinstance(layer, VocabParallelEmbedding):
            refuse(name not in self.units, QUANTIZED_EMBEDDINGS, name)
        return None


# --------------------------------------------------------------- loading ----

def _attach(layer, buffer, tensor, loader):
    """Registers ``tensor`` on the vLLM ``layer`` as the parameter vLLM loads
    the checkpoint's ``buffer`` into (through ``loader``)."""
    param = torch.nn.Parameter(tensor, requires_grad=False)
    param.weight_loader = loader
    layer.register_parameter(BIAS if buffer == "bias" else buffer, param)


def _copy(unit, name, buffer, target, loaded, rows):
    """Copies a checkpoint tensor (this rank's ``rows`` of it, if given)
    into ``target``, refusing one of another element type or shape."""
    if rows is not None:
        loaded = loaded[rows[0]:rows[1]]
    refuse(loaded.dtype == target.dtype and loaded.shape == target.shape, checkpoint.MISFIT, f"{name}.{buffer}",
           checkpoint._dtype_name(loaded.dtype), tuple(loaded.shape), f"{type(unit).__name__} {name}",
           checkpoint._dtype_name(target.dtype), tuple(target.shape))
    target.copy_(loaded)


def _check_loaded(name, unit, twin, loaded):
    """Refuses a unit that vLLM did not fill whole, or whose loaded values
    our loading would refuse; then the unit reads its scales."""
    for buffer in persistent(unit):
        refuse(buffer in loaded, NOT_LOADED, f"{name}.{buffer}", name)
    checkpoint.check_loaded_values(unit, name + ".", twin)
    if hasattr(unit, "_read_scales"):
        unit._read_scales()


def whole_output_sizes(layer, output_size):
    """The output sizes of the parts of a vLLM linear layer, whole (before
    tensor parallelism splits them)."""
    if isinstance(layer, QKVParallelLinear):
        kv = layer.total_num_kv_heads
        return [layer.total_num_heads * layer.head_size, kv * layer.head_size, kv * layer.v_head_size]
    return getattr(layer, "output_sizes", [output_size])


class TrellisLinearMethod(LinearMethodBase):
    """A vLLM linear layer computing the trellis units ``parts`` ([(name,
    unit_blueprint)], in the order of its outputs)."""

    def __init__(self, parts):
        self.parts = parts

    def _share(self, name, blueprint, rank, world):
        whole = placeholder(blueprint)
        return whole if world == 1 else RowParallelTrellisLinear(whole, name, rank, world, None)

    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra_weight_attrs):
        rank, world = layer.tp_rank, layer.tp_size
        self.rank, self.row_parallel = rank, isinstance(layer, RowParallelLinear) and world > 1
        self.units = [self._share(name, blueprint, rank, world) for name, blueprint in self.parts]
        self.twins = [self._share(name, blueprint, rank, world) for name, blueprint in self.parts]
        self.loaded = [set() for _ in self.parts]
        for (name, blueprint), out in zip(self.parts, whole_output_sizes(layer, output_size)):
            vllm_shape = (out, input_size)
            ours = (blueprint["out_features"], blueprint["in_features"])
            refuse(ours == vllm_shape, OTHER_SHAPE, name, f"{ours[0]} x {ours[1]}", f"{out} x {input_size}")
        # Where this rank's outputs start in each unit's whole output: vLLM's
        # partition of it (the key and value heads of fused attention layers
        # may be replicated over several ranks).
        self.slices = []
        for i, size in enumerate(output_partition_sizes if world > 1 and not self.row_parallel else ()):
            shard_rank = rank // layer.num_kv_head_replicas if isinstance(layer, QKVParallelLinear) and i else rank
            self.slices.append((shard_rank * size, size))
        if self.row_parallel:
            # The whole output is on every rank: vLLM must not sum the ranks'
            # outputs, unless the layer hands its output on to be summed
            # with others' (then rank 0 gives it and the others zeros).
            self.summed = not layer.reduce_results
            layer.reduce_results = False
        self.width = sum(size for _, size in self.slices) if self.slices else output_size
        self.key = layer.prefix
        _METHODS[self.key] = self
        # One parameter per buffer name, holding every part's tensor (this
        # rank's rows of the packed words) one after another; each unit's
        # buffers are views of it.
        buffers = list(dict.fromkeys(b for unit in self.units for b in persistent(unit)))
        for buffer in buffers:
            members = [unit for unit in self.units if buffer in persistent(unit)]
            flat = torch.empty(sum(unit._buffers[buffer].numel() for unit in members),
                               dtype=members[0]._buffers[buffer].dtype, device="cpu")
            start = 0
            for unit in members:
                shape = unit._buffers[buffer].shape
                unit._buffers[buffer] = flat[start:start + shape.numel()].view(shape)
                start += shape.numel()
            _attach(layer, buffer, flat, functools.partial(self._load, layer, buffer))

    def _load(self, layer, buffer, param, loaded, shard_id=None):
        if isinstance(shard_id, str):
            i = QKV_PARTS[shard_id]
        elif isinstance(shard_id, int):
            i = shard_id
        else:
            refuse(len(self.parts) == 1, FUSED_ON_DISK, f"{layer.prefix}.{buffer}", len(self.parts), layer.prefix)
            i = 0
        name, unit = self.parts[i][0], self.units[i]
        target = unit._buffers.get(buffer) if buffer in persistent(unit) else None
        refuse(target is not None, checkpoint.UNEXPECTED, f"{name}.{buffer}", f"{type(unit).__name__} {name}")
        rows = unit.sharded_rows().get(buffer) if isinstance(unit, RowParallelTrellisLinear) else None
        _copy(unit, name, buffer, target, loaded, rows)
        self.loaded[i].add(buffer)

    def process_weights_after_loading(self, layer):
        for (name, _), unit, twin, loaded in zip(self.parts, self.units, self.twins, self.loaded):
            _check_loaded(name, unit, twin, loaded)
        # The units add their own (fp32) biases; vLLM's, in the model's
        # dtype, was never loaded.
        if getattr(layer, "bias", None) is not None:
            layer.bias = None

    def apply(self, layer, x, bias=None):
        return torch.ops.zor_vllm.linear(x, self.key)

    def compute(self, x):
        x2d = x.reshape(-1, x.shape[-1])
        if isinstance(self.units[0], TrellisLinear):
            y = torch.cat([unit(x2d) for unit in self.units], dim=-1) if len(self.units) > 1 else self.units[0](x2d)
            return y.reshape(*x.shape[:-1], y.shape[-1])
        group = get_tp_group()
        if self.row_parallel:  # the input-side transform needs the whole input
            x2d = group.all_gather(x2d.contiguous(), dim=-1)
        outputs = self._whole_outputs(group, x2d)
        if self.row_parallel:
            y = torch.cat(outputs, dim=-1)
            if self.summed and self.rank > 0:
                y = torch.zeros_like(y)
        else:
            y = torch.cat([out[:, start:start + size] for out, (start, size) in zip(outputs, self.slices)], dim=-1)
        y = y.to(x.dtype)
        return y.reshape(*x.shape[:-1], y.shape[-1])

    def _whole_outputs(self, group, x2d):
        """Every unit's whole fp32 output, from this rank's rows of each and
        the other ranks' (gathered)."""
        world = group.world_size
        if x2d.shape[0] == 0:
            return [x2d.new_empty((0, unit.out_features), dtype=torch.float32) for unit in self.units]
        local = torch.cat([unit.local_rows(x2d) for unit in self.units], dim=-1)
        widths = [[b - a for a, b in unit.row_ranges] for unit in self.units]  # [unit][rank]
        widest = max(sum(w[r] for w in widths) for r in range(world))
        if local.shape[1] < widest:
            local = torch.nn.functional.pad(local, (0, widest - local.shape[1]))
        gathered = group.all_gather(local, dim=-1).split(widest, dim=-1)
        rows = [[] for _ in self.units]
        for r, part in enumerate(gathered):
            start = 0
            for i, w in enumerate(widths):
                rows[i].append(part[:, start:start + w[r]])
                start += w[r]
        return [unit.output_side(torch.cat(parts, dim=-1)) for unit, parts in zip(self.units, rows)]


class TrellisMoEMethod(FusedMoEMethodBase):
    """A vLLM mixture-of-experts block whose experts are the trellis unit
    ``name``: the fused MoE operator on vLLM's routing."""

    def __init__(self, moe, name, blueprint):
        super().__init__(moe)
        self.name, self.blueprint = name, blueprint

    def maybe_roundup_sizes(self, hidden_size, intermediate_size_per_partition, act_dtype, moe_parallel_config):
        return hidden_size, intermediate_size_per_partition  # the operator takes the model's sizes as they are

    def create_weights(self, layer, num_experts, hidden_size, intermediate_size_per_partition, params_dtype,
                       **extra_weight_attrs):
        parallel = self.moe.moe_parallel_config
        refuse(not parallel.use_ep, EXPERT_PARALLEL, self.name)
        blueprint, rank, world = self.blueprint, parallel.tp_rank, parallel.tp_size
        ours = (blueprint["num_experts"], blueprint["hidden_size"], blueprint["intermediate_size"])
        theirs = (self.moe.num_experts, hidden_size, intermediate_size_per_partition * world)
        refuse(ours == theirs, OTHER_SHAPE, self.name, "experts x hidden x intermediate " + " x ".join(map(str, ours)),
               " x ".join(map(str, theirs)))
        share = lambda: (placeholder(blueprint) if world == 1 else
                         ExpertParallelTrellisMoE(placeholder(blueprint), self.name, rank, world, None))
        self.unit, self.twin, self.loaded = share(), share(), set()
        for buffer in persistent(self.unit):
            meta = self.unit._buffers[buffer]
            self.unit._buffers[buffer] = tensor = torch.empty(meta.shape, dtype=meta.dtype, device="cpu")
            _attach(layer, buffer, tensor, functools.partial(self._load, buffer))
        # vLLM's experts match checkpoint names against its own expert
        # layouts; ours arrive whole, under the layer's buffer names.
        layer.load_weights = self.load_weights
        self.key = layer.layer_name
        _METHODS[self.key] = self

    def _load(self, buffer, param, loaded, *args, **kwargs):
        rows = self.unit.sharded_rows().get(buffer) if isinstance(self.unit, ExpertParallelTrellisMoE) else None
        _copy(self.unit, self.name, buffer, self.unit._buffers[buffer], loaded, rows)
        self.loaded.add(buffer)

    def load_weights(self, weights):
        for buffer, loaded in weights:
            refuse(buffer in persistent(self.unit), checkpoint.UNEXPECTED, f"{self.name}.{buffer}",
                   f"TrellisMoE {self.name}")
            self._load(buffer, None, loaded)
            yield buffer

    def process_weights_after_loading(self, layer):
        _check_loaded(self.name, self.unit, self.twin, self.loaded)

    def get_fused_moe_quant_config(self, layer):
        return None

    def apply(self, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input):
        return torch.ops.zor_vllm.moe(x, topk_weights, topk_ids, self.key)

    def compute(self, x, topk_weights, topk_ids):
        x2d = x.reshape(-1, x.shape[-1])
        if isinstance(self.unit, ExpertParallelTrellisMoE):  # vLLM sums the ranks' parts
            y = self.unit.local_experts(x2d, topk_ids, topk_weights)
        else:
            y = fused_moe(self.unit, x2d, topk_ids, topk_weights)
        return y.to(x.dtype).reshape(x.shape)
