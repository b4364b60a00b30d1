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
quantizes to the same codes), and no transform, square or sum overflows.

With ``hessian``, H = E[x x^T] of the layer's inputs x, the quantizer
minimises the error of the layer's outputs rather than of its weights: the
columns of T are coded in blocks of FEEDBACK_COLUMNS, and each block's
coding error is fed forward into the targets of the columns not yet coded
through the Cholesky factor of the inverse of H in the layer's incoherent
basis (docs/numerics.md derives it)."""

import contextlib
import contextvars
import functools
import math
import operator

import torch

from ._C_cpu import _check_working_memory, _search_trellis_feedback_, zor_trellis_3inst_lut_cpu
from .guard import require
from .operators import packed_tiles, require_geometry, require_stage_bits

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
# ... and per entry of a hessian (k x k), with room to spare: the float64
# copy it is normalised, transformed, damped and factored in (8: a handed
# over moment's own memory), half a copy of the normalised hessian kept
# meanwhile to make the weighting again (4), the fp32 feedback gains (4),
# and the factor's panels and the slabs of the steps (4).
WORKING_BYTES_PER_HESSIAN_ENTRY = 20

# Columns coded at once by the calibrated quantizer: one tile column, so
# that the error of every 16 columns is fed forward before the next are
# coded (the extension's search with feedback codes strips of 16).
FEEDBACK_COLUMNS = 16
# Slabs of rows a calibrated weight is searched in (fewer when it has few
# rows): each reports its tiles to the progress bar.
FEEDBACK_SLABS = 8
# The damping added to the diagonal of the inputs' second moment in the
# incoherent basis, in units of its mean diagonal: it keeps the factor of a
# singular moment (fewer calibration tokens than inputs, inputs that are
# always zero) finite and bounds the feedback gains.
DAMPING = 0.01


# ----------------------------------------------------------------- checks ----

# The seeds torch.Generator.manual_seed takes (negative ones count from 2**64).
SEED_RANGE = (-2**63, 2**64 - 1)

# What the quantizer of one weight refuses with. Templates take their values
# with str.format, in the order they appear (indices where one repeats).
SEED = "seed must be an integer in [-2**63, 2**64 - 1], got {}"
WEIGHT_TYPE = "weight must be a torch.Tensor, got {}"
WEIGHT_FLOAT = "weight must be a floating-point tensor, got {}"
WEIGHT_META = "weight is on the meta device: load its values first"
WEIGHT_2D = "weight must be 2-D (out_features, in_features), got {}"
WEIGHT_FINITE = "weight must be finite, but it holds NaN or infinity"
WEIGHT_SCALE = "weight has a root mean square of {}, outside [{}, {}]: the layer's fp32 scale cannot hold it"
HESSIAN_TYPE = "hessian must be a torch.Tensor, got {}"
HESSIAN_SHAPE = "hessian must be a floating-point CPU ({0}, {0}) tensor for a weight of {0} columns, got {1}"
HESSIAN_FINITE = "hessian must be finite, but it holds NaN or infinity"
HESSIAN_DIAGONAL = "hessian must have a non-negative diagonal, but entry ({0}, {0}) is {1}"
HESSIAN_SYMMETRIC = "hessian must be symmetric, but entries ({0}, {1}) and ({1}, {0}) are {2} and {3}"


def bit_widths(bits, bits2):
    """The quantizer's bit widths as ints (TypeError for what is no integer)."""
    return operator.index(bits), None if bits2 is None else operator.index(bits2)


def check_seed(seed):
    """An integer seed in the generator's range; returns it as an int."""
    seed = operator.index(seed)
    require(SEED_RANGE[0] <= seed <= SEED_RANGE[1],
            lambda: SEED.format(seed))
    return seed


# How far a hessian's mirrored entries may differ, relative to its largest
# diagonal entry: float64 sums of x x^T taken by a blocked product are
# symmetric only to rounding.
HESSIAN_SYMMETRY = 1e-6
HESSIAN_NOT_PSD = "hessian is not positive semi-definite: even damped it has no Cholesky factor"
# Bytes of the temporaries the hessian's steps work in, a slab of rows (or
# a block) at a time, beside its k x k float64 copies: about a MiB. Freed
# blocks that size stay in the allocator's heap for the next; larger ones,
# below its mmap threshold (up to 32 MiB), would pile up there instead of
# going back to the system.
SLAB_BYTES = 1 << 20
# Rows and columns of the blocks a hessian is symmetrised in (512 KiB).
HESSIAN_BLOCK = 256


def slab_rows(k):
    """Rows of k float64 entries in about SLAB_BYTES."""
    return max(1, SLAB_BYTES // (8 * k))


def check_hessian(hessian, k):
    """A hessian for a weight of k columns: a finite, symmetric float (k, k)
    tensor with a non-negative diagonal (its values read once)."""
    if not isinstance(hessian, torch.Tensor):
        raise TypeError(HESSIAN_TYPE.format(type(hessian).__name__))
    require(hessian.is_floating_point() and hessian.device.type == "cpu" and tuple(hessian.shape) == (k, k),
            lambda: HESSIAN_SHAPE.format(k, f"{hessian.dtype} {hessian.device.type} {tuple(hessian.shape)}"))
    H = hessian.detach().double()
    rows = slab_rows(k)
    require(all(bool(torch.isfinite(H[row:row + rows]).all()) for row in range(0, k, rows)), HESSIAN_FINITE)
    diagonal = H.diagonal()
    lowest = int(diagonal.argmin())
    require(diagonal[lowest].item() >= 0,
            lambda: HESSIAN_DIAGONAL.format(lowest, f"{diagonal[lowest].item():g}"))
    # The worst mirrored pair, a slab of rows at a time (no k x k temporaries).
    worst, i, j = -1.0, 0, 0
    for row in range(0, k, rows):
        gap = (H[row:row + rows] - H[:, row:row + rows].t()).abs()
        first = int(gap.argmax())  # the first of equal gaps, as over the whole
        if gap.view(-1)[first].item() > worst:
            worst, (i, j) = gap.view(-1)[first].item(), divmod(row * k + first, k)
    require(worst <= HESSIAN_SYMMETRY * diagonal.max().item(),
            lambda: HESSIAN_SYMMETRIC.format(i, j, f"{H[i, j].item():g}", f"{H[j, i].item():g}"))


def check_weight(weight, bits, bits2):
    """Refuses a weight the quantizer cannot take by its type, shape and bit
    widths (reading none of its values); returns (m, k)."""
    if not isinstance(weight, torch.Tensor):
        raise TypeError(WEIGHT_TYPE.format(type(weight).__name__))
    require(weight.is_floating_point(), lambda: WEIGHT_FLOAT.format(weight.dtype))
    require(weight.device.type != "meta", WEIGHT_META)
    require(weight.dim() == 2, lambda: WEIGHT_2D.format(tuple(weight.shape)))
    m, k = weight.shape
    require_geometry(m, k)
    require_stage_bits(bits, bits2)
    return m, k


def check_finite_weight(weight):
    require(bool(torch.isfinite(weight).all()), WEIGHT_FINITE)


def check_weight_scale(rms, lowest, highest):
    """The layer holds the weight's scale in fp32 (wscale, and with it the
    second stage's): a weight whose root mean square lies outside [lowest,
    highest] would leave it outside fp32's normal numbers."""
    require(rms == 0 or lowest <= rms <= highest,
            lambda: WEIGHT_SCALE.format(f"{rms:g}", f"{lowest:g}", f"{highest:g}"))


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
    table = _decode_table().double()
    mean = fixed_order_sum(table) / table.numel()
    return math.sqrt(fixed_order_sum((table - mean) ** 2) / table.numel())


# Products summed at once by sum_of_products (about a million: bounded
# memory, and few steps between them).
SUM_SLAB = 1 << 20


def fixed_order_sum(x):
    """The float64 sum of a tensor's elements in an order fixed by their
    number alone: the second half is added to the first, element by
    element, until one value is left (an odd one out carried along). Each
    step is an element-wise operation, so neither the thread count nor how
    the tensor library splits a reduction can change a bit of the result
    (which a plain sum's can), and the pairwise order keeps it accurate."""
    x = x.detach().reshape(-1).to(torch.float64)
    if x.numel() == 0:
        return 0.0
    while x.numel() > 1:
        half = x.numel() // 2
        head = x[:half] + x[half:2 * half]
        x = torch.cat((head, x[2 * half:])) if x.numel() % 2 else head
    return x.item()


def sum_of_products(A, B, weighting=None):
    """sum(A * B) of two (m, k) fp32 matrices in float64, or with a weighting
    H' (float64, k x k) sum((A H') * B), A H' rounded to fp32 as B is. The
    products are exact in float64 (fp32 times fp32) and summed by
    fixed_order_sum a slab of rows at a time, slab sums last: the result is
    the same bits for any thread count. With H' the identity, the plain sum
    to the bit."""
    m, k = A.shape
    rows = max(1, SUM_SLAB // k)
    sums = []
    for row in range(0, m, rows):
        a, b = A[row:row + rows].double(), B[row:row + rows].double()
        if weighting is not None:
            a = (a @ weighting).float().double()
        sums.append(fixed_order_sum(a.mul_(b)))
    return fixed_order_sum(torch.tensor(sums, dtype=torch.float64))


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


def check_quantizable(weight, bits, bits2, hessian=None):
    """Refuses, reading the weight once, whatever quantize_weight would: the
    checks of its type, shape and bit widths, the hessian's, the working
    memory, finite values and a scale the layer's fp32 arithmetic holds.
    Returns what the search starts from: the weight scaled to unit size and
    the exponent of its scale (see _unit_weight)."""
    m, k = check_weight(weight, bits, bits2)
    if hessian is not None:
        check_hessian(hessian, k)
    needed = m * k * WORKING_BYTES_PER_WEIGHT + (0 if hessian is None else k * k * WORKING_BYTES_PER_HESSIAN_ENTRY)
    _check_working_memory(needed if needed < 2**63 else -1, f"a quantization of a {m} x {k} weight")
    check_finite_weight(weight)
    W, e = _unit_weight(weight)
    rms = math.ldexp(math.sqrt(sum_of_products(W, W)) / math.sqrt(m * k), e)
    check_weight_scale(rms, _code_std() * SCALE_RANGE[0], _code_std() * SCALE_RANGE[1])
    return W, e


def _scale_to_code(T):
    """The s for which T / s has the code's standard deviation (1 for a zero T)."""
    rms = (sum_of_products(T, T) / T.numel()) ** 0.5
    return rms / _code_std() if rms > 0 else 1.0


def _fit(T, Wq, weighting=None):
    """The s minimising |T - s Wq|^2, or with a weighting H' (float64, k x k)
    tr((T - s Wq) H' (T - s Wq)^T), from sums in a fixed order: the same
    scale for any thread count."""
    norm = sum_of_products(Wq, Wq, weighting)
    return sum_of_products(T, Wq, weighting) / norm if norm > 0 else 0.0


# What codes the rows of every weight instead of code_rows, while set
# (rows_coded_by): Ray tasks, say, each coding a range of rows.
_row_coder = contextvars.ContextVar("row coder", default=None)


@contextlib.contextmanager
def rows_coded_by(executor):
    """Runs the block with the rows of every weight quantized in this thread
    coded by ``executor.code_rows(targets, R, report, feedback)``, which
    gives code_rows' result (nothing changes for None)."""
    token = _row_coder.set(None if executor is None else executor.code_rows)
    try:
        yield
    finally:
        _row_coder.reset(token)


def split(count, parts):
    """``count`` items cut into ``parts`` contiguous [begin, end) ranges
    whose sizes differ by at most one (the 32-row blocks of a weight over
    tasks or ranks, experts over ranks)."""
    return [(count * r // parts, count * (r + 1) // parts) for r in range(parts)]


def code_rows(targets, R, report=None, feedback=None):
    """The int32 trellis states of rows of scaled targets (a float32 matrix
    of whole 32-row blocks), ``report`` called with the tiles searched as
    the work goes. A row's states depend on its own targets, R and
    ``feedback`` only: rows coded in ranges, in any split, in any process,
    give the states of the whole.

    The rows are searched a slab of 32-row blocks at a time. With
    ``feedback`` (the (k, k) fp32 gains of prepare_weight) the columns of
    a slab are searched a strip of 16 at a time, each strip's error
    (decoded minus target) times its rows of the gains added to the
    targets of the columns after it, each thread taking its own rows
    through every column."""
    m, k = targets.shape
    if feedback is None:
        rows = 32 * max(1, -(-TILES_PER_THREAD * torch.get_num_threads() // (k // 8)))  # a block has k/8 tiles
    else:
        # Every slab streams the gains once per thread: a few slabs only.
        rows = 32 * max(1, -(-m // (32 * FEEDBACK_SLABS)))
        targets = targets.contiguous().clone()  # the feedback moves them
    slabs = []
    for row in range(0, m, rows):
        slab = targets[row:row + rows]
        if feedback is None:
            slabs.append(torch.ops.zor.search_trellis(slab, R))
        else:
            slabs.append(_search_trellis_feedback_(slab, R, feedback))
        if report is not None:
            report(slabs[-1].numel() // 256)
    return torch.cat(slabs)


@functools.cache
def _sylvester(n):
    """The unnormalised Hadamard matrix of order n (a power of two), entries
    +-1, float64."""
    H = torch.ones((1, 1), dtype=torch.float64)
    while H.shape[0] < n:
        H = torch.cat((torch.cat((H, H), 1), torch.cat((H, -H), 1)))
    return H


def _hadamard_rows_(A, blocks):
    """A times the unnormalised block-diagonal Hadamard matrix (entries +-1)
    of ``blocks``, in float64, in place: a block's columns of the product
    depend on that block's columns of A only. A block of order high * low
    is the Kronecker product of two smaller ones, so its product is two
    matrix products of order sqrt(bs) instead of one of order bs. Each
    element of a product is one sum of sqrt(bs) terms in one order, however
    many rows a product takes (as however a BLAS splits them over its
    threads): the same bits, a slab of rows at a time."""
    for offset, size, log_size, _ in blocks.tolist():
        low = 1 << (log_size // 2)
        high = size // low
        step = slab_rows(size)
        for row in range(0, A.shape[0], step):  # rows are independent: small temporaries
            rows = A[row:row + step, offset:offset + size]
            y = rows.reshape(-1, high, low) @ _sylvester(low)
            rows.copy_((_sylvester(high) @ y).reshape(rows.shape))
    return A


def incoherent_hessian_(hessian, sv, blocks_n):
    """H' = H_n diag(sv) H diag(sv) H_n in float64, made in place of H (a
    float64 copy of the quantizer's own): the second moment of the inputs
    the quantized matrix multiplies, for H that of the layer's inputs. The
    unnormalised transform and one division per pair of blocks by
    sqrt(bs_i bs_j) keep the identity (what normalised_hessian makes of
    any multiple of it) exactly the identity: with sign and Hadamard entries
    +-1, every product and sum on the way is a small integer."""
    signs = sv.double()
    # Every step in place (a k x k float64 copy is 1.6 GB at k = 14336);
    # beside H only a slab of rows of a Hadamard block's products is held.
    A = hessian.mul_(signs[:, None]).mul_(signs[None, :])
    _hadamard_rows_(A, blocks_n)
    _hadamard_rows_(A.t(), blocks_n)
    sizes = torch.cat([torch.full((size,), float(size), dtype=torch.float64)
                       for _, size, _, _ in blocks_n.tolist()])
    for offset, size, _, _ in blocks_n.tolist():  # the rows of a block share their divisors
        A[offset:offset + size].div_(torch.sqrt(float(size) * sizes)[None, :])
    return A


# Columns of the blocks the feedback gains' factorisation works in: their
# products have this many inner terms.
FACTOR_BLOCK = 128


def _block_cholesky(A):
    """The lower Cholesky factor of a small symmetric matrix, in place, one
    column at a time by element-wise operations (a fixed order)."""
    n = A.shape[0]
    for j in range(n):
        pivot = A[j, j].sqrt()
        A[j, j] = pivot
        column = A[j + 1:, j]
        column /= pivot
        A[j + 1:, j + 1:] -= column[:, None] * column[None, :]
    return A.tril_()


def _block_inverse(L):
    """The inverse of a small lower triangular matrix by forward substitution,
    one row at a time by element-wise operations (a fixed order)."""
    n = L.shape[0]
    X = torch.eye(n, dtype=L.dtype)
    for i in range(n):
        X[i] /= L[i, i]
        X[i + 1:] -= L[i + 1:, i, None] * X[i, None, :]
    return X


def factor_and_inverse(A):
    """(D, X) for a symmetric positive definite float64 A (taken as scratch):
    X = L^-1, L the lower Cholesky factor of A, made in A's own memory, and
    D the list of L's diagonal blocks (FACTOR_BLOCK square, the last one
    smaller); None if A has no factor. Computed in blocks of FACTOR_BLOCK
    columns, right-looking: the diagonal blocks element-wise
    (_block_cholesky, _block_inverse) and everything else by matrix
    products of FACTOR_BLOCK inner terms, which a BLAS splits over its
    threads by output blocks, each element summed in one order. So the bits
    do not depend on the thread count, as LAPACK's factorisation and
    triangular solve do (they split their sums by the thread count)."""
    k = A.shape[0]
    blocks = [(j, min(j + FACTOR_BLOCK, k)) for j in range(0, k, FACTOR_BLOCK)]
    diagonals, inverses = [], []
    for j0, j1 in blocks:
        L11 = _block_cholesky(A[j0:j1, j0:j1])
        pivots = L11.diagonal()
        if not bool(torch.isfinite(L11).all()) or not bool((pivots > 0).all()):
            return None
        diagonals.append(L11.clone())
        inverses.append(_block_inverse(L11))
        if j1 < k:
            A[j1:, j0:j1] = A[j1:, j0:j1] @ inverses[-1].t()
            A[j1:, j1:].addmm_(A[j1:, j0:j1], A[j1:, j0:j1].t(), alpha=-1)
    # L^-1, a block row at a time, over L: its rows j0:j1 left of the
    # diagonal hold I minus what the rows solved so far take from them, and
    # a column block of L is read for the last time as its rows are solved,
    # so X takes its place (L's diagonal blocks are kept in D).
    for (j0, j1), inverse in zip(blocks, inverses):
        A[j0:j1, j0:j1] = torch.eye(j1 - j0, dtype=A.dtype)
        A[j0:j1, :j1] = inverse @ A[j0:j1, :j1]
        if j1 < k:
            panel = A[j1:, j0:j1].clone()
            A[j1:, j0:j1] = 0
            A[j1:, :j1].addmm_(panel, A[j0:j1, :j1], alpha=-1)
    return diagonals, A.tril_()


def _reverse_(A):
    """J A J in place, J the reversal of the order: rows i and k-1-i
    exchanged, each reversed (a slab of rows at a time)."""
    k = A.shape[0]
    step = slab_rows(k)
    for row in range(0, k // 2, step):
        end = min(row + step, k // 2)
        top = A[row:end].flip(0, 1)
        A[row:end] = A[k - end:k - row].flip(0, 1)
        A[k - end:k - row] = top
    if k % 2:
        A[k // 2] = A[k // 2].flip(0)
    return A


def feedback_gains_(weighting):
    """The (k, k) fp32 gains of the error feedback for the weighting H'
    (float64, taken as scratch): with U the upper Cholesky factor of the
    inverse of H' damped, the gains of block b are U_bb^-1 U_bc for the
    columns c after b (zero elsewhere). Refuses an H' that has no factor
    even damped. The same bits for any thread count."""
    k = weighting.shape[0]
    # U without forming the inverse of H': with J the reversal of the order
    # and L the lower Cholesky factor of J H' J, V = J L J is upper
    # triangular and H' = V V^T, so H'^-1 = V^-T V^-1 and U = V^-1 = J L^-1 J
    # (its diagonal positive); the gains of block b are then V_bb U_bc. A
    # diagonal H' gives exactly zero gains. H' is reversed and damped in its
    # own memory: the reversal maps the diagonal to itself, so damping after
    # it adds the same amounts to the same entries.
    damping = DAMPING * fixed_order_sum(weighting.diagonal()) / k  # summed in H''s own order
    damped = _reverse_(weighting)
    damped.diagonal().add_(damping)
    factors = factor_and_inverse(damped)
    del damped
    require(factors is not None, HESSIAN_NOT_PSD)
    diagonals, X = factors
    gains = torch.zeros((k, k), dtype=torch.float32)
    for column in range(0, k - FEEDBACK_COLUMNS, FEEDBACK_COLUMNS):
        # Block b of the original order is block k - column - 16 of L's,
        # inside one of L's diagonal blocks (FEEDBACK_COLUMNS divides
        # FACTOR_BLOCK and k).
        low, high = k - column - FEEDBACK_COLUMNS, k - column
        diagonal, at = diagonals[low // FACTOR_BLOCK], low % FACTOR_BLOCK
        V_bb = diagonal[at:at + FEEDBACK_COLUMNS, at:at + FEEDBACK_COLUMNS].flip(0, 1)
        U_bc = X[low:high, :low].flip(0, 1)
        gains[column:column + FEEDBACK_COLUMNS, column + FEEDBACK_COLUMNS:] = (V_bb @ U_bc).float()
    return gains


def normalised_hessian(hessian, own=False):
    """The hessian in float64, symmetrised and divided by its largest
    diagonal entry (the scale of H does not change the loss; a multiple of
    the identity becomes the identity exactly). An all-zero hessian (inputs
    that were always zero) says nothing about the weighting: the identity.
    A hessian with entries of 2**1022 and more, whose sums of two would
    overflow, is first scaled by the power of two that brings its largest
    entry into [0.5, 1): exact, and normalised to the same bits. With
    ``own`` (the caller's last use of a float64 hessian) it is made in the
    hessian's memory instead of a copy."""
    H = hessian.detach().to(device="cpu", dtype=torch.float64, copy=not own)
    lo, hi = H.aminmax()
    largest = max(-lo.item(), hi.item())
    scale = math.ldexp(1.0, -math.frexp(largest)[1]) if largest >= 2.0 ** 1022 else 1.0
    # (scale H + scale H^T) / 2 a pair of mirrored blocks at a time, both
    # made before either is written: the same operations on every entry as
    # over the whole, without a second k x k copy.
    k = H.shape[0]
    for i in range(0, k, HESSIAN_BLOCK):
        for j in range(i, k, HESSIAN_BLOCK):
            a, b = H[i:i + HESSIAN_BLOCK, j:j + HESSIAN_BLOCK], H[j:j + HESSIAN_BLOCK, i:i + HESSIAN_BLOCK]
            upper = (a * scale).add_(b.t(), alpha=scale).div_(2)
            lower = (b * scale).add_(a.t(), alpha=scale).div_(2)
            a.copy_(upper)
            b.copy_(lower)
    top = H.diagonal().max().item()
    if top > 0:
        return H.div_(top)
    require(not H.any(), HESSIAN_NOT_PSD)  # a zero diagonal, a positive semi-definite H is zero
    return torch.eye(H.shape[0], dtype=torch.float64)


class _Symmetric:
    """A copy of a float64 (k, k) matrix: its lower triangle, a slab of rows
    at a time (in one block of memory, which goes back to the system when
    freed), when the matrix is exactly symmetric (the normalised hessian
    always is, but for one scaled into subnormal numbers), else the whole."""

    def __init__(self, H):
        k = H.shape[0]
        step = slab_rows(k)
        slabs = [(row, min(row + step, k)) for row in range(0, k, step)]
        bits = H.view(torch.int64)  # bit for bit: -0.0 is not 0.0 here
        if all(torch.equal(bits[row:end, :row], bits[:row, row:end].t()) for row, end in slabs):
            memory = torch.empty(sum((end - row) * end for row, end in slabs), dtype=torch.float64)
            self.slabs, self.whole, used = [], None, 0
            for row, end in slabs:
                lower = memory[used:used + (end - row) * end].view(end - row, end)
                self.slabs.append((row, end, lower.copy_(H[row:end, :end])))
                used += lower.numel()
        else:
            self.slabs, self.whole = None, H.clone()

    def restore(self, out):
        """The matrix, written into ``out``."""
        if self.whole is not None:
            return out.copy_(self.whole)
        for row, end, lower in self.slabs:
            out[row:end, :end] = lower
        for row, end, _ in self.slabs:
            out[row:end, end:] = out[end:, row:end].t()
        return out


class HandedOver:
    """A float64 hessian handed to the quantizer with its owner's last use of
    it (the calibration's moment of a unit that no other unit reads): the
    quantizer makes its weighting in the hessian's own memory instead of a
    copy, one k x k float64 copy fewer while it works."""

    def __init__(self, tensor):
        self.tensor = tensor


class Prepared:
    """What the driver of one weight's quantization computes before any row
    is coded: the weight made incoherent and unit-sized (``target``, fp32),
    the exponent of its scale, its sign vectors and block tables, and for a
    calibrated quantization the weighting H' (float64) and the feedback
    gains (fp32), both None otherwise."""

    def __init__(self, target, exponent, sv, su, blocks_n, blocks_m, weighting=None, feedback=None):
        self.target, self.exponent = target, exponent
        self.sv, self.su, self.blocks_n, self.blocks_m = sv, su, blocks_n, blocks_m
        self.weighting, self.feedback = weighting, feedback


def prepare_weight(weight, bits, bits2=None, seed=0, sv=None, hessian=None):
    """The driver's first part: checks the weight (and the hessian), draws
    its signs from ``seed`` (only the output signs when ``sv`` is given),
    makes it incoherent and, with a hessian, computes the weighting and
    the feedback gains. The hessian may come as HandedOver: then the
    weighting is made in its memory."""
    own = isinstance(hessian, HandedOver)
    hessian = hessian.tensor if own else hessian
    W, exponent = check_quantizable(weight, bits, bits2, hessian)
    m, k = W.shape
    generator = torch.Generator().manual_seed(seed)
    sv = _signs(generator, k) if sv is None else sv
    su = _signs(generator, m)
    blocks_n, blocks_m = hadamard_blocks(k), hadamard_blocks(m)
    T = _incoherent(W, sv, su, blocks_n, blocks_m)
    del W
    weighting = feedback = None
    if hessian is not None:
        # The factorisation works in H''s memory, and H' is made again from
        # the normalised hessian afterwards (the same operations on the same
        # values: the same bits) for the fit of the scales: half a k x k
        # float64 copy of it is kept meanwhile instead of a whole one of H'.
        H = normalised_hessian(hessian, own and hessian.dtype == torch.float64)
        kept = _Symmetric(H)
        feedback = feedback_gains_(incoherent_hessian_(H, sv, blocks_n))
        weighting = incoherent_hessian_(kept.restore(H), sv, blocks_n)
        del kept
    return Prepared(T, exponent, sv, su, blocks_n, blocks_m, weighting, feedback)


def code_stage(target, R, prepared, code=None, report=None):
    """One stage: target scaled to the code (the driver), its rows coded by
    ``code(targets, R, report, feedback)`` (whole or in row ranges, alike;
    by default code_rows, or the executor's of rows_coded_by), and the
    scale of the decoded weights that fits them best under the weighting.
    Returns (packed, decoded, scale)."""
    code = code or _row_coder.get() or code_rows
    states = code(target / _scale_to_code(target), R, report, prepared.feedback)
    decoded = _decode_table()[states]
    return torch.ops.zor.pack_trellis(states, R), decoded, _fit(target, decoded, prepared.weighting)


def quantize_weight(weight, bits, bits2=None, seed=0, bar=None, sv=None, hessian=None):
    """quantize_trellis, counting the searched tiles on a tqdm bar if given
    (its total reset to this weight's). With ``sv`` (the input signs of
    weights that must share them, as the experts of a MoE block do) only
    the output signs are drawn from the seed."""
    bits, bits2 = bit_widths(bits, bits2)
    seed = check_seed(seed)
    with torch.no_grad():
        prepared = prepare_weight(weight, bits, bits2, seed, sv, hessian)
        T = prepared.target
        m, k = T.shape
        if bar is not None:
            bar.reset(total=(1 if bits2 is None else 2) * packed_tiles(m, k))
        report = None if bar is None else bar.update
        packed, W1, fit = code_stage(T, bits, prepared, report=report)  # fit: wscale of the unit-sized weight
        layer = dict(trellis_packed=packed, sv=prepared.sv, su=prepared.su, blocks_n_meta=prepared.blocks_n,
                     blocks_m_meta=prepared.blocks_m, wscale=math.ldexp(fit, prepared.exponent))
        if bits2 is not None:
            E = T - fit * W1
            del T, W1
            packed2, _, fit2 = code_stage(E, bits2, prepared, report=report)
            # A zero matrix has wscale 0, and then any stage-2 scale gives 0.
            layer.update(trellis_packed2=packed2, inv_resid_scale2=fit2 / fit if fit else 1.0)
    return layer


def output_errors(weight, widths, seed=0, bar=None, sv=None, hessian=None):
    """{(bits, bits2): relative output error} of the weight quantized at each
    of ``widths`` as quantize_weight would quantize it (the same signs,
    targets and feedback): tr(dW H dW^T) / tr(W H W^T) with dW the
    quantized weight less the weight and H the hessian (the identity
    without one: the weights' own relative error). A two-stage width shares
    its first stage with the single stage of its bits."""
    bits = max(b for b, _ in widths)
    with torch.no_grad():
        prepared = prepare_weight(weight, bits, None, check_seed(seed), sv, hessian)
        T = prepared.target
        m, k = T.shape
        weigh = (lambda A: A) if prepared.weighting is None else (lambda A: A.double() @ prepared.weighting)
        energy = lambda A: (weigh(A) * A).sum(dtype=torch.float64).item()
        total = energy(T)
        if bar is not None:
            bar.reset(total=sum(1 if b2 is None else 2 for _, b2 in widths) * packed_tiles(m, k))
        report = None if bar is None else bar.update
        errors, first = {}, {}
        for R, R2 in sorted(widths, key=lambda w: (w[0], w[1] is not None, w[1] or 0)):
            if R not in first:
                first.clear()  # the widths come by first stage: one residual held at a time
                _, W1, fit = code_stage(T, R, prepared, report=report)
                first[R] = T - fit * W1
                del W1
            residual = first[R]
            if R2 is not None:
                _, W2, fit2 = code_stage(residual, R2, prepared, report=report)
                residual = residual - fit2 * W2
            errors[(R, R2)] = energy(residual) / total if total > 0 else 0.0
    return errors


def progress_bar(**kwargs):
    """A tqdm progress bar (tqdm is needed for progress bars only)."""
    from tqdm import tqdm

    return tqdm(**kwargs)


def quantize_trellis(weight, bits, *, bits2=None, seed=0, hessian=None, progress=False):
    """Quantizes an (m, k) float weight (m % 32 == 0, k % 64 == 0, finite) at
    ``bits`` per weight (2 to 4), with an optional residual second stage of
    ``bits2`` (1 to 4) that codes what the first leaves. With ``hessian``,
    the second moment E[x x^T] of the layer's inputs (a symmetric positive
    semi-definite float (k, k) tensor, any scale), it minimises the error
    of the layer's outputs on such inputs instead of the weights' own; a
    multiple of the identity gives the plain result to the bit. Returns the fused
    linear layer's tensors and scales under its argument names, ready for
    ``zor.nn.TrellisLinear.from_packed(**result)``: ``trellis_packed``,
    ``sv``, ``su``, ``blocks_n_meta``, ``blocks_m_meta``, ``wscale`` (and
    ``trellis_packed2``, ``inv_resid_scale2``). The sign vectors come from
    ``seed`` (and the hessian); the result depends on nothing else (not on
    the thread count). With ``progress`` a tqdm bar counts the tiles
    searched."""
    if not progress:
        return quantize_weight(weight, bits, bits2, seed, hessian=hessian)
    with progress_bar(unit="tile", desc="trellis search") as bar:
        return quantize_weight(weight, bits, bits2, seed, bar, hessian=hessian)
