"""What the tests share: every expected message (each written once), the
"refused and nothing touched" assertion, forcing a tier, the builders of
packed weights, products, layers and experts, and running the child-process
scripts of scripts/."""

import contextlib
import os
import re
import subprocess
import sys
import time

import numpy as np
import pytest
import torch
from hypothesis import HealthCheck, settings
from torch.utils._pytree import tree_map

from reference import block_table, reference_weights
from zor import TIERS
from zor import _C_cpu as C

HERE = os.path.dirname(os.path.abspath(__file__))
VECTOR_TIERS = TIERS[1:]

# ------------------------------------------------------------- messages ----
# Templates take their values with str.format, in the order they appear.

# products and decompression
BATCH = "fused CPU GEMM handles B <= 8 (got {}); larger batches take the dense-transient path"
ACCUM = "accumulate mode needs the caller's `out` (stage 1 is the initializer)"
GEOMETRY = "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got ({}, {})"
BITS = "trellis CPU kernel supports R (bits/weight) {}-4, got {}"
COLUMNS = "trellis_packed columns must be a multiple of 16"
PACKED_2D = "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]"
PACKED_CPU = "trellis_packed must be a CPU tensor"
PACKED_INT16 = "trellis_packed must be int16"
TILES = "trellis_packed rows {} != (m/16)*(k/16)"
X_FP32 = "x must be a CPU fp32 tensor"
X_K = "x must have k elements, got {}"
X_BK = "x must be (B, k)"
OUT_M = "out must be a contiguous CPU (m,) fp32 tensor"
OUT_BM = "out must be a contiguous CPU (B, m) fp32 tensor"
OUT_GRAD = "out requires grad, but functions with out= arguments don't support automatic differentiation"
OUT_SHARES = "out must not share memory with {}"
# control functions
UNKNOWN_TIER = "unknown zor CPU isa tier: {} (want " + "|".join(TIERS) + "|auto)"
UNAVAILABLE_TIER = "zor CPU isa tier unavailable: {}"
UNKNOWN_VARIANT = "unknown decode variant: {} (want auto|arith|lut)"
# Hadamard transform and block tables
X_ROWS = "x must be (rows, n)"
TABLE = "{} must be CPU int32 (nblocks, 4) {{offset, bs, log_bs, pad}}"
BLOCK_FIT = ("{name} block {b} {{offset {offset}, bs {bs}}} does not fit rows of {n} elements: "
             "a block needs offset >= 0, bs a power of two and offset + bs <= {n}")
# fused layer
X_LAYER = "x must be a CPU (B, in) tensor"
UNPADDED = "trellis layers are unpadded; got n_pad {} != in {} or m_pad {} != out {}"
SV_SU = "sv/su size mismatch"
STAGE2 = ("trellis RVQ stage 2 is half-configured: packed2 is {} but inv_resid_scale2 = {}. "
          "Refusing rather than silently decoding stage 1 only.")
# mixture of experts
X_MOE_CPU = "x must be a CPU tensor"
X_MOE = "x must be (tokens, hidden)"
ROUTING = "topk_ids and topk_weights must both be (tokens, top_k)"
ROUTING_ROWS = "routing rows must match tokens"
GATED = "this entry is gated-only: w13_out must be 2*intermediate, got {} vs {}"
ACTIVATION = ("activation must be 0 (silu), 1 (gelu-tanh) or 2 (relu^2); "
              "the *_no_mul variants have no gated fused path")
EXPERTS = "per-expert tensors disagree on the number of experts"
SV_SHARED = "SV is shared across experts and sized by the shard's INPUT dim"
MOE_3D = "packed MoE weights must be (E, tiles, 16*R)"
MOE_BITS = "trellis CPU MoE supports R (bits/weight) 2-4, got {}"
EXPERT_TILES = "{} must be (E, {}, 16*R) = ({}, {}, {}), got [{}, {}, {}]"
EXPERT_VECTOR = "{} must be (E, {}) = ({}, {}), got {}"
IDS_INTEGER = "topk_ids must be an integer tensor"
INT16 = "{} must be int16"
# packing, the search and the quantizer
STATES = "states must be a CPU int32 (m, k) tensor"
STATES_RANGE = "trellis states are 16-bit: they must lie in [0, 65535], got [{}, {}]"
BROKEN = ("trellis states cannot come from one circular stream per 16 x 16 tile: weight ({}, {}) has state {}, "
          "but the stream its tile's states write at {} bits per weight gives it state {}")
TARGET = "target must be a CPU fp32 (m, k) tensor"
TARGET_FINITE = "target must be finite, but it holds NaN or infinity"
WEIGHT_FINITE = "weight must be finite, but it holds NaN or infinity"
WEIGHT_FLOAT = "weight must be a floating-point tensor, got {}"
WEIGHT_2D = "weight must be 2-D (out_features, in_features), got {}"
WEIGHT_META = "weight is on the meta device: load its values first"
WEIGHT_SCALE = "weight has a root mean square of {}, outside [{}, {}]: the layer's fp32 scale cannot hold it"
SEED = "seed must be an integer in [-2**63, 2**64 - 1], got {}"
HESSIAN_SHAPE = "hessian must be a floating-point CPU ({0}, {0}) tensor for a weight of {0} columns, got {1}"
HESSIAN_FINITE = "hessian must be finite, but it holds NaN or infinity"
HESSIAN_DIAGONAL = "hessian must have a non-negative diagonal, but entry ({0}, {0}) is {1}"
HESSIAN_SYMMETRIC = "hessian must be symmetric, but entries ({0}, {1}) and ({1}, {0}) are {2} and {3}"
HESSIAN_NOT_PSD = "hessian is not positive semi-definite: even damped it has no Cholesky factor"
IN_LAYER = "layer {}: {}"
# what quantize_model leaves dense, and why
DENSE_SHAPE = "its {} x {} weight does not fit the kernels (rows % 32 == 0, columns % 64 == 0)"
DENSE_SUBCLASS = "it is a {}, a subclass of Linear whose weight its forward or owner may read"
DENSE_SHARED = "it is also used as {}, and a layer used in several places stays dense"
DENSE_MODEL = "it is the model itself, which cannot be replaced in place (TrellisLinear.from_linear converts it)"
OUTPUT_EMBEDDINGS = "the output embeddings stay dense unless the filter asks for them"
DENSE_TIED = "its weight is tied to {}"
DENSE_EXPERTS = "its experts ({}) are laid out in a way zor does not know"
# layers
BIAS = "bias must be a floating-point ({},) tensor, got {}"
CPU_ONLY = "{} runs on the CPU only; it cannot move to {}"
LAYER_DTYPE = "{} takes fp32, bf16 or fp16 activations, got {}"
LAYER_WIDTH = "{} takes activations (..., {}), got {}"
META_BUFFER = "{} buffer {} is on the meta device: load its weights first"
LOAD_DTYPE = ("Error(s) in loading state_dict for {layer}:\n\tdtype mismatch for {key}: copying a buffer of dtype "
              "{got} from checkpoint, the dtype in current model is {want}; {layer} loads its buffers as stored, "
              "never converted")
# checkpoints of quantized models, and the quantizer of model directories
CKPT_MISSING = "checkpoint has no tensor {}, which its {} needs"
CKPT_UNEXPECTED = "checkpoint tensor {} is not part of its {}"
CKPT_NOT_IN_CHECKPOINT = "checkpoint has no tensor {}, which the model needs"
CKPT_NOT_IN_MODEL = "checkpoint tensor {} is not part of the model"
CKPT_MISFIT = "checkpoint tensor {} is {} {}, but its {} needs {} {}"
CKPT_BITS = "checkpoint tensor {} holds {} bits per weight, but its {} is recorded at {}"
CKPT_CUT = "checkpoint file {} is cut short: tensor {} ends at byte {} of {}"
CKPT_TABLE = "checkpoint tensor {} is not the block table the quantizer writes for {} elements (zor.hadamard_blocks({}))"
CKPT_NOT_FINITE = "checkpoint tensor {} holds NaN or infinity"
CKPT_SIGNS = "checkpoint tensor {} is a sign vector, but its entry {} is {}: the quantizer writes +1 and -1 only"
CKPT_SCALE = ("checkpoint tensor {} holds the scale {:g}: the quantizer writes 0 (an all-zero weight) or a positive "
              "normal fp32 number")
CKPT_RESIDUAL = ("checkpoint tensor {} holds {:g}: the second stage's scale is positive and, times wscale {:g}, at most "
                 "the largest fp32 number")
CKPT_DENSE = "checkpoint tensor {} has shape {}, but the model needs {}"
CKPT_UNLISTED = ("checkpoint tensor {} marks {} as a quantized module, but quantization_config does not list it: "
                 "restore the checkpoint's config.json")
CKPT_TWICE = "checkpoint tensor {} is in two files, {} and {}"
CKPT_NOT_WHERE_LISTED = "checkpoint tensor {} is in {}, but the index lists it in {}"
CKPT_BAD_FILE_NAME = "checkpoint index {} names the file {!r}: a checkpoint's files are names of files in its directory"
CKPT_OUTSIDE = "{} lies outside the checkpoint directory {} (its real path is {}): a checkpoint reads only its own files"
CKPT_NOT_REGULAR = "{} is not a regular file: a checkpoint reads regular files only"
CKPT_NO_DIGESTS = ("checkpoint {} records no digests of its tensors, which its format version {} has: it was changed "
                   "after it was written (set ZOR_VERIFY_DIGESTS=0 to load it unchecked)")
CKPT_WRONG_DIGEST = ("checkpoint tensor {} in {} does not match its recorded digest: the file was changed or damaged "
                     "after it was written")
CKPT_MIXED_DIGESTS = "checkpoint files {} and {} record different digests: they come from different saves"
NOT_A_CHECKPOINT = "{} holds no trellis-quantized checkpoint (its config.json has no quantization_config of zor)"
# what a plain transformers load of a trellis checkpoint raises
FLOAT_LOAD = "You set `ignore_mismatched_sizes` to `False`, thus raising an error"
CKPT_NEWER = "checkpoint format version {} is newer than the version this zor reads ({}): load it with a newer zor"
CKPT_KIND = "quantization_config lists {} as a {!r}, a kind of module zor does not know"
FEWER_BLOCKS = ("layer {}: its {} output rows make {} blocks of 32 rows, fewer than the {} ranks to shard them over: "
                "every rank needs at least one block")
OTHER_RUN = ("{} holds a checkpoint of another run ({}): rerun with that run's arguments to finish it, "
             "or quantize into a new directory")
NOT_EMPTY = "{} is not empty and holds no checkpoint of this run: quantize into an empty or new directory"
# any operation
DENSE_TYPE = "unknown ZOR_TRELLIS_CPU_DENSE_DTYPE: {} (want fp32|bf16)"
WORKING_MEMORY = r"{call} needs (\d+) bytes of working memory, more than the \d+ bytes available"
PLAIN = "{} must be a plain CPU tensor"
REAL = "{} must be a real tensor, not complex"


def _inference_write_refusal():
    """PyTorch's own refusal of an in-place write to an inference tensor
    outside inference mode."""
    with torch.inference_mode():
        t = torch.zeros(1)
    with pytest.raises(RuntimeError) as info:
        t.add_(1)
    return str(info.value)


INFERENCE_WRITE = _inference_write_refusal()

# ---------------------------------------------- refused, nothing touched ----


class Wrapped(torch.Tensor):
    """A Python tensor subclass around a CPU tensor: every operation on it
    goes through the interpreter."""

    @staticmethod
    def __new__(cls, inner):
        return torch.Tensor._make_wrapper_subclass(cls, inner.shape, dtype=inner.dtype, device=inner.device)

    def __init__(self, inner):
        self.inner = inner

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        unwrap = lambda a: a.inner if isinstance(a, Wrapped) else a
        return func(*tree_map(unwrap, args), **tree_map(unwrap, kwargs or {}))


def _storage_bytes(t):
    """Every byte of the storage behind t (not only the elements it views)."""
    return torch.empty(0, dtype=torch.uint8).set_(t.untyped_storage()).clone()


def snapshot(values):
    """(tensor, bytes) for every CPU tensor among values, looking into
    lists, tuples, dicts, Wrapped and sparse tensors."""
    found = []

    def visit(v):
        if isinstance(v, Wrapped):
            visit(v.inner)
        elif isinstance(v, torch.Tensor) and v.layout == torch.sparse_coo:
            visit((v._indices(), v._values()))
        elif isinstance(v, torch.Tensor):
            if v.device.type == "cpu":
                found.append((v, _storage_bytes(v)))
        elif isinstance(v, dict):
            for item in v.values():
                visit(item)
        elif isinstance(v, (list, tuple)):
            for item in v:
                visit(item)

    visit(values)
    return found


def assert_untouched(snap, but=None):
    """Every tensor of a snapshot holds the bytes it held (but may name one
    tensor that was meant to be written)."""
    for t, before in snap:
        if t is not but:
            assert torch.equal(_storage_bytes(t), before), f"a caller tensor {tuple(t.shape)} was written"


def assert_refused(fn, args=(), kwargs=None, message=None, error=RuntimeError):
    """fn(*args, **kwargs) raises error (with exactly message, when given)
    before it touches anything: every caller tensor's bytes and the active
    tier are as they were."""
    kwargs = kwargs or {}
    snap = snapshot((args, kwargs))
    tier = C.zor_cpu_active_isa()
    with pytest.raises(error) as info:
        fn(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert_untouched(snap)
    assert C.zor_cpu_active_isa() == tier


def assert_beyond_memory(fn, args, call, at_least):
    """fn(*args) is refused by the working-memory guard, naming call (its
    description) and at least at_least bytes, with nothing touched."""
    snap = snapshot(args)
    with pytest.raises(RuntimeError) as info:
        fn(*args)
    needed = re.fullmatch(WORKING_MEMORY.format(call=re.escape(call)), str(info.value))
    assert needed and int(needed.group(1)) >= at_least, str(info.value)
    assert_untouched(snap)


# ---------------------------------------------------------------- tiers ----

def available_tiers():
    return [t for t in TIERS if C.zor_cpu_isa_available(t)]


def tier_params(tiers=TIERS):
    """One pytest param per tier; tiers this processor cannot run are skipped
    with the reason shown, never reported as passed."""
    return [
        pytest.param(t, id=t, marks=pytest.mark.skipif(
            not C.zor_cpu_isa_available(t), reason=f"tier {t} is not available on this processor"))
        for t in tiers
    ]


@contextlib.contextmanager
def forced_tier(tier, variant="auto"):
    """Makes tier and decode variant active for the block, then restores the
    tier that was active and the default decode variant."""
    previous = C.zor_cpu_active_isa()
    C.zor_cpu_set_isa(tier)
    try:
        C.zor_cpu_set_decode_variant(variant)
        yield tier
    finally:
        C.zor_cpu_set_isa(previous)
        C.zor_cpu_set_decode_variant("auto")


@contextlib.contextmanager
def torch_threads(n):
    """Runs the block with n threads for the tensor library's parallel work."""
    previous = torch.get_num_threads()
    torch.set_num_threads(n)
    try:
        yield n
    finally:
        torch.set_num_threads(previous)


# ----------------------------------------------------- tensors and bits ----

def as_tensor(a):
    return torch.from_numpy(np.ascontiguousarray(a))


def bits(t):
    """Bit patterns of an fp32 or fp16 tensor, for exact comparisons."""
    a = t.detach().numpy()
    return a.view(np.uint32 if a.dtype == np.float32 else np.uint16)


def assert_rows_within(y, expected, bound):
    """Each row of y within its bound (2-norm) of the float64 reference."""
    y = y.numpy() if isinstance(y, torch.Tensor) else y
    assert np.all(np.linalg.norm(y - expected, axis=1) <= bound)


def property_settings(examples):
    """Property tests: reproducible (derandomized, no example database), no
    deadline (the machine is shared), a bounded number of examples."""
    return settings(derandomize=True, database=None, deadline=None, max_examples=examples,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


# -------------------------------------------------------------- builders ----

def random_packed(rng, m, k, R):
    """Packed int16 words [(m/16)*(k/16), 16*R] of an m x k matrix at R bits."""
    return rng.integers(-32768, 32768, size=((m // 16) * (k // 16), 16 * R), dtype=np.int16)


def product_problem(rng, m, k, R, B=1):
    """Packed weights, B activation rows and the reference weights. The rows
    span a wide dynamic range so that any change of summation order shows
    in the bits."""
    packed = random_packed(rng, m, k, R)
    x = (rng.standard_normal((B, k)) * np.exp2(rng.integers(-8, 9, (B, k)))).astype(np.float32)
    return packed, x, reference_weights(packed, m, k, R)


def product(x, packed, m, k, wscale=1.0, R=2):
    """The matrix-vector product for a 1-D x, else the matrix product. 1-bit
    weights are accepted only in accumulate mode (a second stage): they are
    accumulated into zeros."""
    x, packed = as_tensor(x), as_tensor(packed)
    fn = C.zor_decode_matvec_trellis_3inst_cpu if x.dim() == 1 else C.zor_decode_matmul_trellis_3inst_cpu
    if R == 1:
        return fn(x, packed, m, k, wscale, torch.zeros(*x.shape[:-1], m), True)
    return fn(x, packed, m, k, wscale)


LAYER_M, LAYER_N = 96, 256
LAYER_BLOCKS_N = [(0, 128), (128, 64), (192, 32)]  # the last 32 inputs are not rotated
LAYER_BLOCKS_M = [(0, 64), (64, 32)]


def make_layer(rng, R1, R2=None, inv=0.0, m=LAYER_M, n=LAYER_N, blocks_n=LAYER_BLOCKS_N,
               blocks_m=LAYER_BLOCKS_M, wscale=0.37):
    """A quantized layer (numpy arrays), one stage or with a second of R2 bits."""
    sign = lambda size: np.where(rng.random(size) < 0.5, -1.0, 1.0)
    layer = dict(m=m, n=n, R1=R1, R2=R2, inv=inv, wscale=wscale, blocks_n=blocks_n, blocks_m=blocks_m,
                 packed=random_packed(rng, m, n, R1))
    if R2:
        layer["packed2"] = random_packed(rng, m, n, R2)
    layer["sv"] = (rng.uniform(0.5, 1.5, n) * sign(n)).astype(np.float32)
    layer["su"] = (rng.uniform(0.5, 1.5, m) * sign(m)).astype(np.float32)
    return layer


def wide_layer(seed, B):
    """A layer with two stages whose panel products take several row slabs
    and column slices (320 x 4160), and B rows for it."""
    rng = np.random.default_rng(seed)
    layer = make_layer(rng, 2, 1, inv=-0.375, m=320, n=4160, blocks_n=[(0, 4096), (4096, 64)],
                       blocks_m=[(0, 256), (256, 64)])
    return layer, rng.standard_normal((B, 4160)).astype(np.float32)


def layer_call(layer, x, **override):
    """(function, keyword arguments) of the layer's call on rows x; override
    replaces any entry of the layer or any argument (in_features,
    out_features) before the call is built. Arrays become tensors."""
    a = {**layer, **override}
    t = lambda v: v if isinstance(v, torch.Tensor) else as_tensor(v)
    kwargs = dict(
        x=t(x), sv=t(a["sv"]), su=t(a["su"]), trellis_packed=t(a["packed"]),
        blocks_n_meta=t(block_table(a["blocks_n"])), blocks_m_meta=t(block_table(a["blocks_m"])),
        wscale=a["wscale"], in_features=a.get("in_features", a["n"]),
        out_features=a.get("out_features", a["m"]), n_pad=a["n"], m_pad=a["m"],
    )
    if a["R2"] is None:
        return C.zor_fused_linear_trellis_3inst_cpu, kwargs
    kwargs.update(trellis_packed2=t(a["packed2"]), inv_resid_scale2=a["inv"])
    return C.zor_fused_linear_trellis_3inst_rvq2_cpu, kwargs


def run_layer(layer, x, **override):
    fn, kwargs = layer_call(layer, x, **override)
    return fn(**kwargs)


HIDDEN, INTER = 128, 64
EXPERT_BLOCKS = dict(
    n_w13=[(0, 64), (64, 32)],          # hidden inputs 96..127 are not rotated
    m_w13=[(0, 128)],
    n_w2=[(0, 32), (32, 16), (48, 16)],
    m_w2=[(32, 64), (0, 32)],
)
MOE_ARGUMENTS = [
    "x", "topk_ids", "topk_weights", "w13_trellis_packed", "w13_SU", "w13_SV", "w13_Wscale",
    "w2_trellis_packed", "w2_SU", "w2_SV", "w2_Wscale", "hidden_size", "intermediate_size",
    "w13_out_features", "blocks_n_w13_meta", "blocks_m_w13_meta", "blocks_n_w2_meta",
    "blocks_m_w2_meta", "activation_type",
]


def make_experts(rng, E, R13=2, R2=3, hidden=HIDDEN, inter=INTER, blocks=EXPERT_BLOCKS):
    """E gated experts (numpy arrays): w13 is 2*inter x hidden, w2 hidden x inter."""
    signs = lambda *shape: np.where(rng.random(shape) < 0.5, -1.0, 1.0)
    return dict(
        E=E, hidden=hidden, inter=inter, R13=R13, R2=R2, blocks=blocks,
        w13=np.stack([random_packed(rng, 2 * inter, hidden, R13) for _ in range(E)]),
        w2=np.stack([random_packed(rng, hidden, inter, R2) for _ in range(E)]),
        w13_SU=(rng.uniform(0.5, 1.5, (E, 2 * inter)) * signs(E, 2 * inter)).astype(np.float32),
        w13_SV=(rng.uniform(0.5, 1.5, hidden) * signs(hidden)).astype(np.float32),
        w13_Wscale=rng.uniform(0.02, 0.05, E).astype(np.float32),
        w2_SU=(rng.uniform(0.5, 1.5, (E, hidden)) * signs(E, hidden)).astype(np.float32),
        w2_SV=(rng.uniform(0.5, 1.5, inter) * signs(inter)).astype(np.float32),
        w2_Wscale=rng.uniform(0.05, 0.1, E).astype(np.float32),
    )


def moe_args(ex, x, ids, wts, activation, /, **override):
    """The 19 arguments by name, from an expert set; override replaces any.
    Arrays become tensors."""
    blocks = ex["blocks"]
    a = dict(
        x=x, topk_ids=ids, topk_weights=wts,
        w13_trellis_packed=ex["w13"], w13_SU=ex["w13_SU"], w13_SV=ex["w13_SV"], w13_Wscale=ex["w13_Wscale"],
        w2_trellis_packed=ex["w2"], w2_SU=ex["w2_SU"], w2_SV=ex["w2_SV"], w2_Wscale=ex["w2_Wscale"],
        hidden_size=ex["hidden"], intermediate_size=ex["inter"], w13_out_features=2 * ex["inter"],
        blocks_n_w13_meta=block_table(blocks["n_w13"]), blocks_m_w13_meta=block_table(blocks["m_w13"]),
        blocks_n_w2_meta=block_table(blocks["n_w2"]), blocks_m_w2_meta=block_table(blocks["m_w2"]),
        activation_type=activation,
    )
    a.update(override)
    return {k: as_tensor(v) if isinstance(v, np.ndarray) else v for k, v in a.items()}


def routing(rng, E, T, topk):
    """Random ids and weights, with an ignored slot of each kind (-1 and E)
    and a token that chose the same expert twice where the sizes allow."""
    ids = rng.integers(0, E, (T, topk))
    if T * topk >= 3:
        ids.flat[0], ids.flat[1] = -1, E
    if topk == 2 and T >= 3:
        ids[2] = [1 % E, 1 % E]
    wts = rng.uniform(0.1, 1.0, (T, topk)).astype(np.float32)
    return ids.astype(np.int64), wts


# ------------------------------------------------ tiny transformers models ----

TINY = dict(vocab_size=256, hidden_size=128, num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
            max_position_embeddings=64, tie_word_embeddings=False, hidden_act="silu")
# Expert sets run the plain loop over experts: the grouped products do not
# take float64, which the dense twins use.
TINY_MODELS = {
    "llama": ("LlamaConfig", dict(intermediate_size=256)),
    "qwen2": ("Qwen2Config", dict(intermediate_size=256)),  # q, k, v with biases
    "mixtral": ("MixtralConfig", dict(intermediate_size=128, num_local_experts=4, num_experts_per_tok=2,
                                      experts_implementation="eager")),
    "qwen2_moe": ("Qwen2MoeConfig",  # biases, shared experts, no renormalisation
                  dict(intermediate_size=256, moe_intermediate_size=128, shared_expert_intermediate_size=256,
                       num_experts=4, num_experts_per_tok=2, norm_topk_prob=False,
                       experts_implementation="eager")),
    "qwen3_moe": ("Qwen3MoeConfig", dict(intermediate_size=256, moe_intermediate_size=128, num_experts=4,
                                         num_experts_per_tok=2, norm_topk_prob=True, head_dim=32,
                                         experts_implementation="eager")),
}


# A trellis layer rounds a few more times per output than a dense product of
# its width (two transforms of log2(block) + 1 roundings each, three
# scalings: some 15% more at the widths of the tiny models); the rest of the
# factor covers the spread of realised rounding errors around what a dense
# fp32 twin of a model shows against float64.
TRELLIS_ROUNDING_FACTOR = 4


def tiny_model(kind, seed=0, dtype=torch.float32, **config):
    """A transformers causal language model of a tiny config written here
    (with ``config``'s entries in place of its own), with seeded random
    weights in dtype, in eval mode, built as from_pretrained builds one (its
    rotary frequencies stay fp32 in a bf16 model). Nothing is fetched."""
    import transformers

    config_class, own = TINY_MODELS[kind]
    torch.manual_seed(seed)
    config = getattr(transformers, config_class)(**{**TINY, **own, **config})
    return transformers.AutoModelForCausalLM.from_config(config, dtype=dtype).eval()


def greedy(prompt, new_tokens):
    """generate() arguments for exactly new_tokens greedy tokens."""
    return dict(max_new_tokens=new_tokens, min_new_tokens=new_tokens, do_sample=False, eos_token_id=None,
                pad_token_id=0, attention_mask=torch.ones_like(prompt))


# ------------------------------------------------------- child processes ----

def child_env(env=None):
    """A child's environment: the caller's, without its ZOR_ variables,
    with env added, the tests' own modules on the path and no hub access."""
    child = {k: v for k, v in os.environ.items() if not k.startswith("ZOR_")}
    child.update(env or {})
    child["PYTHONPATH"] = HERE  # helpers and reference; never the source tree's zor/
    child["HF_HUB_OFFLINE"] = "1"
    return child


def run_script(name, *args, env=None, prefix=(), timeout=600):
    """Runs scripts/<name> with the given arguments in a fresh interpreter
    (environment variables are read once per process), under a prefix
    command if given, and returns the completed process. The caller's ZOR_
    variables are dropped; env sets others (str or bytes values)."""
    return subprocess.run(
        [*prefix, sys.executable, os.path.join(HERE, "scripts", name), *map(str, args)],
        env=child_env(env), cwd=HERE, capture_output=True, text=True, timeout=timeout,
    )


def zor_command(*args):
    """The command line ``python -m zor ARGS`` (run it with cwd=HERE and
    child_env(): the installed package, not the source tree's)."""
    return [sys.executable, "-m", "zor", *map(str, args)]


def run_zor(*args, timeout=600):
    return subprocess.run(zor_command(*args), env=child_env(), cwd=HERE, capture_output=True, text=True,
                          timeout=timeout)


@contextlib.contextmanager
def one_vllm_at_a_time():
    """Holds the lock every test's vLLM instance takes: vLLM instances are
    large, and test processes (and other checkouts' tests) run side by side
    on one machine."""
    import fcntl
    import tempfile

    with open(os.path.join(tempfile.gettempdir(), "zor-vllm-tests.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def free_port():
    """A TCP port on the loopback that nothing listens on now."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_ranks(name, world, *args, timeout=300):
    """Runs scripts/<name> as the ``world`` ranks of a torch.distributed
    job on this machine, as torchrun would start them (rendezvous and gloo
    on 127.0.0.1), each on one thread; returns their completed processes.
    Every rank still running after ``timeout`` seconds is killed."""
    port = free_port()
    ranks = [subprocess.Popen(
        [sys.executable, os.path.join(HERE, "scripts", name), *map(str, args)],
        env=child_env({"RANK": str(rank), "LOCAL_RANK": str(rank), "WORLD_SIZE": str(world),
                       "MASTER_ADDR": "127.0.0.1", "MASTER_PORT": str(port), "GLOO_SOCKET_IFNAME": "lo",
                       "OMP_NUM_THREADS": "1"}),
        cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for rank in range(world)]
    deadline = time.monotonic() + timeout
    try:
        for proc in ranks:
            proc.stdout_text, proc.stderr_text = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        for proc in ranks:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    return ranks
