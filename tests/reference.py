"""Independent numpy reference of the trellis code, the packed layout, the
scalar accumulation order, the Hadamard transform, the fused layer and the
mixture-of-experts block, written from their definitions (never from the
kernels), shared by every Python test."""

import functools
import math

import numpy as np

LCG_MUL = 89226354
LCG_ADD = 64248484
U32 = 0xFFFFFFFF
FP32_UNIT_ROUNDOFF = 2.0 ** -24


# --------------------------------------------------------------- 3INST ----

def decode_3inst_unrounded(states):
    """fp32 sum of the two fp16 halves of each state (before the fp16 rounding)."""
    s = np.asarray(states, dtype=np.uint64)
    h = (s * LCG_MUL + LCG_ADD) & U32
    r = (h & 0x8FFF8FFF) ^ 0x3B603B60
    hi = (r >> 16).astype(np.uint16).view(np.float16).astype(np.float32)
    lo = (r & 0xFFFF).astype(np.uint16).view(np.float16).astype(np.float32)
    return hi + lo


def decode_3inst(states):
    """fp16 bit patterns (uint16) of the 3INST decode of each state."""
    # numpy narrows float32 to float16 to nearest, ties to even.
    return decode_3inst_unrounded(states).astype(np.float16).view(np.uint16)


ALL_STATES = np.arange(65536, dtype=np.uint32)
LUT16 = decode_3inst(ALL_STATES)
LUT32 = LUT16.view(np.float16).astype(np.float32)


# --------------------------------------------------------------- layout ----

def _lane_j_position():
    """(row, col) inside a tile of weight i = 8*lane + j."""
    lane, j = np.divmod(np.arange(256), 8)
    row = lane // 4 + 8 * np.isin(j, (2, 3, 6, 7))
    col = 2 * (lane % 4) + (j & 1) + 8 * (j >= 4)
    return row, col


TILE_ROW, TILE_COL = _lane_j_position()


def packed_from_streams(streams, m, k, R):
    """Packs per-tile bit streams (m/16, k/16, 256*R) of 0/1, most significant
    bit first, into the int16 tensor layout [(m/16)*(k/16), 16*R]."""
    mt, kt = m // 16, k // 16
    bits = np.asarray(streams, dtype=np.uint8).reshape(mt // 2, 2, kt // 2, 2, 32, 8 * R)
    bits = bits[..., ::-1]  # each chunk least significant bit first
    # axes: block p, submi, pair G, subki, lane, bit -> p, G, lane, slot, bit
    # with slot = submi + 2*subki, i.e. subki outer.
    lanes = bits.transpose(0, 2, 4, 3, 1, 5).reshape(mt // 2, kt // 2, 32, 2 * R, 16)
    words = (lanes.astype(np.uint32) << np.arange(16, dtype=np.uint32)).sum(-1)
    return words.astype(np.uint16).reshape(-1, 16 * R).view(np.int16)


def streams_from_packed(packed, m, k, R):
    """Inverse of packed_from_streams."""
    mt, kt = m // 16, k // 16
    words = np.asarray(packed).view(np.uint16).reshape(mt // 2, kt // 2, 32, 2 * R)
    bits = (words[..., None] >> np.arange(16, dtype=np.uint16)) & 1
    bits = bits.reshape(mt // 2, kt // 2, 32, 2, 2, 8 * R)  # p, G, lane, subki, submi, bit
    bits = bits[..., ::-1].transpose(0, 4, 1, 3, 2, 5)      # p, submi, G, subki, lane, bit
    return bits.reshape(mt, kt, 256 * R).astype(np.uint8)


def states_from_streams(streams, R):
    """(..., 256) trellis states: 16 circular stream bits from bit R*i."""
    n = 256 * R
    idx = (R * np.arange(256)[:, None] + np.arange(16)[None, :]) % n
    weights = (1 << np.arange(15, -1, -1)).astype(np.uint32)
    return (streams[..., idx].astype(np.uint32) * weights).sum(-1).astype(np.uint32)


def set_state(stream, i, state, R):
    """Writes a chosen 16-bit state for weight i into one tile stream (in place);
    the neighbouring weights' states change with it, as they overlap."""
    pos = (R * i + np.arange(16)) % stream.size
    stream[pos] = (state >> np.arange(15, -1, -1)) & 1


def matrix_from_tiles(tile_values, m, k):
    """(m/16, k/16, 256) per-weight values to the (m, k) matrix."""
    mt, kt = m // 16, k // 16
    out = np.empty((mt, kt, 16, 16), dtype=tile_values.dtype)
    out[:, :, TILE_ROW, TILE_COL] = tile_values
    return out.transpose(0, 2, 1, 3).reshape(m, k)


def reference_states(packed, m, k, R):
    """(m, k) trellis state of every weight."""
    return matrix_from_tiles(states_from_streams(streams_from_packed(packed, m, k, R), R), m, k)


def reference_decompress(packed, m, k, R):
    """(m, k) fp16 bit patterns."""
    return LUT16[reference_states(packed, m, k, R)]


def reference_weights(packed, m, k, R):
    """(m, k) float32 weights."""
    return LUT32[reference_states(packed, m, k, R)]


# ----------------------------------------------------- accumulation order ----

def visiting_order(k):
    """k-tiles of a block in the order every tier accumulates them."""
    k_per_block = 2 * (k // 2048)
    warp_rem = ((k // 16) % 128) // 4
    tiles = []
    for w in range(32):
        for ki in range(k_per_block + (2 if w < warp_rem else 0)):
            pair = 64 * (ki // 2) + 2 * w + ki % 2
            tiles += [2 * pair, 2 * pair + 1]
    return tiles


def scalar_matmul_replay(W, X, wscale=1.0, out=None):
    """The scalar tier's fp32 arithmetic for Y = wscale * X W^T, operation by
    operation: per k-tile in visiting order, per lane t of a row, a
    four-product partial sum added to the row accumulator."""
    W = np.asarray(W, dtype=np.float32)
    X = np.atleast_2d(np.asarray(X, dtype=np.float32))
    m, k = W.shape
    acc = np.zeros((X.shape[0], m), dtype=np.float32)
    for kt in visiting_order(k):
        for t in range(4):
            c = 16 * kt + 2 * t
            part = W[:, c] * X[:, c, None] + W[:, c + 1] * X[:, c + 1, None]
            part = part + W[:, c + 8] * X[:, c + 8, None]
            part = part + W[:, c + 9] * X[:, c + 9, None]
            acc = acc + part
    v = acc * np.float32(wscale)
    return v if out is None else np.asarray(out, dtype=np.float32) + v


def fp32_dot_bound(W, X, wscale=1.0):
    """Bound on |fp32 result - exact result| for wscale * X W^T summed in any
    order with fp32 rounding (with or without fused multiply-adds)."""
    k = np.asarray(W).shape[1]
    gamma = (k + 2) * FP32_UNIT_ROUNDOFF / (1 - (k + 2) * FP32_UNIT_ROUNDOFF)
    mag = np.abs(np.atleast_2d(X)).astype(np.float64) @ np.abs(W).astype(np.float64).T
    return gamma * mag * abs(wscale) + 1e-30


# ------------------------------------------------------------- Hadamard ----

@functools.lru_cache(maxsize=None)
def hadamard(n):
    """Orthonormal Walsh-Hadamard matrix (Sylvester order), float64: entry
    (i, j) is (-1)^popcount(i & j) / sqrt(n), built by Sylvester's doubling
    [[H, H], [H, -H]]. Kept for reuse, read-only."""
    h = np.ones((1, 1))
    while len(h) < n:
        h = np.block([[h, h], [h, -h]])
    h = h / np.sqrt(n)
    h.flags.writeable = False
    return h


def block_table(blocks, junk=False):
    """int32 (nblocks, 4) records {offset, bs, log_bs, pad}; with junk the last
    two fields hold nonsense, which must not matter."""
    rows = [(o, bs, 99 if junk else int(bs).bit_length() - 1, -7 if junk else 0) for o, bs in blocks]
    return np.array(rows, dtype=np.int32).reshape(-1, 4)


def blockdiag_reference(x, blocks):
    """Rows of x transformed block by block in float64."""
    y = np.array(x, dtype=np.float64)
    for offset, bs in blocks:
        if bs > 0:
            y[:, offset:offset + bs] = y[:, offset:offset + bs] @ hadamard(bs).T
    return y


def fht_float32_replay(x, blocks):
    """The transform's exact fp32 operations: butterflies a+b, a-b stage by
    stage, then a division by sqrt(bs) rounded to fp32."""
    y = np.array(x, dtype=np.float32)
    for offset, bs in blocks:
        if bs <= 0:
            continue
        seg = y[:, offset:offset + bs]
        h = 1
        while h < bs:
            v = seg.reshape(len(seg), bs // (2 * h), 2, h)
            a, b = v[:, :, 0, :].copy(), v[:, :, 1, :].copy()
            v[:, :, 0, :], v[:, :, 1, :] = a + b, a - b
            seg = v.reshape(len(seg), bs)
            h *= 2
        y[:, offset:offset + bs] = seg / np.float32(np.sqrt(np.float64(bs)))
    return y


def transform_error_factor(blocks):
    """f such that u * f * |row| bounds the 2-norm of the fp32 error of the
    block transforms of a row: per block, one rounding per butterfly stage
    and the division, each norm-preserving (so 2 * (log2 bs + 1)); blocks
    that share no element add in quadrature (at most the largest), blocks
    that overlap one after another."""
    live = [(o, bs) for o, bs in blocks if bs > 0]
    factors = [2 * int(bs).bit_length() for _, bs in live]  # 2 * (log2 bs + 1)
    spans = sorted(live)
    disjoint = all(o1 + bs1 <= o2 for (o1, bs1), (o2, _) in zip(spans, spans[1:]))
    return max(factors, default=0) if disjoint else sum(factors)


def spectral_norm(W):
    """The largest singular value of W (what np.linalg.norm(W, 2) gives, to
    float64 rounding), from the eigenvalues of the smaller Gram matrix: an
    SVD of a wide matrix costs seconds."""
    gram = W @ W.T if W.shape[0] <= W.shape[1] else W.T @ W
    return math.sqrt(max(np.linalg.eigvalsh(gram)[-1], 0.0))


def bracket_reference(x, sv, su, W, wscale, blocks_n, blocks_m, W_abs=None, err_in=0.0):
    """su * H_m(wscale * (H_n(sv * x)) W^T) row by row in float64, and for every
    row a bound on the 2-norm of the fp32 result's error. err_in bounds the
    2-norm of each input row's error; W_abs bounds |W| when W is a sum of
    stages. Each step adds its own rounding (transforms: one rounding per
    butterfly stage and the division, norm-preserving; products: gamma_k
    times |h||W|) and carries the incoming error by the step's norm."""
    u = FP32_UNIT_ROUNDOFF
    norm = lambda v: np.linalg.norm(v, axis=-1)
    k = W.shape[1]
    gamma = (k + 2) * u / (1 - (k + 2) * u)
    a = np.asarray(x, np.float64) * sv
    err = np.max(np.abs(sv), initial=0) * np.asarray(err_in) + u * norm(a)
    h = blockdiag_reference(a, blocks_n)
    err = err + transform_error_factor(blocks_n) * u * norm(a)
    p = wscale * (h @ W.T)
    W_abs = np.abs(W) if W_abs is None else W_abs
    err = abs(wscale) * (spectral_norm(W) * err + gamma * norm(np.abs(h) @ W_abs.T)) + u * norm(p)
    q = blockdiag_reference(p, blocks_m)
    err = err + transform_error_factor(blocks_m) * u * norm(p)
    y = su * q
    return y, np.max(np.abs(su), initial=0) * err + u * norm(y)


# ------------------------------------------------------ layers and experts ----

def blocks_of(table):
    """[(offset, bs)] of an int32 (nblocks, 4) block table."""
    return [(int(offset), int(bs)) for offset, bs, _, _ in np.asarray(table).tolist()]


def dense_map(packed, R, sv, su, wscale, blocks_n, blocks_m, packed2=None, R2=None, inv_resid_scale2=0.0):
    """The (m, k) float64 matrix of a trellis-quantized linear map,
    su * H_m * wscale * (W1 + inv_resid_scale2 * W2) * H_n * sv, from its
    packed weights (numpy arrays or tensors) and block tables."""
    sv, su = np.asarray(sv, np.float64), np.asarray(su, np.float64)
    m, k = su.size, sv.size
    W = reference_weights(np.asarray(packed), m, k, R).astype(np.float64)
    if packed2 is not None:
        W += inv_resid_scale2 * reference_weights(np.asarray(packed2), m, k, R2)
    W = blockdiag_reference(wscale * W, blocks_of(blocks_n))   # W H_n (H is symmetric)
    W = blockdiag_reference(W.T, blocks_of(blocks_m)).T         # H_m W
    return su[:, None] * W * sv[None, :]


def layer_reference(layer, x):
    """su * H_m(wscale * (W1 + inv * W2) * H_n(sv * x)) in float64 for a layer
    built by helpers.make_layer, with a bound on the 2-norm of each row's
    fp32 error."""
    m, n = layer["m"], layer["n"]
    W = reference_weights(layer["packed"], m, n, layer["R1"]).astype(np.float64)
    W_abs = np.abs(W)
    if layer["R2"]:
        W2 = layer["inv"] * reference_weights(layer["packed2"], m, n, layer["R2"]).astype(np.float64)
        W, W_abs = W + W2, W_abs + np.abs(W2)
    return bracket_reference(x, layer["sv"], layer["su"], W, layer["wscale"], layer["blocks_n"],
                             layer["blocks_m"], W_abs=W_abs)


BF16_UNIT_ROUNDOFF = 2.0 ** -9


def bf16_product_error(layer, x):
    """What the bf16 dense product adds to a layer's error, per row (2-norm):
    weights and transformed rows rounded to bf16 (2^-9 each, so
    (2^-8 + 2^-18) |W| |xr| per output) and the product's output rounded to
    bf16 once (2^-9 |p|), carried through the output transform (which keeps
    2-norms) and su."""
    m, n = layer["m"], layer["n"]
    W = reference_weights(layer["packed"], m, n, layer["R1"]).astype(np.float64)
    if layer["R2"]:
        W = W + layer["inv"] * reference_weights(layer["packed2"], m, n, layer["R2"]).astype(np.float64)
    xr = blockdiag_reference(np.asarray(x, np.float64) * layer["sv"], layer["blocks_n"])
    p = layer["wscale"] * (xr @ W.T)
    u = BF16_UNIT_ROUNDOFF
    per_output = abs(layer["wscale"]) * (2 * u + u * u) * (np.abs(xr) @ np.abs(W).T) + u * np.abs(p)
    return np.max(np.abs(layer["su"])) * np.linalg.norm(per_output, axis=-1)


GATES = {  # g(v), and a bound on |g'| near v (for the carried error)
    0: (lambda v: v / (1 + np.exp(-v)), lambda v, dv: 1.1),
    1: (lambda v: 0.5 * v * (1 + np.tanh(math.sqrt(2 / math.pi) * (v + 0.044715 * v**3))), lambda v, dv: 1.13),
    2: (lambda v: np.maximum(v, 0) ** 2, lambda v, dv: 2 * (np.abs(v) + dv)),
}
ACTIVATION_ULPS = 8  # fp32 rounding of the activation and the gating product


def moe_reference(ex, x, ids, wts, activation):
    """float64 result of the block for experts built by helpers.make_experts
    and, per token, a bound on the 2-norm of its fp32 error, carried through
    both brackets, the activation and the weighted sum. A slot whose id names
    no expert contributes nothing, whatever its weight."""
    x = np.asarray(x, np.float64)
    ids, wts = np.asarray(ids), np.asarray(wts, np.float64)
    T, topk = ids.shape
    hidden, inter, blocks = ex["hidden"], ex["inter"], ex["blocks"]
    g, dg = GATES[activation]
    u = FP32_UNIT_ROUNDOFF
    out = np.zeros((T, hidden))
    err = np.zeros(T)
    mag = np.zeros(T)
    for e in range(ex["E"]):
        slots = [(t, j) for t in range(T) for j in range(topk) if ids[t, j] == e]
        if not slots:
            continue
        W13 = reference_weights(ex["w13"][e], 2 * inter, hidden, ex["R13"]).astype(np.float64)
        W2 = reference_weights(ex["w2"][e], hidden, inter, ex["R2"]).astype(np.float64)
        h, e_h = bracket_reference(x[[t for t, _ in slots]], ex["w13_SV"], ex["w13_SU"][e], W13,
                                   ex["w13_Wscale"][e], blocks["n_w13"], blocks["m_w13"])
        gate, up = h[:, :inter], h[:, inter:]
        act = g(gate) * up
        slope = np.max(np.abs(dg(gate, e_h[:, None]) * up) + np.abs(g(gate)), axis=1)
        e_act = slope * e_h + ACTIVATION_ULPS * u * np.linalg.norm(act, axis=1)
        z, e_z = bracket_reference(act, ex["w2_SV"], ex["w2_SU"][e], W2, ex["w2_Wscale"][e],
                                   blocks["n_w2"], blocks["m_w2"], err_in=e_act)
        for i, (t, j) in enumerate(slots):
            out[t] += wts[t, j] * z[i]
            err[t] += abs(wts[t, j]) * e_z[i]
            mag[t] += abs(wts[t, j]) * np.linalg.norm(z[i])
    return out, err + (topk + 2) * u * mag + 1e-30
