"""Calibrated quantization of whole models: the second moment H = E[x x^T]
of the inputs every unit sees on calibration text, for ``quantize_trellis``'s
``hessian``.

The calibration tokens go through the model one decoder block at a time,
and a block's units are quantized from the inputs they see once the blocks
before it are already quantized: the inputs of the first block are caught
once, then for each block the float block runs over them (collecting the
moments), its units are quantized and put in place, and the quantized
block runs over them again, giving the next block's inputs. Only one
block's activations for the calibration set are held at a time. Units
outside the blocks (an output head asked for) come last, from a run of the
whole, by then quantized, model.

Units reading the same input tensor (the query, key and value projections,
or gate and up) share one H. The experts of a MoE block get theirs from the
tokens routed to them: gate and up from the hidden states of those tokens,
down from act(gate) * up of the expert's float weights; an expert routed
fewer than a quarter as many tokens as it has inputs gets its H damped by
its mean diagonal (closer to the plain quantization), and the run says
which.

Everything runs in the model's own dtype on the CPU, the sequences in
batches of CALIBRATION_BATCH, and the moments are summed in float64 by
matrix products (which sum each element in one order whatever the thread
count); the result is always the same for a seed. A moment is
averaged in place, handed over to the quantizer of the last unit reading
it (which makes its weighting in the moment's memory) and dropped once
that unit is quantized.
The model may be read block by block (``zor.blockwise``): then no block's
float weights are in memory before its stage or after it."""

import hashlib
import os
import pickle
import sys

import torch

from .blockwise import decoder_blocks, first_block_inputs, release, replayed, run_block, run_model
from .checkpoint import CheckpointError, refuse
from .guard import require
from .quantize import HandedOver, check_seed, fixed_order_sum

# Sequences run through a block at once.
CALIBRATION_BATCH = 8
# An expert routed fewer tokens than this fraction of its inputs gets a
# damped moment.
EXPERT_MIN_TOKENS_PER_INPUT = 0.25

# Files of token ids (calibration, evaluation: the role comes first), and
# calibration tokens.
NO_TOKEN_FILE = "{} file {} does not exist"
TOKEN_FILE_TENSORS = "{} file {} must hold one tensor of token ids, got {}"
TOKEN_FILE_IDS = "{} file {} must hold integer token ids, got {}"
CALIBRATION_SIZES = "calibration needs at least one sequence of at least one token, got {} sequences of {}"
CALIBRATION_SHORT = ("calibration file {} holds {} tokens, {} sequences of {}: fewer than the {} asked; ask for fewer "
                     "or shorter sequences")


def check_calibration(calibration, model):
    """Token ids for a model's forward: an integer (sequences, length)
    tensor, non-empty, every id below the size of the model's input
    embeddings."""
    if not isinstance(calibration, torch.Tensor):
        raise TypeError(f"calibration must be a torch.Tensor of token ids, got {type(calibration).__name__}")
    require(calibration.dtype in (torch.int64, torch.int32, torch.int16, torch.uint8) and calibration.dim() == 2
            and calibration.numel() > 0 and calibration.device.type == "cpu",
            lambda: f"calibration must be a non-empty CPU integer (sequences, length) tensor of token ids, got "
            f"{calibration.dtype} {calibration.device.type} {tuple(calibration.shape)}")
    embeddings = model.get_input_embeddings() if hasattr(model, "get_input_embeddings") else None
    vocabulary = getattr(embeddings, "num_embeddings", None)
    require(vocabulary is not None, lambda: f"calibration needs a model with input embeddings "
            f"(get_input_embeddings()), not a {type(model).__name__}")
    lo, hi = calibration.min().item(), calibration.max().item()
    require(0 <= lo and hi < vocabulary,
            lambda: f"calibration token ids must lie in [0, {vocabulary}), got [{lo}, {hi}]")


def calibration_record(calibration):
    """What the checkpoint's arguments say of the calibration tokens."""
    digest = hashlib.sha256(calibration.to(torch.int64).contiguous().numpy().tobytes()).hexdigest()
    return {"sequences": int(calibration.shape[0]), "length": int(calibration.shape[1]), "sha256": digest}


def _say(message):
    """A line on stderr, above any progress bar."""
    tqdm = sys.modules.get("tqdm")
    if tqdm is not None:
        tqdm.tqdm.write(message, file=sys.stderr)
    else:
        print(message, file=sys.stderr)


# ------------------------------------------------------------ moments ----

class Moments:
    """Sums of x x^T (float64) and token counts, by key."""

    def __init__(self):
        self.sums, self.counts, self.averaged = {}, {}, set()

    def add(self, key, x):
        x = x.detach().reshape(-1, x.shape[-1]).double()
        if key not in self.sums:
            self.sums[key] = torch.zeros((x.shape[1], x.shape[1]), dtype=torch.float64)
            self.counts[key] = 0
        self.sums[key].addmm_(x.t(), x)
        self.counts[key] += x.shape[0]

    def mean(self, key):
        """The mean of the sums of ``key``, made in place of them (a k x k
        float64 copy fewer while the quantizer works)."""
        if key not in self.averaged:
            self.sums[key].div_(max(self.counts[key], 1))
            self.averaged.add(key)
        return self.sums[key]

    def drop(self, key):
        self.sums.pop(key, None)


class Collector:
    """Forward hooks on a stage's units that sum the moments of their
    inputs: a linear unit's input (one sum for units reading the same
    tensor), an expert set's routed tokens."""

    def __init__(self, model, units):
        self.moments, self.shared, self.handles, self.seen = Moments(), {}, [], {}
        for name, kind in units:
            module = model.get_submodule(name)
            if kind == "linear":
                self.handles.append(module.register_forward_pre_hook(
                    lambda module, args, name=name: self.seen.setdefault(name, args[0])))
            else:
                self.handles.append(module.register_forward_pre_hook(
                    lambda module, args, kwargs, name=name: self._experts(name, module, args, kwargs),
                    with_kwargs=True))

    def _experts(self, name, module, args, kwargs):
        # forward(hidden_states, top_k_index, top_k_weights), by position or name
        hidden = args[0] if args else kwargs["hidden_states"]
        routing = args[1] if len(args) > 1 else kwargs["top_k_index"]
        hidden = hidden.reshape(-1, hidden.shape[-1])
        routing = routing.reshape(hidden.shape[0], -1)
        inter = module.down_proj.shape[2]
        for e in range(module.gate_up_proj.shape[0]):
            x = hidden[(routing == e).any(dim=-1)]
            gate, up = torch.nn.functional.linear(x, module.gate_up_proj[e]).split(inter, dim=-1)
            self.moments.add((name, "w13", e), x)
            self.moments.add((name, "w2", e), module.act_fn(gate) * up)

    def end_batch(self):
        """Sums the inputs the linear units saw in one batch, once per tensor."""
        first = {}
        for name, x in self.seen.items():
            key = first.setdefault(id(x), name)
            self.shared[name] = key
            if key == name:
                self.moments.add(key, x)
        self.seen.clear()

    def remove(self):
        for handle in self.handles:
            handle.remove()

    def release(self, name, kind, module, pending):
        """Drops the moments of a quantized unit that none of the ``pending``
        units [(name, kind)] reads."""
        if kind == "linear":
            key = self.shared.get(name)
            if key is not None and all(self.shared.get(other) != key for other, _ in pending):
                self.moments.drop(key)
        else:
            for part in ("w13", "w2"):
                for e in range(module.gate_up_proj.shape[0]):
                    self.moments.drop((name, part, e))

    def hessian(self, name, kind, module, pending):
        """The hessian argument of quantize_unit for a unit. A moment that
        none of the ``pending`` units [(name, kind)] reads comes handed over:
        the quantizer works in its memory (release drops it afterwards)."""
        if kind == "linear":
            if name not in self.shared:
                _say(f"{name} saw no calibration input: it is quantized without calibration")
                return None
            key = self.shared[name]
            last = all(self.shared.get(other) != key for other, _ in pending)
            return HandedOver(self.moments.mean(key)) if last else self.moments.mean(key)
        hessians = {}
        for part in ("w13", "w2"):
            hessians[part] = []
            for e in range(module.gate_up_proj.shape[0]):
                key = (name, part, e)
                H = self.moments.mean(key)
                tokens, inputs = self.moments.counts[key], H.shape[0]
                if tokens < EXPERT_MIN_TOKENS_PER_INPUT * inputs:
                    H = H + torch.eye(inputs, dtype=torch.float64) * (fixed_order_sum(H.diagonal()) / inputs)
                    _say(f"{name}: expert {e} ({part}) was routed {tokens} calibration tokens, fewer than "
                         f"{EXPERT_MIN_TOKENS_PER_INPUT:g} of its {inputs} inputs: its moment is damped by its "
                         "mean diagonal")
                hessians[part].append(HandedOver(H))  # an expert's moments have one reader each
        return hessians


# ------------------------------------------------------------- stages ----

def _batches(calibration):
    return [calibration[i:i + CALIBRATION_BATCH] for i in range(0, calibration.shape[0], CALIBRATION_BATCH)]


def calibrated_units(model, units, calibration, quantize, bars=(None, None), finished=(), restore=None, source=None):
    """Yields (name, kind, layer) for the units of a plan, block by block,
    each quantized by ``quantize(name, kind, module, hessian, tiles_bar)``
    with the moments of the inputs it sees after the blocks before it are
    quantized, and puts every layer in place in ``model`` (finished units,
    those named in ``finished``, are put in place as ``restore(name)``
    gives them, and not yielded). ``calibration``: int token ids
    (sequences, length); ``bars``: (units bar, tiles bar) or Nones.

    With ``source`` (a zor.blockwise.BlockwiseModel whose model is
    ``model``) each block's float weights are read in just before the block
    runs and dropped once it has given the next block's inputs, so the
    float model is never whole in memory; units outside the blocks then see
    the last block's outputs replayed through the model's code after the
    blocks (the same inputs as a run of the whole model)."""
    blocks = decoder_blocks(model, [name for name, _ in units])
    inside = lambda name, block: name == block or name.startswith(block + ".")
    stages = [[(n, k) for n, k in units if inside(n, block)] for block, _ in blocks]
    rest = [(n, k) for n, k in units if not any(inside(n, block) for block, _ in blocks)]
    stage = lambda units, collector: _quantize_stage(model, units, collector, quantize, finished, restore, bars)
    as_tuple = False
    with torch.no_grad():
        inputs = first_block_inputs(model, blocks[0][1], _batches(calibration)) if blocks else []
        if source is not None and not rest:
            release(model.get_input_embeddings())  # read in only to catch the first block's inputs
        for index, ((_, block), units_of_block) in enumerate(zip(blocks, stages)):
            if source is not None:
                source.load_block(index)
            collector = Collector(model, [u for u in units_of_block if u[0] not in finished])
            try:
                if collector.handles:
                    for args, kwargs in inputs:
                        block(*args, **kwargs)
                        collector.end_batch()
            finally:
                collector.remove()
            yield from stage(units_of_block, collector)
            del collector
            if block is not blocks[-1][1] or source is not None and rest:
                as_tuple = run_block(block, inputs)
            if source is not None:
                source.release_block(index)
        last = [args[0] for args, _ in inputs] if source is not None and blocks else None
        del inputs
        if rest:
            collector = Collector(model, [u for u in rest if u[0] not in finished])
            try:
                if collector.handles:
                    for i, ids in enumerate(_batches(calibration)):
                        if last is None:
                            run_model(model, ids)
                        else:
                            replayed(model, blocks, ids, last[i], as_tuple)
                        collector.end_batch()
            finally:
                collector.remove()
            yield from stage(rest, collector)


def _quantize_stage(model, units, collector, quantize, finished, restore, bars):
    units_bar, tiles = bars
    for name, kind in units:
        module = model.get_submodule(name)
        if name in finished:
            layer = restore(name)
        else:
            if tiles is not None:
                tiles.set_description(name)
            pending = units[units.index((name, kind)) + 1:]
            layer = quantize(name, kind, module, collector.hessian(name, kind, module, pending), tiles)
            collector.release(name, kind, module, pending)
        owner, _, attribute = name.rpartition(".")
        setattr(model.get_submodule(owner), attribute, layer)
        if name not in finished:
            yield name, kind, layer
        if units_bar is not None:
            units_bar.update()


# -------------------------------------------------------------- files ----

NOT_READ = "{} file {} cannot be read as {}: {}"
NOT_TEXT = "{} file {} is not UTF-8 text (byte {} is not): give a text file, or token ids in a .safetensors or .pt file"
PICKLE = ("{} file {} holds objects beyond tensors, which zor does not unpickle: save the token ids as one tensor "
          "(torch.save(ids, path) or safetensors)")
NO_TOKENIZER = ("{} file {} is text, which needs the tokenizer of {}, and that does not load ({}): give token ids "
                "(.safetensors, .pt) instead")
TOO_LONG = ("calibration sequences of {} tokens are longer than the model's {} positions (max_position_embeddings): "
            "calibrate on sequences of at most {} tokens")


def check_positions(calibration, config):
    """Refuses calibration sequences longer than the positions a model's
    config says it has: its positions beyond were never trained (or do not
    exist, for learned position embeddings)."""
    positions = getattr(config, "max_position_embeddings", None)
    length = int(calibration.shape[1])
    refuse(not isinstance(positions, int) or length <= positions, TOO_LONG, length, positions, positions)


def _first_line(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def _tensor_file(path, role):
    """The one tensor of a tensor file (.safetensors, or .pt, never unpickled
    beyond tensors)."""
    if path.endswith(".safetensors"):
        from safetensors import SafetensorError
        from safetensors.torch import load_file

        try:
            tensors = list(load_file(path).values())
        except SafetensorError as error:
            raise CheckpointError(NOT_READ.format(role, path, "safetensors", error)) from None
        refuse(len(tensors) == 1, TOKEN_FILE_TENSORS, role, path, len(tensors))
        return tensors[0]
    try:
        ids = torch.load(path, weights_only=True)
    except pickle.UnpicklingError as error:
        # weights_only refuses any object it would have to construct by
        # running code: that, or no pickle at all.
        if "Weights only load failed" in str(error):
            raise CheckpointError(PICKLE.format(role, path)) from None
        raise CheckpointError(NOT_READ.format(role, path, "a torch file", _first_line(error))) from None
    except (RuntimeError, EOFError, ValueError) as error:
        raise CheckpointError(NOT_READ.format(role, path, "a torch file", _first_line(error))) from None
    refuse(isinstance(ids, torch.Tensor), TOKEN_FILE_TENSORS, role, path, type(ids).__name__)
    return ids


def token_ids(path, tokenizer_directory, role="calibration"):
    """The token ids of a file, as one int64 stream: a text file (UTF-8),
    tokenized with the tokenizer of ``tokenizer_directory``, or a tensor
    file of token ids (``.safetensors`` holding one tensor, or ``.pt``).
    ``role`` names the file in refusals."""
    refuse(os.path.isfile(path), NO_TOKEN_FILE, role, path)
    if path.endswith((".safetensors", ".pt", ".pth")):
        ids = _tensor_file(path, role)
    else:
        from transformers import AutoTokenizer

        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except UnicodeDecodeError as error:
            raise CheckpointError(NOT_TEXT.format(role, path, error.start)) from None
        try:
            tokenizer = AutoTokenizer.from_pretrained(tokenizer_directory)
        except (OSError, ValueError, TypeError) as error:
            raise CheckpointError(NO_TOKENIZER.format(role, path, tokenizer_directory,
                                                             _first_line(error))) from None
        ids = torch.tensor(tokenizer(text, add_special_tokens=False)["input_ids"], dtype=torch.int64)
    refuse(not ids.is_floating_point() and not ids.is_complex() and ids.dtype != torch.bool,
                  TOKEN_FILE_IDS, role, path, ids.dtype)
    return ids.reshape(-1).to(torch.int64)


def calibration_tokens(path, tokenizer_directory, sequences, length, seed=0):
    """Token ids (sequences, length) from a calibration file (see
    ``token_ids``): its tokens are cut into windows of ``length``, of which
    ``sequences`` are drawn from ``seed``."""
    refuse(os.path.isfile(path), NO_TOKEN_FILE, "calibration", path)
    refuse(sequences >= 1 and length >= 1, CALIBRATION_SIZES, sequences, length)
    seed = check_seed(seed)
    stream = token_ids(path, tokenizer_directory)
    windows = stream.numel() // length
    refuse(windows >= sequences, CALIBRATION_SHORT, path, stream.numel(), windows, length, sequences)
    chosen = torch.randperm(windows, generator=torch.Generator().manual_seed(seed))[:sequences].sort().values
    return stream[:windows * length].view(windows, length)[chosen]
