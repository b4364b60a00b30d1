"""A float model of a local directory run one decoder block at a time, so
that running it over many sequences takes the memory of one block's
weights, not the model's.

The model is built on the meta device from the directory's config; what
lies outside the decoder blocks (embeddings, final norm, head, rotary
frequencies) is read in whole, each block's weights only while the block
runs, from the directory's memory-mapped safetensors (``hf.SourceWeights``,
so that experts stored one by one are fused as ``from_pretrained`` fuses
them). The sequences go through the model as calibration takes them: the
inputs of the first block are caught once per batch, every block runs over
all batches in turn, and ``logits`` then runs the model's own code after the
blocks (norm and head) on the last block's outputs."""

import torch


def decoder_blocks(model, names):
    """The decoder blocks of a model, in order, as [(name, module)]: the
    children of the first ModuleList that holds a module of ``names`` ([]
    if none does)."""
    for prefix, module in model.named_modules():
        if isinstance(module, torch.nn.ModuleList):
            children = [(f"{prefix}.{i}" if prefix else str(i), block) for i, block in enumerate(module)]
            if any(n == c or n.startswith(c + ".") for n in names for c, _ in children):
                return children
    return []


class _Caught(Exception):
    """Ends a model's forward once the first block's inputs are caught."""


def first_block_inputs(model, block, batches):
    """[(args, kwargs)] of the first block's call for each batch of token ids
    (the model's forward stops there)."""
    caught = []

    def catch(module, args, kwargs):
        caught.append((args, kwargs))
        raise _Caught

    handle = block.register_forward_pre_hook(catch, with_kwargs=True)
    try:
        for ids in batches:
            try:
                run_model(model, ids)
            except _Caught:
                pass
    finally:
        handle.remove()
    return caught


def run_model(model, ids):
    return model(input_ids=ids, use_cache=False)


def hidden(output):
    """A block's output hidden states (blocks return them alone or first of a tuple)."""
    return output[0] if isinstance(output, tuple) else output


def run_block(block, inputs):
    """Replaces each of ``block``'s inputs [(args, kwargs)] by the inputs of
    the block after it, one batch at a time (so that one batch of a block's
    activations is held twice at most); returns whether the block returns a
    tuple."""
    as_tuple = False
    for i, (args, kwargs) in enumerate(inputs):
        output = block(*args, **kwargs)
        as_tuple = isinstance(output, tuple)
        inputs[i] = ((hidden(output),) + tuple(args[1:]), kwargs)
    return as_tuple


def replayed(model, blocks, ids, last_hidden, as_tuple):
    """The model's output for a batch of token ids whose last block gave
    ``last_hidden``: the model's own code around the blocks (embeddings,
    then norm and head) runs, the blocks replayed (the first gives
    ``last_hidden``, the others pass it on)."""
    layers = model.get_submodule(blocks[0][0].rpartition(".")[0])
    originals = list(layers)
    source = [last_hidden]
    for i in range(len(originals)):
        layers[i] = _Replay(source, i == 0, as_tuple)
    try:
        return run_model(model, ids)
    finally:
        for i, block in enumerate(originals):
            layers[i] = block


def materialise(model, weights, names):
    """Puts the directory's tensors ``names`` (of the model's state_dict) in
    place of the model's placeholders, in the model's own element types."""
    own = model.state_dict(keep_vars=True)
    state = {name: weights.tensor(name).to(own[name].dtype) for name in names}
    model.load_state_dict(state, assign=True, strict=False)


def release(module):
    """Replaces every tensor of ``module`` by an empty twin on the meta device."""
    for owner in module.modules():
        for store in (owner._parameters, owner._buffers):
            for key, tensor in store.items():
                if tensor is not None and not tensor.is_meta:
                    meta = tensor.detach().to("meta")
                    store[key] = torch.nn.Parameter(meta, tensor.requires_grad) if key in owner._parameters else meta


class _Replay(torch.nn.Module):
    """Stands in for the decoder blocks while ``logits`` runs the model: the
    first gives the last block's outputs of the batch, the others pass their
    input on."""

    def __init__(self, source, first, as_tuple):
        super().__init__()
        self.source, self.first, self.as_tuple = source, first, as_tuple

    def forward(self, hidden_states, *args, **kwargs):
        out = self.source.pop(0) if self.first else hidden_states
        return (out,) if self.as_tuple else out


class BlockwiseModel:
    """The float causal language model of a local directory, its decoder
    blocks on the meta device until they run. Without ``head`` the output
    embeddings stay placeholders too (for runs that stop at the blocks)."""

    def __init__(self, directory, head=True):
        from transformers import AutoConfig

        from . import hf  # transformers: imported only when a model is read

        self.config = AutoConfig.from_pretrained(directory)
        self.model = hf.empty_model(self.config).eval()
        self.weights = hf.SourceWeights(directory, self.model)
        linear = [name for name, module in self.model.named_modules() if isinstance(module, torch.nn.Linear)]
        self.blocks = decoder_blocks(self.model, linear)
        skipped = tuple(f"{name}." for name, _ in self.blocks)
        if not head:
            skipped += tuple(f"{name}." for name, module in self.model.named_modules()
                             if module is self.model.get_output_embeddings())
        tied = set(getattr(self.model, "all_tied_weights_keys", None) or {})
        outside = [name for name in self.model.state_dict() if not name.startswith(skipped) and name not in tied]
        materialise(self.model, self.weights, outside)
        if head:
            self.model.tie_weights()
        hf.initialize_buffers(self.model)
        self.as_tuple = False

    def block_names(self, name):
        prefix = f"{name}."
        return [n for n in self.model.state_dict() if n.startswith(prefix)]

    def load_block(self, index):
        """Reads block ``index``'s weights in."""
        materialise(self.model, self.weights, self.block_names(self.blocks[index][0]))

    def release_block(self, index):
        """Drops block ``index``'s tensors, the float ones and those of the
        trellis layers put in it alike, for placeholders on the meta device
        (tensor by tensor: a trellis layer refuses to move as a whole)."""
        release(self.blocks[index][1])

    def final_hidden(self, batches, bar=None):
        """The last block's outputs for each batch of token ids, the blocks
        read in one at a time."""
        with torch.no_grad():
            inputs = first_block_inputs(self.model, self.blocks[0][1], batches)
            for index, (_, block) in enumerate(self.blocks):
                self.load_block(index)
                self.as_tuple = run_block(block, inputs)
                self.release_block(index)
                if bar is not None:
                    bar.update()
        return [args[0] for args, _ in inputs]

    def logits(self, ids, last_hidden):
        """The model's logits for a batch of token ids whose last block gave
        ``last_hidden`` (see replayed)."""
        with torch.no_grad():
            return replayed(self.model, self.blocks, ids, last_hidden, self.as_tuple).logits
