"""zor.unpack_trellis and zor.pack_trellis against the independent numpy
packer: the states of every weight, exact inverses, agreement with
decompression through the decode table, and the refusals."""

import numpy as np
import pytest
import torch

import zor
from zor.operators import packed_shape
from helpers import (
    BITS, BROKEN, GEOMETRY, PACKED_INT16, STATES, STATES_RANGE, TILES, as_tensor, assert_beyond_memory, bits,
    random_packed,
)
from reference import (
    packed_from_streams,
    reference_decompress,
    reference_states,
    set_state,
)

GEOMETRIES = [(32, 64), (64, 128), (96, 2112), (64, 4160)]  # the last two end in a partial pass


@pytest.mark.parametrize("m, k", GEOMETRIES)
@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_unpack_gives_every_weights_state_and_pack_inverts_it(rng, R, m, k):
    packed = random_packed(rng, m, k, R)
    states = zor.unpack_trellis(as_tensor(packed), m, k)
    assert states.dtype == torch.int32 and states.shape == (m, k)
    assert np.array_equal(states.numpy(), reference_states(packed, m, k, R))
    repacked = zor.pack_trellis(states, R)
    assert repacked.dtype == torch.int16 and repacked.shape == packed.shape
    assert np.array_equal(repacked.numpy(), packed)


@pytest.mark.parametrize("R", [1, 2, 3, 4])
def test_chosen_states_pack_to_the_reference_words(rng, R):
    # States chosen weight by weight: each tile's stream is the top R bits of
    # its states, so a random stream gives states that pack.
    m, k = 64, 128
    streams = rng.integers(0, 2, size=(m // 16, k // 16, 256 * R), dtype=np.uint8)
    set_state(streams[1, 3], 255, 0xFFFF, R)  # the last weight of a tile wraps around
    expected = packed_from_streams(streams, m, k, R)
    states = reference_states(expected, m, k, R)
    assert np.array_equal(zor.pack_trellis(as_tensor(states.astype(np.int32)), R).numpy(), expected)


@pytest.mark.parametrize("R", [1, 2, 4])
def test_unpacked_states_decode_to_the_decompressed_matrix(C, rng, R):
    m, k = 64, 4160
    packed = as_tensor(random_packed(rng, m, k, R))
    W = C.zor_decompress_trellis_3inst_cpu(packed, m, k, allow_r1=True)
    decoded = C.zor_trellis_3inst_lut_cpu()[zor.unpack_trellis(packed, m, k)]
    assert np.array_equal(bits(decoded), bits(W))
    assert np.array_equal(bits(W), reference_decompress(packed.numpy(), m, k, R))


def test_unpack_reads_a_strided_tensor_as_its_values(rng):
    packed = random_packed(rng, 64, 128, 3)
    strided = torch.from_numpy(packed.T.copy()).T
    assert np.array_equal(zor.unpack_trellis(strided, 64, 128).numpy(), reference_states(packed, 64, 128, 3))


@pytest.mark.parametrize(
    "R, row, col, flip",
    [
        (2, 9, 37, 1),        # the low bit belongs to a later weight's window
        (1, 0, 0, 1 << 5),    # weight 0: its window is also read by weight 255's wrap
        (4, 47, 127, 1 << 3),
        (3, 50, 2100, 1),
    ],
)
def test_states_that_break_a_tiles_stream_are_refused(rng, R, row, col, flip):
    m, k = (96, 2112) if col >= 128 else (64, 128)
    states = zor.unpack_trellis(as_tensor(random_packed(rng, m, k, R)), m, k)
    given = int(states[row, col]) ^ flip
    states[row, col] = given
    # The flipped bits lie below the top R bits, so the stream keeps the
    # original window and the changed weight is the one that no longer fits.
    original = given ^ flip
    with pytest.raises(RuntimeError) as e:
        zor.pack_trellis(states, R)
    assert str(e.value).splitlines()[0] == BROKEN.format(row, col, given, R, original)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: zor.pack_trellis(torch.zeros(32, 64, dtype=torch.int64), 2), STATES),
        (lambda: zor.pack_trellis(torch.zeros(32 * 64, dtype=torch.int32), 2), STATES),
        (lambda: zor.pack_trellis(torch.zeros(32, 64, dtype=torch.int32), 5), BITS.format(1, 5)),
        (lambda: zor.pack_trellis(torch.zeros(32, 64, dtype=torch.int32), 0), BITS.format(1, 0)),
        (lambda: zor.pack_trellis(torch.zeros(48, 64, dtype=torch.int32), 2), GEOMETRY.format(48, 64)),
        (lambda: zor.pack_trellis(torch.zeros(32, 96, dtype=torch.int32), 2), GEOMETRY.format(32, 96)),
        (lambda: zor.pack_trellis(torch.full((32, 64), 65536, dtype=torch.int32), 2), STATES_RANGE.format(65536, 65536)),
        (lambda: zor.pack_trellis(torch.full((32, 64), -1, dtype=torch.int32), 2), STATES_RANGE.format(-1, -1)),
        (lambda: zor.unpack_trellis(torch.zeros(7, 32, dtype=torch.int16), 32, 64), TILES.format(7)),
        (lambda: zor.unpack_trellis(torch.zeros(8, 32, dtype=torch.int16), 64, 64), TILES.format(8)),
        (lambda: zor.unpack_trellis(torch.zeros(8, 32, dtype=torch.int16), 32, 96), GEOMETRY.format(32, 96)),
        (lambda: zor.unpack_trellis(torch.zeros(8, 80, dtype=torch.int16), 32, 64), BITS.format(1, 5)),
        (lambda: zor.unpack_trellis(torch.zeros(8, 32, dtype=torch.int32), 32, 64), PACKED_INT16),
    ],
)
def test_bad_sizes_and_values_are_refused(call, message):
    with pytest.raises(RuntimeError) as e:
        call()
    assert str(e.value).splitlines()[0] == message


HUGE = 2**17  # a 131072 x 131072 matrix: 64 GiB of int32 states


@pytest.mark.parametrize(
    "fn, args, call",
    [
        (zor.unpack_trellis, (torch.zeros(1, 32, dtype=torch.int16).expand(packed_shape(HUGE, HUGE, 2)), HUGE, HUGE),
         f"an unpacking of a {HUGE} x {HUGE} matrix"),
        (zor.pack_trellis, (torch.zeros(1, 1, dtype=torch.int32).expand(HUGE, HUGE), 2),
         f"a packing of a {HUGE} x {HUGE} matrix"),
    ],
)
def test_working_memory_beyond_the_machine_is_refused(fn, args, call):
    # The inputs are stride-0 views: they cost nothing, their copies 64 GiB.
    assert_beyond_memory(fn, args, call, 4 * HUGE**2)
