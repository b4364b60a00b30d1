"""Trellis models sharded over the processes of a ``torch.distributed``
group (gloo on the CPU), so that a model larger than one machine's memory
runs on several.

- A ``TrellisLinear`` becomes a ``RowParallelTrellisLinear``: each rank holds
  a contiguous range of the weight's 32-row blocks (a slice of the packed
  tensor: block b is the packed rows [b * in/8, (b + 1) * in/8)) and
  computes its rows of wscale * W * H_n(sv * x); the slices are gathered,
  and every rank applies the output-side transform, su and the bias. Each
  output row is computed by the same kernel as in the whole layer, so the
  result is the whole layer's, bit for bit.
- A ``TrellisMoE`` becomes an ``ExpertParallelTrellisMoE``: each rank holds a
  contiguous range of the experts. Every rank gets the same routing (the
  router is replicated), runs the tokens routed to its own experts (ids of
  other ranks' experts fall outside its range and contribute nothing) and
  the partial outputs are summed over the ranks. Each routed token's
  weighted expert output is the whole block's; only the order in which a
  token's top_k terms are added changes.
- Everything else (attention, norms, embeddings, routers, the head) stays
  replicated.

``shard_model(model)`` shards a model in memory; ``from_pretrained(directory)``
loads a checkpoint directory sharded, each rank reading from the
memory-mapped files only its own slices of the sharded tensors and the
replicated rest, after every rank has checked its checkpoint and the ranks
have agreed that they hold the same one.

Every exchange between the ranks (the layers' all-gathers and
all-reduces, the agreement at load) waits at most ``timeout`` (5 minutes by
default) for the other ranks: a rank that stopped, died or fell that far
behind makes the others fail with a message instead of blocking them."""

import datetime
import os
import time

import torch
import torch.distributed as dist

from . import checkpoint
from .checkpoint import CheckpointError, refuse
from .layers import TrellisLinear, TrellisMoE, _CpuBuffers, fused_linear, fused_moe
from .quantize import split

BLOCK_ROWS = 32
# How long an exchange waits for the other ranks unless told otherwise: long
# enough for the slowest rank's load of a large checkpoint, bounded.
DEFAULT_TIMEOUT = datetime.timedelta(minutes=5)

FEWER_BLOCKS = ("layer {}: its {} output rows make {} blocks of 32 rows, fewer than the {} ranks to shard them over: "
                "every rank needs at least one block")
FEWER_EXPERTS = "layer {}: its {} experts are fewer than the {} ranks to shard them over: every rank needs at least one"
OTHER_SHARDING = ("layer {} was sharded for rank {} of {} ranks, but this process is rank {} of {}: "
                  "load it with the group it was sharded for")
NO_GROUP = ("torch.distributed is not initialized: call torch.distributed.init_process_group (gloo on the CPU; "
            "torchrun sets its environment) before sharding a model")
NOT_SHARDABLE = "{} is itself a trellis layer: shard_model shards the layers inside a model (shard it with {}.from_layer)"
NO_TRELLIS_LAYERS = "the model has no trellis layers to shard: quantize it first (zor.nn.quantize_model)"
BAD_TIMEOUT = "timeout must be a positive number of seconds or a datetime.timedelta, got {!r}"
NO_ANSWER = ("rank {}: {} failed after {:.0f} s, waiting at most {:g} s for the other ranks ({}): a rank has stopped, "
             "died or fell further behind than the timeout allows (zor.distributed's timeout=, "
             "python -m zor generate --sharded --timeout)")
OTHERS_REFUSED = "rank {}: rank {} refused the checkpoint {} (its own message says why): no rank loads it"
OTHER_CHECKPOINTS = ("rank {}: the checkpoint {} differs from another rank's ({}): every rank must load the same "
                     "checkpoint")


def timeout_of(timeout):
    """A timeout (seconds, or a timedelta) as a positive timedelta."""
    if isinstance(timeout, (int, float)) and not isinstance(timeout, bool):
        timeout = datetime.timedelta(seconds=timeout) if timeout == timeout and timeout < 1e9 else None
    refuse(isinstance(timeout, datetime.timedelta) and timeout.total_seconds() > 0, BAD_TIMEOUT, timeout)
    return timeout


def exchanged(start, timeout, group, what):
    """Waits for the collective ``start(async_op=True)`` starts, at most
    ``timeout``; a failure (the other ranks silent, or gone) becomes a
    RuntimeError saying what waited and for how long."""
    began = time.monotonic()
    try:
        start(async_op=True).wait(timeout)
    except RuntimeError as error:
        raise RuntimeError(NO_ANSWER.format(dist.get_rank(group), what, time.monotonic() - began,
                                            timeout.total_seconds(), str(error).splitlines()[0])) from None


def _group_of(group):
    """(group, this process's rank in it, its size). The layers keep the
    group as given: None, the world, is looked up at each call, so that
    destroying the default group leaves no process group alive in a model."""
    refuse(dist.is_available() and dist.is_initialized(), NO_GROUP)
    return group, dist.get_rank(group), dist.get_world_size(group)


class _Sharded(_CpuBuffers):
    """A trellis layer's share on one rank. Its state_dict holds its own
    slices under the whole layer's names, and (as extra state) the rank and
    world size it was sharded for: loading a state of another sharding is
    refused."""

    def _set_sharding(self, name, rank, world, group, timeout):
        self.name, self.rank, self.world_size, self.group = name, rank, world, group
        self.timeout = timeout_of(timeout)

    def get_extra_state(self):
        return {"rank": self.rank, "world_size": self.world_size}

    def set_extra_state(self, state):
        refuse(state == self.get_extra_state(), OTHER_SHARDING, self.name, state.get("rank"),
               state.get("world_size"), self.rank, self.world_size)

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                              error_msgs):
        # The sharding first: a share of another one is reported (load_state_dict
        # raises at its end) and nothing of this layer is written.
        try:
            self.set_extra_state(state_dict.get(prefix + "_extra_state", self.get_extra_state()))
        except CheckpointError as error:
            error_msgs.append(str(error))
            return
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                                      error_msgs)

    def sharded_rows(self):
        """{buffer name: (begin, end)} of the buffers that hold a range of the
        whole layer's tensor along its first dimension; the others are whole."""
        raise NotImplementedError


class RowParallelTrellisLinear(_Sharded):
    """The 32-row blocks [begin, end) of a TrellisLinear's weight on one rank
    of a process group; called on every rank with the same input, it gives
    every rank the whole layer's output."""

    @classmethod
    def from_layer(cls, layer, group=None, name="layer", timeout=DEFAULT_TIMEOUT):
        """The share of this rank of ``group`` (the world by default) of a
        TrellisLinear; its tensors are views of the layer's (no copy), which
        may be placeholders on the meta device. Its all-gather waits at most
        ``timeout`` for the other ranks."""
        group, rank, world = _group_of(group)
        return cls(layer, name, rank, world, group, timeout)

    def __init__(self, layer, name, rank, world, group, timeout=DEFAULT_TIMEOUT):
        super().__init__()
        self._set_sharding(name, rank, world, group, timeout)
        n, m = layer.in_features, layer.out_features
        blocks = m // BLOCK_ROWS
        refuse(blocks >= world, FEWER_BLOCKS, name, m, blocks, world)
        self.in_features, self.out_features, self.bits, self.bits2 = n, m, layer.bits, layer.bits2
        # Output rows of every rank: the gathered slices are cut to these.
        self.row_ranges = [(BLOCK_ROWS * b0, BLOCK_ROWS * b1) for b0, b1 in split(blocks, world)]
        self.rows = self.row_ranges[rank]
        self._packed_rows = tuple(r * n // (16 * 16) for r in self.rows)  # a block is in/8 packed rows
        for buffer, value in layer._buffers.items():
            if buffer.startswith("trellis_packed") and value is not None:
                value = value[self._packed_rows[0]:self._packed_rows[1]]
            self.register_buffer(buffer, value)
        local = self.rows[1] - self.rows[0]
        # The fused layer on this rank's rows alone: no output-side transform
        # and su of ones, which leave wscale * W * H_n(sv * x) as it is.
        self.register_buffer("_ones", torch.ones(local, dtype=torch.float32, device="cpu"), persistent=False)
        self.register_buffer("_no_blocks", torch.zeros(0, 4, dtype=torch.int32, device="cpu"), persistent=False)
        self._read_scales()

    # The layer's own forward, its rows gathered from every rank's.
    forward = TrellisLinear.forward
    _read_scales = TrellisLinear._read_scales
    block_table_widths = TrellisLinear.block_table_widths

    def _load_from_state_dict(self, *args, **kwargs):
        super()._load_from_state_dict(*args, **kwargs)
        self._read_scales()

    def sharded_rows(self):
        return {name: self._packed_rows for name in self._buffers if name.startswith("trellis_packed")}

    def _gather(self, y):
        """The whole (B, out_features) output from every rank's columns."""
        widest = max(b - a for a, b in self.row_ranges)
        if y.shape[1] < widest:
            y = torch.nn.functional.pad(y, (0, widest - y.shape[1]))
        parts = [torch.empty_like(y) for _ in self.row_ranges]
        exchanged(lambda **wait: dist.all_gather(parts, y, group=self.group, **wait), self.timeout, self.group,
                  f"the all-gather of layer {self.name}")
        return torch.cat([part[:, :b - a] for part, (a, b) in zip(parts, self.row_ranges)], dim=1)

    def _output(self, x2d):
        # Every rank has the same input, so an empty batch, which the shared
        # forward answers without calling this, gathers on none.
        return self.output_side(self._gather(self.local_rows(x2d)))

    def local_rows(self, x2d):
        """This rank's rows of wscale * W * H_n(sv * x) for rows x2d, fp32."""
        return fused_linear(self, x2d, self._ones, self._no_blocks, self.rows[1] - self.rows[0])

    def output_side(self, rows):
        """The layer's fp32 output from every rank's rows, gathered in order
        (B, out_features): the output-side transform, su and the bias, as the
        fused layer applies them."""
        y = torch.ops.zor.blockdiag_fht(rows, self.blocks_m_meta).mul_(self.su)
        return y if self.bias is None else y + self.bias

    def extra_repr(self):
        bits = self.bits if self.bits2 is None else (self.bits, self.bits2)
        return (f"in_features={self.in_features}, out_features={self.out_features}, bits={bits}, "
                f"rows={self.rows[0]}:{self.rows[1]}, rank={self.rank} of {self.world_size}")


class ExpertParallelTrellisMoE(_Sharded):
    """The experts [begin, end) of a TrellisMoE on one rank of a process
    group; called on every rank with the same tokens and routing, it gives
    every rank the whole block's output (up to the order in which each
    token's weighted expert outputs are added)."""

    # Buffers with one entry per expert along their first dimension.
    PER_EXPERT = ("w13_trellis_packed", "w13_SU", "w13_Wscale", "w2_trellis_packed", "w2_SU", "w2_Wscale")

    @classmethod
    def from_layer(cls, layer, group=None, name="layer", timeout=DEFAULT_TIMEOUT):
        """The share of this rank of ``group`` (the world by default) of a
        TrellisMoE; its tensors are views of the layer's (no copy). Its
        all-reduce waits at most ``timeout`` for the other ranks."""
        group, rank, world = _group_of(group)
        return cls(layer, name, rank, world, group, timeout)

    def __init__(self, layer, name, rank, world, group, timeout=DEFAULT_TIMEOUT):
        super().__init__()
        self._set_sharding(name, rank, world, group, timeout)
        E = layer.num_experts
        refuse(E >= world, FEWER_EXPERTS, name, E, world)
        self.num_experts, self.hidden_size, self.intermediate_size = E, layer.hidden_size, layer.intermediate_size
        self.bits13, self.bits2, self.activation_type = layer.bits13, layer.bits2, layer.activation_type
        self.experts = split(E, world)[rank]
        for buffer, value in layer._buffers.items():
            if buffer in self.PER_EXPERT:
                value = value[self.experts[0]:self.experts[1]]
            self.register_buffer(buffer, value)

    # The block's own forward, its output summed over every rank's experts.
    forward = TrellisMoE.forward
    block_table_widths = TrellisMoE.block_table_widths

    def sharded_rows(self):
        return {name: self.experts for name in self.PER_EXPERT}

    def _output(self, x2d, topk_ids, topk_weights):
        y = self.local_experts(x2d, topk_ids, topk_weights)
        exchanged(lambda **wait: dist.all_reduce(y, group=self.group, **wait), self.timeout, self.group,
                  f"the all-reduce of layer {self.name}")
        return y

    def local_experts(self, x2d, topk_ids, topk_weights):
        """This rank's part of the block's fp32 output: the routed tokens'
        weighted outputs of its own experts (zero rows for the others)."""
        # This rank's experts are 0 .. end - begin - 1; every other id falls
        # outside that range, which the operator skips.
        return fused_moe(self, x2d, topk_ids.to(torch.int64) - self.experts[0], topk_weights)

    def extra_repr(self):
        return (f"num_experts={self.num_experts}, experts={self.experts[0]}:{self.experts[1]}, "
                f"hidden_size={self.hidden_size}, intermediate_size={self.intermediate_size}, "
                f"bits=({self.bits13}, {self.bits2}), rank={self.rank} of {self.world_size}")


SHARDED = {TrellisLinear: RowParallelTrellisLinear, TrellisMoE: ExpertParallelTrellisMoE}


def _shards(model, rank, world, group, timeout):
    """{name: this rank's share} of every trellis layer of ``model``, made
    (views, nothing copied) before the model changes: a layer that does not
    fit the group is refused first. Layers sharded already are refused
    unless for this very rank and world size."""
    refuse(type(model) not in SHARDED, NOT_SHARDABLE, type(model).__name__, SHARDED.get(type(model), _Sharded).__name__)
    shards = {}
    for name, module in model.named_modules():
        if isinstance(module, _Sharded):
            module.set_extra_state({"rank": rank, "world_size": world})
        elif type(module) in SHARDED:
            shards[name] = SHARDED[type(module)](module, name, rank, world, group, timeout)
    refuse(shards or any(isinstance(m, _Sharded) for m in model.modules()), NO_TRELLIS_LAYERS)
    return shards


def shard_model(model, group=None, timeout=DEFAULT_TIMEOUT):
    """Shards, in place, every TrellisLinear (row-parallel) and TrellisMoE
    (expert-parallel) of ``model`` over the ranks of ``group`` (the world by
    default), and returns the model. Call it on every rank of the group,
    each with the same model; then call the model on every rank with the
    same inputs. A layer with fewer 32-row blocks (or experts) than the
    group has ranks is refused, naming it, before anything changes. Each
    exchange of the layers waits at most ``timeout`` (seconds, or a
    timedelta) for the other ranks."""
    group, rank, world = _group_of(group)
    _install(model, _shards(model, rank, world, group, timeout))
    return model


def _install(model, shards):
    for name, shard in shards.items():
        owner, _, attribute = name.rpartition(".")
        setattr(model.get_submodule(owner), attribute, shard)
    return shards


# ------------------------------------------------------------- loading ----

def _agree(prepared, error, group, timeout, directory):
    """Every rank's verdict on its checkpoint (a fingerprint, or a refusal)
    all-gathered: a rank that refused raises its own error, and every rank
    raises if any other refused or holds another checkpoint."""
    rank, world = dist.get_rank(group), dist.get_world_size(group)
    mine = torch.zeros(33, dtype=torch.uint8)
    if error is None:
        mine[0] = 1
        mine[1:] = torch.frombuffer(bytearray(prepared), dtype=torch.uint8)
    verdicts = [torch.empty_like(mine) for _ in range(world)]
    exchanged(lambda **wait: dist.all_gather(verdicts, mine, group=group, **wait), timeout, group,
              f"the check that every rank holds the checkpoint {directory}")
    if error is not None:
        raise error
    refused = [r for r, verdict in enumerate(verdicts) if verdict[0] == 0]
    refuse(not refused, OTHERS_REFUSED, rank, ", ".join(map(str, refused)), directory)
    fingerprints = {}
    for r, verdict in enumerate(verdicts):
        fingerprints.setdefault(bytes(verdict[1:].tolist()).hex()[:16], []).append(r)
    refuse(len(fingerprints) == 1, OTHER_CHECKPOINTS, rank, directory, "; ".join(
        f"rank{'s' * (len(ranks) > 1)} {', '.join(map(str, ranks))}: fingerprint {fp}"
        for fp, ranks in fingerprints.items()))


def from_pretrained(directory, group=None, timeout=DEFAULT_TIMEOUT):
    """Loads the trellis-quantized checkpoint ``directory`` (as written by
    ``save_pretrained`` or ``python -m zor quantize``) sharded over ``group``
    (the world by default): every rank of the group calls it, and each
    reads only its own slices of the trellis layers plus the replicated
    rest, from the memory-mapped files. Each rank first checks its
    checkpoint against the model before anything is read, as
    ``from_pretrained`` of transformers does (its files, tensors and
    digests); then the ranks exchange their verdicts and fingerprints of
    what they hold (waiting at most ``timeout`` for each other), so that a
    rank that refused, or holds another checkpoint, makes every rank refuse.
    Returns the model in eval mode; its layers' exchanges wait at most
    ``timeout`` too."""
    from transformers import AutoConfig, GenerationConfig

    from . import hf

    group, rank, world = _group_of(group)
    timeout = timeout_of(timeout)
    prepared = error = None
    try:
        config_file = checkpoint.read_config(directory)
        record = hf.quantization_config(checkpoint.quantization_record(config_file, directory))
        config = AutoConfig.from_pretrained(directory)
        model = hf.empty_model(config)
        found = checkpoint.open_checkpoint(directory)
        hf.install_placeholders(model, record, found)
        placeholders = _shards(model, rank, world, group, timeout)  # empty twins, to check the loaded shares against
        shards = _install(model, _shards(model, rank, world, group, timeout))
        prepared = checkpoint.fingerprint(config_file, found, checkpoint.check_digests(found, record.format_version))
    except Exception as refusal:  # told to the other ranks first, which would otherwise wait for this one
        error = refusal
    _agree(prepared, error, group, timeout, directory)

    try:
        tied = set(getattr(model, "all_tied_weights_keys", None) or {})
        wanted = {name: None for name in model.state_dict() if name not in tied and not name.endswith("._extra_state")}
        for name, shard in shards.items():
            wanted.update({f"{name}.{buffer}": rows for buffer, rows in shard.sharded_rows().items()})
        state = checkpoint.read_tensors(found, wanted)
        state.update({f"{name}._extra_state": shard.get_extra_state() for name, shard in shards.items()})
        model.load_state_dict(state, assign=True, strict=False)
        hf.initialize_buffers(model)
        model.tie_weights()
        for name, placeholder in placeholders.items():
            checkpoint.check_loaded_values(model.get_submodule(name), name + ".", placeholder)
    except Exception as refusal:  # the values of one rank's share: the others must not wait for it
        error = refusal
    _agree(prepared, error, group, timeout, directory)
    if os.path.exists(os.path.join(directory, "generation_config.json")):
        model.generation_config = GenerationConfig.from_pretrained(directory)
    checkpoint.keep_own_names(model)
    return model.eval()
