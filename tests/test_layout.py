"""The packed layout: the reference packer and visiting order against the
worked examples, and decompression in every tier against the reference."""

import numpy as np
import pytest
import torch

from helpers import as_tensor, bits, random_packed, tier_params
from reference import (
    LUT16,
    packed_from_streams,
    reference_decompress,
    reference_states,
    set_state,
    streams_from_packed,
    visiting_order,
)

GEOMETRIES = [(32, 64), (64, 128), (96, 2112), (64, 4160), (32, 4096)]


@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_packer_round_trip(rng, R):
    packed = random_packed(rng, 64, 128, R)
    streams = streams_from_packed(packed, 64, 128, R)
    assert streams.shape == (4, 8, 256 * R)
    assert np.array_equal(packed_from_streams(streams, 64, 128, R), packed)


def test_worked_example_w9_37(C, rng):
    packed = random_packed(rng, 32, 64, 2)
    P = packed.view(np.uint16).ravel()
    state = ((int(P[152]) & 0x3FF) << 6) | (int(P[156]) >> 10)
    assert reference_states(packed, 32, 64, 2)[9, 37] == state
    W = C.zor_decompress_trellis_3inst_cpu(as_tensor(packed), 32, 64)
    assert bits(W)[9, 37] == LUT16[state]


def _weight_index(row, col):
    """Stream index of a tile-local (row, col), from the packer's inverse rule."""
    lane = 4 * (row % 8) + (col % 8) // 2
    j = (col % 2) + 2 * (row // 8) + 4 * (col // 8)
    return 8 * lane + j


@pytest.mark.parametrize("isa", tier_params(), indirect=True)
@pytest.mark.parametrize(
    "R, m, k, row, col, state",
    [
        (2, 32, 64, 9, 37, 0x1234),      # the worked example's weight
        (1, 32, 64, 15, 15, 13433),      # weight 255: wraps to the stream start
        (4, 64, 128, 47, 127, 5277),     # last weight of a tile
        (3, 96, 2112, 50, 2100, 5387),   # a zero state, in the partial pass
        (4, 64, 4160, 33, 4150, 2),      # the tie state, last column pair
        (1, 32, 64, 0, 0, 0xFFFF),       # weight 0 spans two lanes at R = 1
    ],
)
def test_chosen_state_decodes_where_it_was_placed(C, isa, rng, R, m, k, row, col, state):
    streams = rng.integers(0, 2, size=(m // 16, k // 16, 256 * R), dtype=np.uint8)
    set_state(streams[row // 16, col // 16], _weight_index(row % 16, col % 16), state, R)
    packed = packed_from_streams(streams, m, k, R)
    W = C.zor_decompress_trellis_3inst_cpu(as_tensor(packed), m, k, allow_r1=True)
    assert bits(W)[row, col] == LUT16[state]


def test_visiting_order_k4160():
    pairs = visiting_order(4160)[::2]
    assert [p // 2 for p in pairs[:6]] == [0, 1, 64, 65, 128, 129]  # warp index 0
    assert [p // 2 for p in pairs[6:10]] == [2, 3, 66, 67]        # warp index 1
    assert len(pairs) == 130 and sorted(p // 2 for p in pairs) == list(range(130))


def test_visiting_order_other_widths():
    assert visiting_order(4096)[:16] == [0, 1, 2, 3, 128, 129, 130, 131, 4, 5, 6, 7, 132, 133, 134, 135]
    assert [t // 2 for t in visiting_order(2112)[::2]] == [0, 1, 64, 65] + list(range(2, 64))
    assert visiting_order(2048) == list(range(128))
    assert visiting_order(64) == [0, 1, 2, 3]


@pytest.mark.parametrize("isa", tier_params(), indirect=True)
@pytest.mark.parametrize("m, k", GEOMETRIES)
@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_decompress_matches_reference(C, isa, rng, R, m, k):
    packed = random_packed(rng, m, k, R)
    W = C.zor_decompress_trellis_3inst_cpu(as_tensor(packed), m, k, allow_r1=(R == 1))
    assert W.dtype == torch.float16 and W.shape == (m, k)
    assert np.array_equal(bits(W), reference_decompress(packed, m, k, R))


@pytest.mark.parametrize("isa", tier_params(), indirect=True)
def test_decompress_all_zero_words_and_noncontiguous_input(C, isa, rng):
    W = C.zor_decompress_trellis_3inst_cpu(torch.zeros(8, 32, dtype=torch.int16), 32, 64)
    assert np.all(bits(W) == 0x3A25)
    packed = random_packed(rng, 64, 128, 3)
    strided = torch.from_numpy(packed.T.copy()).T  # same values, transposed strides
    assert not strided.is_contiguous()
    W = C.zor_decompress_trellis_3inst_cpu(strided, 64, 128)
    assert np.array_equal(bits(W), reference_decompress(packed, 64, 128, 3))
