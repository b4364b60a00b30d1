"""The layers of :mod:`zor.nn`: a trellis-quantized linear layer, a
trellis-quantized mixture-of-experts block and the routing that feeds it.

Both layers keep every tensor of their fused operation as a registered buffer,
so ``state_dict()`` saves them and ``load_state_dict()`` restores them. They
run on the CPU only: moving one to another device is refused, and a dtype
conversion of the model (``model.half()``, ``model.to(torch.bfloat16)``)
leaves their buffers as they are, since the operators compute in fp32 from
exactly these values. They are inference-only: called with grad mode on and
an input that requires grad, they raise (see the README)."""

import torch

from .guard import require, stream_double
from .operators import (MOE_ACTIVATIONS, MOE_BITS, check_linear, check_moe, moe_bits, packed_bits, packed_shape,
                        require_activation, require_geometry, require_stage_bits)
from .quantize import quantize_trellis

# The layers' activation element types; the operators compute in fp32.
ACTIVATION_DTYPES = (torch.float32, torch.bfloat16, torch.float16)

# The layers' own messages (their operators' are in zor.operators).
# Templates take their values with str.format, in the order they appear.
LAYER_DTYPE = "{} takes fp32, bf16 or fp16 activations, got {}"
LAYER_WIDTH = "{} takes activations (..., {}), got {}"
META_BUFFER = "{} buffer {} is on the meta device: load its weights first"
LOAD_DTYPE = ("dtype mismatch for {key}: copying a buffer of dtype {got} from checkpoint, the dtype in current model "
              "is {want}; {layer} loads its buffers as stored, never converted")
CPU_ONLY = "{} runs on the CPU only; it cannot move to {}"
BIAS = "bias must be a floating-point ({},) tensor, got {}"


def check_linear_shape(in_features, out_features, bits, bits2):
    """What TrellisLinear's constructor takes: the weight's geometry, a first
    stage of 2 to 4 bits and an optional residual stage of 1 to 4."""
    require_geometry(out_features, in_features)
    require_stage_bits(bits, bits2)


def check_moe_shape(hidden_size, intermediate_size, bits13, bits2, activation_type):
    """What TrellisMoE's constructor takes: the two projections' geometry,
    their bit widths and the activation's code."""
    require_activation(activation_type)
    for m, k in ((2 * intermediate_size, hidden_size), (hidden_size, intermediate_size)):
        require_geometry(m, k)
    for R in (bits13, bits2):
        require(2 <= R <= 4, lambda: MOE_BITS.format(stream_double(R)))


def check_activations(layer, x, width):
    """Activations (..., width) in a type the layers take."""
    # Plain tests, which the compilers trace into guards on dtype and width.
    if x.dtype not in ACTIVATION_DTYPES:
        raise RuntimeError(LAYER_DTYPE.format(type(layer).__name__, x.dtype))
    # A reshape alone would fold a wrong width into more rows.
    if x.dim() == 0 or x.shape[-1] != width:
        raise RuntimeError(LAYER_WIDTH.format(type(layer).__name__, width, tuple(x.shape)))


def check_loaded(layer):
    """Refuses to run a layer whose buffers are still placeholders on the meta
    device (built under torch.device("meta") and not yet loaded): they hold
    no values to compute with."""
    for name, buf in layer._buffers.items():  # not named_buffers(): this runs on every call
        if buf is not None and buf.is_meta:
            raise RuntimeError(META_BUFFER.format(type(layer).__name__, name))


def check_loaded_dtypes(layer, state_dict, prefix, error_msgs):
    """Adds to error_msgs (load_state_dict's list) every tensor of the
    checkpoint whose dtype differs from that of the layer's buffer, and
    answers whether there was none. Loading converts by value: packed words
    stored as fp16 bits would decode to other weights, and int64 block
    tables with entries beyond int32 would wrap into valid ones."""
    clean = True
    for name, buf in layer.named_buffers(recurse=False):
        incoming = state_dict.get(prefix + name)
        if isinstance(incoming, torch.Tensor) and incoming.dtype != buf.dtype:
            error_msgs.append(LOAD_DTYPE.format(key=prefix + name, got=incoming.dtype, want=buf.dtype,
                                                layer=type(layer).__name__))
            clean = False
    return clean


def check_stays_on_cpu(layer, moved):
    if moved.device.type != "cpu":
        raise RuntimeError(CPU_ONLY.format(type(layer).__name__, moved.device))


def check_bias(bias, out_features):
    """An optional bias: a real floating-point vector of out_features values."""
    require(bias is None or isinstance(bias, torch.Tensor) and bias.is_floating_point() and not bias.is_complex()
            and bias.numel() == out_features and bias.dim() == 1,
            lambda: BIAS.format(out_features, f"{bias.dtype} {tuple(bias.shape)}" if isinstance(bias, torch.Tensor)
                                else type(bias).__name__))


def topk_routing(router_logits, top_k, renormalize=True):
    """Routing from router logits (..., E): softmax over the experts in fp32,
    the top_k most probable experts and, with renormalize, their
    probabilities scaled to sum to one. Returns (topk_ids, topk_weights),
    int64 and fp32 (..., top_k), the form TrellisMoE.forward takes."""
    probs = torch.softmax(router_logits.float(), dim=-1)
    weights, ids = torch.topk(probs, top_k, dim=-1)
    if renormalize:
        weights = weights / weights.sum(dim=-1, keepdim=True)
    return ids, weights


def _table(meta):
    return meta.to(torch.int32).contiguous()


def _fp32(t, *shape):
    return t.to(torch.float32).reshape(*shape).contiguous()


class _CpuBuffers(torch.nn.Module):
    """A module whose buffers stay on the CPU in the element types they have."""

    def _apply(self, fn, recurse=True):
        # These layers hold buffers only: no parameters, no children.
        for name, buf in self._buffers.items():
            if buf is None:
                continue
            moved = fn(buf)
            check_stays_on_cpu(self, moved)
            if moved.dtype == buf.dtype:
                self._buffers[name] = moved
        return self

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys,
                              unexpected_keys, error_msgs):
        # Loaded as stored or not at all: a tensor of another dtype is
        # reported (load_state_dict raises at its end) and nothing of this
        # layer is written.
        if not check_loaded_dtypes(self, state_dict, prefix, error_msgs):
            return
        # Block tables have as many rows as their layer has Hadamard blocks:
        # a loaded table brings its own.
        for name, buf in self._buffers.items():
            incoming = state_dict.get(prefix + name)
            if name.startswith("blocks_") and incoming is not None and incoming.shape != buf.shape:
                self._buffers[name] = torch.empty(incoming.shape, dtype=buf.dtype, device=buf.device)
        super()._load_from_state_dict(state_dict, prefix, local_metadata, strict, missing_keys,
                                      unexpected_keys, error_msgs)


def fused_linear(layer, x2d, su, blocks_m_meta, m):
    """The fused linear operation, one stage or two, on rows x2d with the
    input side, weights and scales of ``layer`` (a TrellisLinear or a share
    of one holding m of its output rows) and the output side given."""
    n = layer.in_features
    if layer.bits2 is None:
        return torch.ops.zor.fused_linear_trellis_3inst(
            x2d, layer.sv, su, layer.trellis_packed, layer.blocks_n_meta, blocks_m_meta, layer._wscale, n, m, n, m)
    return torch.ops.zor.fused_linear_trellis_3inst_rvq2(
        x2d, layer.sv, su, layer.trellis_packed, layer.trellis_packed2, layer.blocks_n_meta, blocks_m_meta,
        layer._wscale, layer._inv_resid_scale2, n, m, n, m)


def fused_moe(block, x2d, topk_ids, topk_weights):
    """The fused MoE operation on tokens x2d (T, hidden) routed by topk_ids
    and topk_weights (T, top_k), with the experts of ``block`` (a TrellisMoE
    or a share of one holding some of its experts, to which the ids then
    refer); fp32 (T, hidden)."""
    hidden, inter = block.hidden_size, block.intermediate_size
    return torch.ops.zor.fused_moe_trellis_3inst(
        x2d, topk_ids, topk_weights,
        block.w13_trellis_packed, block.w13_SU, block.w13_SV, block.w13_Wscale,
        block.w2_trellis_packed, block.w2_SU, block.w2_SV, block.w2_Wscale,
        hidden, inter, 2 * inter,
        block.blocks_n_w13_meta, block.blocks_m_w13_meta, block.blocks_n_w2_meta, block.blocks_m_w2_meta,
        block.activation_type)


class TrellisLinear(_CpuBuffers):
    """A trellis-quantized linear layer:

        y = su * H_m(wscale * (W1 + inv_resid_scale2 * W2) * H_n(sv * x)) + bias

    W1 (``bits`` per weight) and the optional residual stage W2 (``bits2``)
    are packed trellis tensors [(out/16)*(in/16), 16*R]; H_n and H_m are the
    block-diagonal Hadamard transforms of the block tables ``blocks_n_meta``
    and ``blocks_m_meta``. Activations (..., in_features) in fp32, bf16 or
    fp16 give (..., out_features) in their own dtype; the operator computes
    in fp32, so fp32 input gives the fused operation's result bit for bit.
    The optional bias is an fp32 buffer, added to the fp32 result before it
    takes the input's dtype.

    The constructor makes placeholders to be filled by ``load_state_dict``;
    ``from_packed`` wraps existing tensors."""

    def __init__(self, in_features, out_features, bits, bits2=None, bias=False):
        super().__init__()
        check_linear_shape(in_features, out_features, bits, bits2)
        self.in_features, self.out_features = in_features, out_features
        self.bits, self.bits2 = bits, bits2
        # Element types given, not taken from torch's default: the operators
        # read exactly these.
        self.register_buffer("trellis_packed", torch.zeros(packed_shape(out_features, in_features, bits),
                                                           dtype=torch.int16))
        if bits2 is not None:
            self.register_buffer("trellis_packed2", torch.zeros(packed_shape(out_features, in_features, bits2), dtype=torch.int16))
        self.register_buffer("sv", torch.ones(in_features, dtype=torch.float32))
        self.register_buffer("su", torch.ones(out_features, dtype=torch.float32))
        self.register_buffer("blocks_n_meta", torch.zeros(0, 4, dtype=torch.int32))
        self.register_buffer("blocks_m_meta", torch.zeros(0, 4, dtype=torch.int32))
        # The scales travel as float64 buffers (the operator takes doubles)
        # and reach the operator as Python floats: constants to a compiler.
        self.register_buffer("wscale", torch.tensor(1.0, dtype=torch.float64))
        if bits2 is not None:
            self.register_buffer("inv_resid_scale2", torch.tensor(1.0, dtype=torch.float64))
        self.register_buffer("bias", torch.zeros(out_features, dtype=torch.float32) if bias else None)
        self._read_scales()

    def _read_scales(self):
        # Placeholders on the meta device hold no values (forward refuses to
        # run until they are loaded).
        read = lambda t: None if t.device.type == "meta" else float(t)
        self._wscale = read(self.wscale)
        self._inv_resid_scale2 = read(self.inv_resid_scale2) if self.bits2 is not None else 0.0

    def _load_from_state_dict(self, *args, **kwargs):
        super()._load_from_state_dict(*args, **kwargs)
        self._read_scales()

    def block_table_widths(self):
        return {"blocks_n_meta": self.in_features, "blocks_m_meta": self.out_features}

    def _apply(self, fn, recurse=True):
        # to_empty() gives placeholders on the meta device their memory.
        super()._apply(fn, recurse)
        self._read_scales()
        return self

    @classmethod
    def from_packed(cls, trellis_packed, sv, su, blocks_n_meta, blocks_m_meta, wscale,
                    trellis_packed2=None, inv_resid_scale2=0.0, bias=None):
        """A layer holding the tensors and scales of the fused linear
        operation, under its argument names, and an optional bias; the sizes
        come from sv (input features) and su (output features), the bit
        widths from the packed tensors. A second stage is present when
        trellis_packed2 has elements."""
        in_features, out_features = sv.numel(), su.numel()
        check_linear(sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta,
                            inv_resid_scale2, in_features, out_features, in_features, out_features)
        check_bias(bias, out_features)
        two_stages = trellis_packed2 is not None and trellis_packed2.numel() > 0
        layer = cls(in_features, out_features, packed_bits(trellis_packed.shape),
                    packed_bits(trellis_packed2.shape) if two_stages else None, bias=bias is not None)
        layer.trellis_packed = trellis_packed.contiguous()
        layer.sv = _fp32(sv, in_features)
        layer.su = _fp32(su, out_features)
        layer.blocks_n_meta = _table(blocks_n_meta)
        layer.blocks_m_meta = _table(blocks_m_meta)
        layer.wscale = torch.tensor(float(wscale), dtype=torch.float64)
        if two_stages:
            layer.trellis_packed2 = trellis_packed2.contiguous()
            layer.inv_resid_scale2 = torch.tensor(float(inv_resid_scale2), dtype=torch.float64)
        if bias is not None:
            layer.bias = _fp32(bias.detach(), out_features)
        layer._read_scales()
        return layer

    @classmethod
    def from_linear(cls, linear, bits, *, bits2=None, seed=0, progress=False):
        """The layer of ``zor.quantize_trellis(linear.weight, bits, bits2=bits2,
        seed=seed, progress=progress)``: a float ``torch.nn.Linear`` (or any
        module with a 2-D ``weight``) quantized at ``bits`` per weight, with a
        residual stage of ``bits2``, and its bias (if any) kept in fp32."""
        return cls.from_packed(**quantize_trellis(linear.weight, bits, bits2=bits2, seed=seed, progress=progress),
                               bias=getattr(linear, "bias", None))

    def forward(self, x):
        # One forward for the layer and for a rank's share of it
        # (zor.distributed), which differ in _output alone.
        check_loaded(self)
        if self._wscale is None:  # built on the meta device, its buffers assigned since
            self._read_scales()
        check_activations(self, x, self.in_features)
        x2d = x.reshape(-1, self.in_features)
        m = self.out_features
        if x2d.shape[0] == 0:
            # The operator refuses an empty batch; a layer passes it through.
            return x.new_empty((*x.shape[:-1], m))
        return self._output(x2d).to(x.dtype).reshape(*x.shape[:-1], m)

    def _output(self, x2d):
        """The layer's output for rows x2d (B, in_features), B >= 1, bias
        included."""
        y = fused_linear(self, x2d, self.su, self.blocks_m_meta, self.out_features)
        return y if self.bias is None else y + self.bias

    def extra_repr(self):
        bits = self.bits if self.bits2 is None else (self.bits, self.bits2)
        stages = 1 if self.bits2 is None else 2
        return (f"in_features={self.in_features}, out_features={self.out_features}, bits={bits}, stages={stages}, "
                f"bias={self.bias is not None}")


class TrellisMoE(_CpuBuffers):
    """A routed, gated mixture-of-experts block of trellis-quantized experts.

    Expert e maps a token x to w2_e(g(gate) * up) with (gate, up) = w13_e(x)
    split in halves, g silu (activation_type 0), tanh-approximated gelu (1)
    or squared relu (2), and each projection a trellis-quantized linear map
    (per-expert packed weights, SU vectors and Wscale, an SV vector and block
    tables shared by the experts). ``forward(x, topk_ids, topk_weights)``
    takes hidden states (..., hidden_size) in fp32, bf16 or fp16 and the
    router's choice for each token, ids and weights (..., top_k) (see
    ``topk_routing``), and returns the routing-weighted sum of the chosen
    experts' outputs in the dtype of x; fp32 input gives the fused
    operation's result bit for bit.

    The constructor makes placeholders to be filled by ``load_state_dict``;
    ``from_packed`` wraps existing tensors."""

    def __init__(self, num_experts, hidden_size, intermediate_size, bits13, bits2, activation_type=0):
        super().__init__()
        E, hidden, inter = num_experts, hidden_size, intermediate_size
        check_moe_shape(hidden, inter, bits13, bits2, activation_type)
        self.num_experts, self.hidden_size, self.intermediate_size = E, hidden, inter
        self.bits13, self.bits2, self.activation_type = bits13, bits2, activation_type
        self.register_buffer("w13_trellis_packed", torch.zeros(E, *packed_shape(2 * inter, hidden, bits13),
                                                               dtype=torch.int16))
        self.register_buffer("w13_SU", torch.ones(E, 2 * inter, dtype=torch.float32))
        self.register_buffer("w13_SV", torch.ones(hidden, dtype=torch.float32))
        self.register_buffer("w13_Wscale", torch.ones(E, dtype=torch.float32))
        self.register_buffer("w2_trellis_packed", torch.zeros(E, *packed_shape(hidden, inter, bits2), dtype=torch.int16))
        self.register_buffer("w2_SU", torch.ones(E, hidden, dtype=torch.float32))
        self.register_buffer("w2_SV", torch.ones(inter, dtype=torch.float32))
        self.register_buffer("w2_Wscale", torch.ones(E, dtype=torch.float32))
        for name in ("blocks_n_w13_meta", "blocks_m_w13_meta", "blocks_n_w2_meta", "blocks_m_w2_meta"):
            self.register_buffer(name, torch.zeros(0, 4, dtype=torch.int32))

    @classmethod
    def from_packed(cls, w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed, w2_SU,
                    w2_SV, w2_Wscale, blocks_n_w13_meta, blocks_m_w13_meta, blocks_n_w2_meta,
                    blocks_m_w2_meta, activation_type):
        """A block holding the tensors of the fused MoE operation, under its
        argument names; hidden_size comes from w13_SV, intermediate_size from
        w2_SV, the number of experts and bit widths from the packed tensors."""
        hidden, inter = w13_SV.numel(), w2_SV.numel()
        w13_out = w13_SU.shape[-1] if w13_SU.dim() > 0 else 0
        check_moe(w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed, w2_SU, w2_SV,
                         w2_Wscale, hidden, inter, w13_out, blocks_n_w13_meta, blocks_m_w13_meta,
                         blocks_n_w2_meta, blocks_m_w2_meta, activation_type)
        E = w13_trellis_packed.shape[0]
        block = cls(E, hidden, inter, moe_bits(w13_trellis_packed), moe_bits(w2_trellis_packed),
                    activation_type)
        block.w13_trellis_packed = w13_trellis_packed.contiguous()
        block.w13_SU = _fp32(w13_SU, E, 2 * inter)
        block.w13_SV = _fp32(w13_SV, hidden)
        block.w13_Wscale = _fp32(w13_Wscale, E)
        block.w2_trellis_packed = w2_trellis_packed.contiguous()
        block.w2_SU = _fp32(w2_SU, E, hidden)
        block.w2_SV = _fp32(w2_SV, inter)
        block.w2_Wscale = _fp32(w2_Wscale, E)
        block.blocks_n_w13_meta = _table(blocks_n_w13_meta)
        block.blocks_m_w13_meta = _table(blocks_m_w13_meta)
        block.blocks_n_w2_meta = _table(blocks_n_w2_meta)
        block.blocks_m_w2_meta = _table(blocks_m_w2_meta)
        return block

    def block_table_widths(self):
        hidden, inter = self.hidden_size, self.intermediate_size
        return {"blocks_n_w13_meta": hidden, "blocks_m_w13_meta": 2 * inter, "blocks_n_w2_meta": inter,
                "blocks_m_w2_meta": hidden}

    def forward(self, x, topk_ids, topk_weights):
        # One forward for the block and for a rank's share of it
        # (zor.distributed), which differ in _output alone.
        check_loaded(self)
        check_activations(self, x, self.hidden_size)
        top_k = topk_ids.shape[-1]
        y = self._output(x.reshape(-1, self.hidden_size), topk_ids.reshape(-1, top_k),
                         topk_weights.reshape(-1, top_k))
        return y.to(x.dtype).reshape(*x.shape[:-1], self.hidden_size)

    def _output(self, x2d, topk_ids, topk_weights):
        """The block's fp32 output (T, hidden) for tokens x2d and their
        routing (T, top_k)."""
        return fused_moe(self, x2d, topk_ids, topk_weights)

    def extra_repr(self):
        return (f"num_experts={self.num_experts}, hidden_size={self.hidden_size}, "
                f"intermediate_size={self.intermediate_size}, bits=({self.bits13}, {self.bits2}), "
                f"activation={MOE_ACTIVATIONS[self.activation_type]}")
