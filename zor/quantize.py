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
orthonormal and their own inverses."""

import functools
import operator

import torch

from . import checks
from ._C_cpu import zor_trellis_3inst_lut_cpu

# Tiles a search call gives each thread: enough to keep the threads busy
# between two updates of a progress bar.
TILES_PER_THREAD = 64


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


def sign_vector(seed, n):
    """n random signs (+1 or -1, fp32) from seed: what the quantizer draws
    first for a weight's input side."""
    return _signs(torch.Generator().manual_seed(seed), n)


def _signs(generator, n):
    return torch.randint(0, 2, (n,), generator=generator).float() * 2 - 1


def _incoherent(W, sv, su, blocks_n, blocks_m):
    """T = H_m diag(su) W diag(sv) H_n in fp32, with the layer's own transform."""
    A = torch.ops.zor.blockdiag_fht(W * su[:, None] * sv[None, :], blocks_n)  # each row times H_n
    return torch.ops.zor.blockdiag_fht(A.t().contiguous(), blocks_m).t().contiguous()


def _squares(T):
    return (T * T).sum(dtype=torch.float64).item()


def _scale_to_code(T):
    """The s for which T / s has the code's standard deviation (1 for a zero T)."""
    rms = (_squares(T) / T.numel()) ** 0.5
    return rms / _decode_table().double().std(correction=0).item() if rms > 0 else 1.0


def _fit(T, Wq):
    """The s minimising |T - s Wq|^2."""
    norm = _squares(Wq)
    return (T * Wq).sum(dtype=torch.float64).item() / norm if norm > 0 else 0.0


def _search(target, R, report):
    """The packed streams closest to target (a float32 matrix) and their
    decoded weights, searched a slab of 32-row blocks at a time."""
    m, k = target.shape
    blocks = max(1, -(-TILES_PER_THREAD * torch.get_num_threads() // (k // 8)))  # a block has k/8 tiles
    packed, decoded = [], []
    for row in range(0, m, 32 * blocks):
        states = torch.ops.zor.search_trellis(target[row:row + 32 * blocks], R)
        packed.append(torch.ops.zor.pack_trellis(states, R))
        decoded.append(_decode_table()[states])
        if report is not None:
            report(states.numel() // 256)
    return torch.cat(packed), torch.cat(decoded)


def quantize_weight(weight, bits, bits2=None, seed=0, bar=None, sv=None):
    """quantize_trellis, counting the searched tiles on a tqdm bar if given
    (its total reset to this weight's). With ``sv`` (the input signs of
    weights that must share them, as the experts of a MoE block do) only
    the output signs are drawn from the seed."""
    bits = operator.index(bits)
    bits2 = None if bits2 is None else operator.index(bits2)
    m, k = checks.check_weight(weight, bits, bits2)
    if bar is not None:
        bar.reset(total=(1 if bits2 is None else 2) * (m // 16) * (k // 16))
    report = None if bar is None else bar.update
    with torch.no_grad():
        W = weight.detach().to(device="cpu", dtype=torch.float32)
        generator = torch.Generator().manual_seed(seed)
        sv = _signs(generator, k) if sv is None else sv
        su = _signs(generator, m)
        blocks_n, blocks_m = hadamard_blocks(k), hadamard_blocks(m)
        T = _incoherent(W, sv, su, blocks_n, blocks_m)
        packed, W1 = _search(T / _scale_to_code(T), bits, report)
        wscale = _fit(T, W1)
        layer = dict(trellis_packed=packed, sv=sv, su=su, blocks_n_meta=blocks_n, blocks_m_meta=blocks_m,
                     wscale=wscale)
        if bits2 is not None:
            E = T - wscale * W1
            packed2, W2 = _search(E / _scale_to_code(E), bits2, report)
            # A zero matrix has wscale 0, and then any stage-2 scale gives 0.
            layer.update(trellis_packed2=packed2, inv_resid_scale2=_fit(E, W2) / wscale if wscale else 1.0)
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
