"""The argument checks of the operators, the layers and the quantizer, and the
text of every refusal they make (a checkpoint's loading has its own in
:mod:`zor.checkpoint`, sharding its own in :mod:`zor.distributed`).

The operators' checks mirror the C++ ones, in the same order and with the
same messages: the operators' fake implementations run them while
torch.compile and torch.export trace, and the layer constructors run them so
that a layer refuses at construction what its operator would refuse at its
first call. Sizes may be symbolic while tracing (batch rows and token counts;
every size, under opcheck), so a message that quotes sizes is built only once
its check has failed.

``kernel_supported(m, k)`` answers whether the kernels take an m x k weight
without raising; ``MOE_ACTIVATIONS`` names the gated activations of the
mixture-of-experts block by their codes."""

import contextlib
import operator

import torch

# The mixture-of-experts block's gated activations, by the code its operator
# takes as activation_type.
MOE_ACTIVATIONS = {0: "silu", 1: "gelu-tanh", 2: "relu^2"}

# The layers' activation element types; the operators compute in fp32.
ACTIVATION_DTYPES = (torch.float32, torch.bfloat16, torch.float16)


def _choices(table):
    named = [f"{code} ({name})" for code, name in table.items()]
    return ", ".join(named[:-1]) + " or " + named[-1]


# Messages that more than one check gives. Templates take their values with
# str.format, in the order they appear.
GEOMETRY = "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got ({}, {})"
BITS = "trellis CPU kernel supports R (bits/weight) {}-4, got {}"
MOE_BITS = "trellis CPU MoE supports R (bits/weight) 2-4, got {}"
ACTIVATION = (f"activation must be {_choices(MOE_ACTIVATIONS)}; "
              "the *_no_mul variants have no gated fused path")
BLOCK_TABLE = "{} must be CPU int32 (nblocks, 4) {{offset, bs, log_bs, pad}}"
KERNEL_BATCH = "fused CPU GEMM handles B <= 8 (got {}); larger batches take the dense-transient path"
PLAIN = "{} must be a plain CPU tensor"
REAL = "{} must be a real tensor, not complex"


class Undefined:
    """What None in place of a tensor is to the C++ operators (an undefined
    tensor): no dimensions, no elements, no element type, and no device,
    which ATen refuses to give."""

    shape = torch.Size(())
    dtype = None

    def dim(self):
        return 0

    def numel(self):
        return 0

    @property
    def device(self):
        raise RuntimeError("tensor does not have a device")


UNDEFINED = Undefined()


def require(cond, message):
    """Raises RuntimeError(message) unless cond. cond may be symbolic (the
    tracer then records it as an assumption checked at run time); message is
    a string, or a function giving one, built only on failure, for texts
    that quote sizes."""
    torch._check(cond, message if callable(message) else lambda: message)


def sizes(t):
    """A tensor's sizes as the operators' messages print them."""
    return [int(d) for d in t.shape]


def stream_double(v):
    """A double as the operators' messages print it (six significant digits)."""
    return f"{v:g}"


def is_cpu(t):
    return t.device.type == "cpu"


def require_plain(t, name):
    """A strided CPU tensor. Another device's tensor among the arguments
    sends the whole call to the fake implementations (a meta one, say), so
    they check every tensor argument, as the operators do."""
    require(is_cpu(t) and t.layout == torch.strided, PLAIN.format(name))


def require_real(t, name):
    require(not t.is_complex(), REAL.format(name))


def kernel_supported(m, k):
    return m > 0 and k > 0 and m % 32 == 0 and k % 64 == 0


def require_geometry(m, k):
    require(kernel_supported(m, k), lambda: GEOMETRY.format(int(m), int(k)))


def require_bits(R, lowest):
    """A bit width of lowest to 4: 2 for a first stage, 1 where a residual
    stage or a bare trellis code may take one bit."""
    require(lowest <= R <= 4, lambda: BITS.format(lowest, int(R)))


def require_stage_bits(bits, bits2):
    """A first stage of 2 to 4 bits and an optional residual stage of 1 to 4."""
    require_bits(bits, 2)
    if bits2 is not None:
        require_bits(bits2, 1)


def require_activation(activation_type):
    require(activation_type in MOE_ACTIVATIONS, ACTIVATION)


# ------------------------------------------------------------- operators ----

def check_packed(packed):
    require(is_cpu(packed), "trellis_packed must be a CPU tensor")
    require(packed.dtype == torch.int16, "trellis_packed must be int16")


def bits_from_packed(packed, allow_r1):
    require(packed.dim() == 2, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]")
    R = packed.shape[1] // 16
    require_bits(R, 1 if allow_r1 else 2)
    require(packed.shape[1] == 16 * R, "trellis_packed columns must be a multiple of 16")
    return R


def check_packed_geometry(packed, m, k, allow_r1):
    """Bit width, geometry and tile count of a packed tensor; returns R."""
    R = bits_from_packed(packed, allow_r1)
    require_geometry(m, k)
    require(packed.shape[0] == (m // 16) * (k // 16), lambda: f"trellis_packed rows {int(packed.shape[0])} != (m/16)*(k/16)")
    return R


def check_block_table(meta, name):
    require(
        is_cpu(meta) and meta.dtype == torch.int32 and meta.dim() == 2 and meta.shape[1] == 4,
        BLOCK_TABLE.format(name),
    )


def check_fp32_x(x):
    require(is_cpu(x) and x.dtype == torch.float32, "x must be a CPU fp32 tensor")


def check_matvec(x, trellis_packed, m, k, accum):
    check_fp32_x(x)
    require(x.numel() == k, lambda: f"x must have k elements, got {int(x.numel())}")
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m, k, allow_r1=accum)


def check_matmul(x, trellis_packed, m, k, accum):
    """The checks of the small-batch product; returns its number of rows."""
    check_fp32_x(x)
    require(x.dim() == 2 and x.shape[1] == k, "x must be (B, k)")
    B = x.shape[0]
    require(B >= 1, lambda: KERNEL_BATCH.format(int(B)))
    require(B <= 8, lambda: KERNEL_BATCH.format(int(B)))
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m, k, allow_r1=accum)
    return B


def check_out(out, numel, shape_text):
    require(
        out.is_contiguous() and out.numel() == numel and out.dtype == torch.float32 and is_cpu(out),
        lambda: f"out must be a contiguous CPU {shape_text} fp32 tensor",
    )


def check_fht_rows(x):
    check_fp32_x(x)
    require(x.dim() == 2, "x must be (rows, n)")


def check_linear_x(x):
    require(is_cpu(x) and x.dim() == 2, "x must be a CPU (B, in) tensor")


def check_linear(sv, su, trellis_packed, trellis_packed2, blocks_n_meta, blocks_m_meta,
                 inv_resid_scale2, in_features, out_features, n_pad, m_pad):
    """The fused linear layer's checks of everything but the activations."""
    require(
        n_pad == in_features and m_pad == out_features,
        lambda: f"trellis layers are unpadded; got n_pad {n_pad} != in {in_features} or m_pad {m_pad} != out {out_features}",
    )
    require(sv.numel() == n_pad and su.numel() == m_pad, "sv/su size mismatch")
    has_s2 = trellis_packed2 is not None and trellis_packed2.numel() > 0
    require(
        not (inv_resid_scale2 == 0.0) if has_s2 else inv_resid_scale2 == 0.0,
        lambda: f"trellis RVQ stage 2 is half-configured: packed2 is {'present' if has_s2 else 'absent'} "
        f"but inv_resid_scale2 = {stream_double(inv_resid_scale2)}. "
        "Refusing rather than silently decoding stage 1 only.",
    )
    require_plain(sv, "sv")
    require_plain(su, "su")
    if has_s2:
        require_plain(trellis_packed2, "trellis_packed2")
    require_real(sv, "sv")
    require_real(su, "su")
    check_block_table(blocks_n_meta, "blocks_n_meta")
    check_block_table(blocks_m_meta, "blocks_m_meta")
    check_packed(trellis_packed)
    check_packed_geometry(trellis_packed, m_pad, n_pad, allow_r1=False)
    if has_s2:
        check_packed(trellis_packed2)
        check_packed_geometry(trellis_packed2, m_pad, n_pad, allow_r1=True)


def check_linear_rows(x, n_pad):
    """The activations' checks the fused linear layer makes after the others."""
    # The layer scales x by sv with broadcasting: width n_pad, or 1.
    require(x.shape[1] == n_pad or x.shape[1] == 1,
            lambda: f"x of width {int(x.shape[1])} does not broadcast against sv of {n_pad} elements")
    # An empty batch reaches the small-batch kernel, which refuses it.
    require(x.shape[0] != 0, KERNEL_BATCH.format(0))


def moe_bits(packed):
    """The bit width of packed experts (E, tiles, 16*R)."""
    require(packed.dim() == 3, "packed MoE weights must be (E, tiles, 16*R)")
    R = packed.shape[2] // 16
    require(2 <= R <= 4 and packed.shape[2] == 16 * R,
            lambda: MOE_BITS.format(stream_double(int(packed.shape[2]) / 16)))
    return R


def leading_size(t):
    return t.shape[0] if t.dim() > 0 else -1


def check_moe_tokens(x, topk_ids, topk_weights, hidden_size):
    """The fused MoE block's checks of the tokens and routing, made first."""
    require(is_cpu(x), "x must be a CPU tensor")
    require(x.dim() == 2 and x.shape[1] == hidden_size, "x must be (tokens, hidden)")
    require(topk_ids.dim() == 2 and topk_weights.shape == topk_ids.shape,
            "topk_ids and topk_weights must both be (tokens, top_k)")
    require(topk_ids.shape[0] == x.shape[0], "routing rows must match tokens")


def check_moe(w13_trellis_packed, w13_SU, w13_SV, w13_Wscale, w2_trellis_packed, w2_SU, w2_SV,
              w2_Wscale, hidden_size, intermediate_size, w13_out_features, blocks_n_w13_meta,
              blocks_m_w13_meta, blocks_n_w2_meta, blocks_m_w2_meta, activation_type, tokens=None):
    """The fused MoE block's checks after those of check_moe_tokens; tokens
    is (x, topk_ids, topk_weights) for a call, None for the experts alone."""
    hidden, inter, w13_out = hidden_size, intermediate_size, w13_out_features
    require(w13_out % 2 == 0 and w13_out // 2 == inter,
            lambda: f"this entry is gated-only: w13_out must be 2*intermediate, got {w13_out} vs {inter}")
    require_activation(activation_type)
    E = leading_size(w13_trellis_packed)
    require(
        leading_size(w2_trellis_packed) == E and leading_size(w13_SU) == E and leading_size(w2_SU) == E
        and w13_Wscale.numel() == E and w2_Wscale.numel() == E,
        "per-expert tensors disagree on the number of experts",
    )
    require(w13_SV.numel() == hidden and w2_SV.numel() == inter,
            "SV is shared across experts and sized by the shard's INPUT dim")
    moe_bits(w13_trellis_packed)
    moe_bits(w2_trellis_packed)
    # (tensor, name, converted to fp32)
    operands = [(w13_trellis_packed, "w13_trellis_packed", False), (w13_SU, "w13_SU", True),
                (w13_SV, "w13_SV", True), (w13_Wscale, "w13_Wscale", True),
                (w2_trellis_packed, "w2_trellis_packed", False), (w2_SU, "w2_SU", True),
                (w2_SV, "w2_SV", True), (w2_Wscale, "w2_Wscale", True)]
    if tokens is not None:
        x, topk_ids, topk_weights = tokens
        operands = [(x, "x", True), (topk_ids, "topk_ids", False), (topk_weights, "topk_weights", True),
                    *operands]
    for t, name, _ in operands:
        require_plain(t, name)
    if tokens is not None:
        ids = tokens[1].dtype
        require(not (ids.is_floating_point or ids.is_complex or ids == torch.bool),
                "topk_ids must be an integer tensor")
    require(w13_trellis_packed.dtype == torch.int16, "w13_trellis_packed must be int16")
    require(w2_trellis_packed.dtype == torch.int16, "w2_trellis_packed must be int16")
    for t, name, to_fp32 in operands:
        if to_fp32:
            require_real(t, name)
    for packed, m, k, name, geometry in (
        (w13_trellis_packed, w13_out, hidden, "w13_trellis_packed", "(w13_out/16)*(hidden/16)"),
        (w2_trellis_packed, hidden, inter, "w2_trellis_packed", "(hidden/16)*(inter/16)"),
    ):
        tiles = (m // 16) * (k // 16)
        require(packed.shape[1] == tiles,
                lambda: f"{name} must be (E, {geometry}, 16*R) = ({int(packed.shape[0])}, {tiles}, {int(packed.shape[2])}), "
                f"got {sizes(packed)}")
    for su, width, name, width_name in ((w13_SU, w13_out, "w13_SU", "w13_out"), (w2_SU, hidden, "w2_SU", "hidden")):
        require(su.dim() == 2 and su.shape[1] == width,
                lambda: f"{name} must be (E, {width_name}) = ({int(E)}, {width}), got {sizes(su)}")
    for meta, name in ((blocks_n_w13_meta, "blocks_n_w13_meta"), (blocks_m_w13_meta, "blocks_m_w13_meta"),
                       (blocks_n_w2_meta, "blocks_n_w2_meta"), (blocks_m_w2_meta, "blocks_m_w2_meta")):
        check_block_table(meta, name)


def check_weight_matrix(t, dtype, message, R):
    """A CPU (m, k) matrix of dtype whose geometry the kernels take, and a
    bit width of 1 to 4 (the checks of packing and of the search); returns
    (m, k)."""
    require(is_cpu(t) and t.dtype == dtype and t.dim() == 2, message)
    require_bits(R, 1)
    m, k = t.shape
    require_geometry(m, k)
    return m, k


def check_states(states, R):
    return check_weight_matrix(states, torch.int32, "states must be a CPU int32 (m, k) tensor", R)


def check_target(target, R):
    return check_weight_matrix(target, torch.float32, "target must be a CPU fp32 (m, k) tensor", R)


# ---------------------------------------------------------------- layers ----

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
        raise RuntimeError(f"{type(layer).__name__} takes fp32, bf16 or fp16 activations, got {x.dtype}")
    # A reshape alone would fold a wrong width into more rows.
    if x.dim() == 0 or x.shape[-1] != width:
        raise RuntimeError(f"{type(layer).__name__} takes activations (..., {width}), got {tuple(x.shape)}")


def check_loaded(layer):
    """Refuses to run a layer whose buffers are still placeholders on the meta
    device (built under torch.device("meta") and not yet loaded): they hold
    no values to compute with."""
    for name, buf in layer._buffers.items():  # not named_buffers(): this runs on every call
        if buf is not None and buf.is_meta:
            raise RuntimeError(f"{type(layer).__name__} buffer {name} is on the meta device: load its weights first")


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
            error_msgs.append(
                f"dtype mismatch for {prefix}{name}: copying a buffer of dtype {incoming.dtype} from checkpoint, "
                f"the dtype in current model is {buf.dtype}; {type(layer).__name__} loads its buffers as "
                "stored, never converted")
            clean = False
    return clean


def check_stays_on_cpu(layer, moved):
    if moved.device.type != "cpu":
        raise RuntimeError(f"{type(layer).__name__} runs on the CPU only; it cannot move to {moved.device}")


def check_bias(bias, out_features):
    """An optional bias: a real floating-point vector of out_features values."""
    require(bias is None or isinstance(bias, torch.Tensor) and bias.is_floating_point() and not bias.is_complex()
            and bias.numel() == out_features and bias.dim() == 1,
            lambda: f"bias must be a floating-point ({out_features},) tensor, got "
            f"{bias.dtype if isinstance(bias, torch.Tensor) else type(bias).__name__} "
            f"{tuple(bias.shape) if isinstance(bias, torch.Tensor) else ''}".rstrip())


# ------------------------------------------------------------- quantizer ----

# The seeds torch.Generator.manual_seed takes (negative ones count from 2**64).
SEED_RANGE = (-2**63, 2**64 - 1)


def bit_widths(bits, bits2):
    """The quantizer's bit widths as ints (TypeError for what is no integer)."""
    return operator.index(bits), None if bits2 is None else operator.index(bits2)


def check_seed(seed):
    """An integer seed in the generator's range; returns it as an int."""
    seed = operator.index(seed)
    require(SEED_RANGE[0] <= seed <= SEED_RANGE[1],
            lambda: f"seed must be an integer in [-2**63, 2**64 - 1], got {seed}")
    return seed


@contextlib.contextmanager
def naming_layer(name):
    """Runs the block with every refusal it raises prefixed by the layer's
    name, so that a refusal in a whole model says which layer it concerns."""
    try:
        yield
    except (RuntimeError, TypeError, ValueError) as e:
        raise type(e)(f"layer {name}: {e}") from e


# How far a hessian's mirrored entries may differ, relative to its largest
# diagonal entry: float64 sums of x x^T taken by a blocked product are
# symmetric only to rounding.
HESSIAN_SYMMETRY = 1e-6
HESSIAN_NOT_PSD = "hessian is not positive semi-definite: even damped it has no Cholesky factor"


def check_hessian(hessian, k):
    """A hessian for a weight of k columns: a finite, symmetric float (k, k)
    tensor with a non-negative diagonal (its values read once)."""
    if not isinstance(hessian, torch.Tensor):
        raise TypeError(f"hessian must be a torch.Tensor, got {type(hessian).__name__}")
    require(hessian.is_floating_point() and hessian.device.type == "cpu" and tuple(hessian.shape) == (k, k),
            lambda: f"hessian must be a floating-point CPU ({k}, {k}) tensor for a weight of {k} columns, "
            f"got {hessian.dtype} {hessian.device.type} {tuple(hessian.shape)}")
    H = hessian.detach().double()
    require(bool(torch.isfinite(H).all()), "hessian must be finite, but it holds NaN or infinity")
    diagonal = H.diagonal()
    lowest = int(diagonal.argmin())
    require(diagonal[lowest].item() >= 0,
            lambda: f"hessian must have a non-negative diagonal, but entry ({lowest}, {lowest}) is "
            f"{diagonal[lowest].item():g}")
    gap = (H - H.t()).abs()
    worst = int(gap.argmax())
    i, j = divmod(worst, k)
    require(gap[i, j].item() <= HESSIAN_SYMMETRY * diagonal.max().item(),
            lambda: f"hessian must be symmetric, but entries ({i}, {j}) and ({j}, {i}) are "
            f"{H[i, j].item():g} and {H[j, i].item():g}")


def check_weight(weight, bits, bits2):
    """Refuses a weight the quantizer cannot take by its type, shape and bit
    widths (reading none of its values); returns (m, k)."""
    if not isinstance(weight, torch.Tensor):
        raise TypeError(f"weight must be a torch.Tensor, got {type(weight).__name__}")
    require(weight.is_floating_point(), lambda: f"weight must be a floating-point tensor, got {weight.dtype}")
    require(weight.device.type != "meta", "weight is on the meta device: load its values first")
    require(weight.dim() == 2, lambda: f"weight must be 2-D (out_features, in_features), got {tuple(weight.shape)}")
    m, k = weight.shape
    require_geometry(m, k)
    require_stage_bits(bits, bits2)
    return m, k


def check_finite_weight(weight):
    require(bool(torch.isfinite(weight).all()), "weight must be finite, but it holds NaN or infinity")


def check_weight_scale(rms, lowest, highest):
    """The layer holds the weight's scale in fp32 (wscale, and with it the
    second stage's): a weight whose root mean square lies outside [lowest,
    highest] would leave it outside fp32's normal numbers."""
    require(rms == 0 or lowest <= rms <= highest,
            lambda: f"weight has a root mean square of {rms:g}, outside [{lowest:g}, {highest:g}]: "
            "the layer's fp32 scale cannot hold it")


# ------------------------------------------------------------- checkpoints ----
# What the checkpoint format's checks (zor.checkpoint) and the quantizer of
# model directories refuse with.

class CheckpointError(RuntimeError):
    """A checkpoint, or a directory being written, that does not fit what
    its config or the run describes."""


def refuse(cond, message, *values):
    """Raises CheckpointError(message.format(*values)) unless cond."""
    if not cond:
        raise CheckpointError(message.format(*values))


# The quantizer of model directories.
SOURCE_QUANTIZED = "{} holds a quantized model already; quantize a float one"
SOURCE_MISSING = "{} has no tensor {}, which the model needs"
NOT_EMPTY = "{} is not empty and holds no checkpoint of this run: quantize into an empty or new directory"
OTHER_RUN = ("{} holds a checkpoint of another run ({}): rerun with that run's arguments to finish it, "
             "or quantize into a new directory")
SOURCE_NOT_A_DIRECTORY = "{} is not a directory: quantize reads a local model directory (safetensors)"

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
