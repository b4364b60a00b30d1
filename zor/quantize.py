"""Float weights to trellis-coded layers on the CPU.

A weight matrix W (out_features x in_features) is first made incoherent, so
that its entries look like the Gaussian samples the trellis code is designed
for: random sign vectors su and sv and the block-diagonal Hadamard
transforms H_m and H_n that the fused layer applies anyway turn it into

    T = H_m diag(su) W diag(sv) H_n,

which the search (``torch.ops.zor.search_trellis``) then codes tile by tile,
scaled to the code's standard deviation. ``wscale`` undoes the scale (fitted
by least squares to the decoded weights), so that the fused layer's
su * H_m(wscale * W_q * H_n(sv * x)) approximates W x: the transforms are
orthonormal and their own inverses.

The weight is first scaled by a power of two that brings its largest entry
near one, exactly, and its exponent goes into wscale at the end: the search
sees the same targets whatever the weight's scale (a weight times 2**40
quantizes to the same codes), and no transform, square or sum overflows."""

import contextlib
import contextvars
import functools
import math

import torch

from . import checks
from ._C_cpu import _check_working_memory, zor_trellis_3inst_lut_cpu

# Tiles a search call gives each thread: enough to keep the threads busy
# between two updates of a progress bar.
TILES_PER_THREAD = 64

# The root mean square a weight may have, in units of the code's standard
# deviation (that is, the scale that brings the weight to the code). The
# kernels take the layer's scales as fp32 numbers: the fitted wscale lies
# between 1/2 and 3 times this scale (for any search whose squared error is
# below 30% of the target's), and a second stage's wscale *
# inv_resid_scale2 at most about 30 times below it unless the first stage
# left almost nothing to code. Both then stay normal fp32 numbers.
SCALE_RANGE = (2.0 ** -120, 2.0 ** 126)

# Bytes per weight that the quantizer holds at most at once, with room to
# spare: the weight's float64 and fp32 copies while it is scaled (12), later
# the transformed weight, the search's targets and the decoded weights, the
# latter twice while their slabs are joined (16).
WORKING_BYTES_PER_WEIGHT = 24


def hadamard_blocks(n):
    """The block table of Hadamard blocks that covers n elements with the
    powers of two of n's binary representation, largest first: an int32
    (nblocks, 4) tensor of {offset, bs, log_bs, 0} records."""
    rows, offset = [], 0
    for bit in reversed(range(n.bit_length())):
        if n >> bit & 1:
            rows.append([offset, 1 << bit, bit, 0])
            offset += 1 << bit
    return torch.tensor(rows, dtype=torch.int32).reshape(-1, 4)


@functools.cache
def _decode_table():
    """The fp32 value of every trellis state (built on first use only)."""
    return zor_trellis_3inst_lut_cpu().float()


@functools.cache
def _code_std():
    return _decode_table().double().std(correction=0).item()


def sign_vector(seed, n):
    """n random signs (+1 or -1, fp32) from seed: what the quantizer draws
    first for a weight's input side."""
    return _signs(torch.Generator().manual_seed(seed), n)


def _signs(generator, n):
    return torch.randint(0, 2, (n,), generator=generator).float() * 2 - 1


def _incoherent(W, sv, su, blocks_n, blocks_m):
    """T = H_m diag(su) W diag(sv) H_n in fp32, with the layer's own
    transform (W, the quantizer's own copy, is scaled in place)."""
    A = torch.ops.zor.blockdiag_fht(W.mul_(su[:, None]).mul_(sv[None, :]), blocks_n)  # each row times H_n
    A = A.t().contiguous()  # one intermediate at a time
    A = torch.ops.zor.blockdiag_fht(A, blocks_m)
    return A.t().contiguous()


def _unit_weight(weight):
    """(W, e): the weight times 2**-e in fp32, e such that its largest
    magnitude lies in [0.5, 1) (e = 0 for a zero weight)."""
    W = weight.detach().to(device="cpu", dtype=torch.float64, copy=True)
    lo, hi = W.aminmax()
    e = math.frexp(max(-lo.item(), hi.item()))[1]
    # In two steps: 2**-e itself may lie beyond float64 (e down to -1073).
    W.mul_(math.ldexp(1.0, -(e // 2))).mul_(math.ldexp(1.0, e // 2 - e))
    return W.float(), e


def check_quantizable(weight, bits, bits2):
    """Refuses, reading the weight once, whatever quantize_weight would: the
    checks of its type, shape and bit widths, the working memory, finite
    values and a scale the layer's fp32 arithmetic holds. Returns what the
    search starts from: the weight scaled to unit size and the exponent of
    its scale (see _unit_weight)."""
    m, k = checks.check_weight(weight, bits, bits2)
    needed = m * k * WORKING_BYTES_PER_WEIGHT
    _check_working_memory(needed if needed < 2**63 else -1, f"a quantization of a {m} x {k} weight")
    checks.check_finite_weight(weight)
    W, e = _unit_weight(weight)
    rms = math.ldexp(torch.linalg.vector_norm(W, dtype=torch.float64).item() / math.sqrt(m * k), e)
    checks.check_weight_scale(rms, _code_std() * SCALE_RANGE[0], _code_std() * SCALE_RANGE[1])
    return W, e


def _squares(T):
    return (T * T).sum(dtype=torch.float64).item()


def _scale_to_code(T):
    """The s for which T / s has the code's standard deviation (1 for a zero T)."""
    rms = (_squares(T) / T.numel()) ** 0.5
    return rms / _code_std() if rms > 0 else 1.0


def _fit(T, Wq):
    """The s minimising |T - s Wq|^2."""
    norm = _squares(Wq)
    return (T * Wq).sum(dtype=torch.float64).item() / norm if norm > 0 else 0.0


# What codes the rows of every weight instead of code_rows, while set
# (rows_coded_by): Ray tasks, say, each coding a range of rows.
_row_coder = contextvars.ContextVar("row coder", default=None)


@contextlib.contextmanager
def rows_coded_by(executor):
    """Runs the block with the rows of every weight quantized in this thread
    coded by ``executor.code_rows(targets, R, report)``, which gives
    code_rows' result (nothing changes for None)."""
    token = _row_coder.set(None if executor is None else executor.code_rows)
    try:
        yield
    finally:
        _row_coder.reset(token)


def code_rows(targets, R, report=None):
    """The int32 trellis states of rows of scaled targets (a float32 matrix
    of whole 32-row blocks), searched a slab of 32-row blocks at a time,
    ``report`` called with the tiles searched as the work goes. A row's
    states depend on its own targets and R only: rows coded in ranges, in
    any split, in any process, give the states of the whole."""
    m, k = targets.shape
    blocks = max(1, -(-TILES_PER_THREAD * torch.get_num_threads() // (k // 8)))  # a block has k/8 tiles
    slabs = []
    for row in range(0, m, 32 * blocks):
        slabs.append(torch.ops.zor.search_trellis(targets[row:row + 32 * blocks], R))
        if report is not None:
            report(slabs[-1].numel() // 256)
    return torch.cat(slabs)


def _search(target, R, report):
    """The packed streams closest to target (a float32 matrix) and their
    decoded weights."""
    states = (_row_coder.get() or code_rows)(target, R, report)
    return torch.ops.zor.pack_trellis(states, R), _decode_table()[states]


def quantize_weight(weight, bits, bits2=None, seed=0, bar=None, sv=None):
    """quantize_trellis, counting the searched tiles on a tqdm bar if given
    (its total reset to this weight's). With ``sv`` (the input signs of
    weights that must share them, as the experts of a MoE block do) only
    the output signs are drawn from the seed."""
    bits, bits2 = checks.bit_widths(bits, bits2)
    seed = checks.check_seed(seed)
    with torch.no_grad():
        W, exponent = check_quantizable(weight, bits, bits2)
        m, k = W.shape
        if bar is not None:
            bar.reset(total=(1 if bits2 is None else 2) * (m // 16) * (k // 16))
        report = None if bar is None else bar.update
        generator = torch.Generator().manual_seed(seed)
        sv = _signs(generator, k) if sv is None else sv
        su = _signs(generator, m)
        blocks_n, blocks_m = hadamard_blocks(k), hadamard_blocks(m)
        T = _incoherent(W, sv, su, blocks_n, blocks_m)
        del W
        packed, W1 = _search(T / _scale_to_code(T), bits, report)
        fit = _fit(T, W1)  # wscale of the unit-sized weight
        layer = dict(trellis_packed=packed, sv=sv, su=su, blocks_n_meta=blocks_n, blocks_m_meta=blocks_m,
                     wscale=math.ldexp(fit, exponent))
        if bits2 is not None:
            E = T - fit * W1
            del T, W1
            packed2, W2 = _search(E / _scale_to_code(E), bits2, report)
            # A zero matrix has wscale 0, and then any stage-2 scale gives 0.
            layer.update(trellis_packed2=packed2, inv_resid_scale2=_fit(E, W2) / fit if fit else 1.0)
    return layer


def progress_bar(**kwargs):
    """A tqdm progress bar (tqdm is needed for progress bars only)."""
    from tqdm import tqdm

    return tqdm(**kwargs)


def quantize_trellis(weight, bits, *, bits2=None, seed=0, progress=False):
    """Quantizes an (m, k) float weight (m % 32 == 0, k % 64 == 0, finite) at
    ``bits`` per weight (2 to 4), with an optional residual second stage of
    ``bits2`` (1 to 4) that codes what the first leaves. Returns the fused
    linear layer's tensors and scales under its argument names, ready for
    ``zor.nn.TrellisLinear.from_packed(**result)``: ``trellis_packed``,
    ``sv``, ``su``, ``blocks_n_meta``, ``blocks_m_meta``, ``wscale`` (and
    ``trellis_packed2``, ``inv_resid_scale2``). The sign vectors come from
    ``seed``; the result depends on nothing else (not on the thread count).
    With ``progress`` a tqdm bar counts the tiles searched."""
    if not progress:
        return quantize_weight(weight, bits, bits2, seed)
    with progress_bar(unit="tile", desc="trellis search") as bar:
        return quantize_weight(weight, bits, bits2, seed, bar)
