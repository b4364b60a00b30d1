"""The block-diagonal Hadamard transform against a float32 replay of its
operations (bit for bit) and float64 matrices, and its block-table checks."""

import numpy as np
import pytest
import torch

from helpers import BLOCK_FIT, TABLE, X_FP32, X_ROWS, Wrapped, as_tensor, assert_refused, bits
from reference import blockdiag_reference, block_table, fht_float32_replay
from zor import _C_cpu as C

SQRT2_FP32 = 1.41421353816986083984375

TABLES = [
    (12, [(0, 4), (4, 4)]),                     # two blocks; 8..11 untouched
    (40, [(3, 1), (8, 32)]),                    # a size-1 block, gaps
    (64, [(0, 64)]),
    (64, [(0, 8), (4, 8)]),                     # overlapping: table order counts
    (2048, [(0, 1024), (1024, 512), (1536, 256), (1792, 256)]),
    (16, []),                                   # no blocks: an unchanged copy
]


def _rows(rng, rows, n):
    return (rng.standard_normal((rows, n)) * np.exp2(rng.integers(-6, 7, (rows, n)))).astype(np.float32)


@pytest.mark.parametrize("n, blocks", TABLES)
def test_transform_replays_float32_operations(rng, n, blocks):
    x = _rows(rng, 3, n)
    for junk in (False, True):  # log_bs and pad are carried, never read
        y = C.zor_blockdiag_fht_cpu(as_tensor(x), as_tensor(block_table(blocks, junk)))
        assert np.array_equal(bits(y), fht_float32_replay(x, blocks).view(np.uint32))
    assert np.allclose(y.numpy(), blockdiag_reference(x, blocks), rtol=1e-5, atol=1e-6 * np.abs(x).max())


def test_small_blocks_by_hand():
    a, b = 0.75, -2.5
    y = C.zor_blockdiag_fht_cpu(torch.tensor([[a, b]]), as_tensor(block_table([(0, 2)])))
    assert y.tolist() == [[np.float32((a + b) / SQRT2_FP32), np.float32((a - b) / SQRT2_FP32)]]
    x = torch.tensor([[1.0, 0, 0, 0], [1, 1, 1, 1]])
    y = C.zor_blockdiag_fht_cpu(x, as_tensor(block_table([(0, 4)])))
    assert y.tolist() == [[0.5, 0.5, 0.5, 0.5], [2.0, 0.0, 0.0, 0.0]]


@pytest.mark.parametrize("n, blocks", TABLES[:5])
def test_applying_twice_returns_the_input(rng, n, blocks):
    if blocks == [(0, 8), (4, 8)]:
        blocks = [(0, 8), (8, 8)]  # overlapping blocks are not an involution
    x = _rows(rng, 2, n)
    table = as_tensor(block_table(blocks))
    twice = C.zor_blockdiag_fht_cpu(C.zor_blockdiag_fht_cpu(as_tensor(x), table), table)
    assert np.allclose(twice.numpy(), x, rtol=0, atol=1e-5 * np.abs(x).max())


def test_input_unchanged_and_result_new_and_contiguous(rng):
    x = torch.from_numpy(_rows(rng, 3, 8).T.copy()).T  # (3, 8), not contiguous
    assert not x.is_contiguous()
    before = x.clone()
    y = C.zor_blockdiag_fht_cpu(x, as_tensor(block_table([(0, 8)])))
    assert torch.equal(x, before) and y.is_contiguous() and y.data_ptr() != x.data_ptr()
    same = C.zor_blockdiag_fht_cpu(before, as_tensor(block_table([])))
    assert torch.equal(same, before) and same.data_ptr() != before.data_ptr()


def fit(b, offset, bs, n):
    return BLOCK_FIT.format(name="meta", b=b, offset=offset, bs=bs, n=n)


@pytest.mark.parametrize(
    "x, meta, message",
    [
        (torch.ones(2, 8, dtype=torch.float16), block_table([(0, 8)]), X_FP32),
        (torch.ones(2, 8, dtype=torch.float64), block_table([(0, 8)]), X_FP32),
        (torch.ones(2, 8, device="meta"), block_table([(0, 8)]), X_FP32),
        (Wrapped(torch.ones(2, 8)), block_table([(0, 8)]), X_FP32),
        (torch.ones(8), block_table([(0, 8)]), X_ROWS),
        (torch.ones(1, 2, 8), block_table([(0, 8)]), X_ROWS),
        (torch.ones(2, 8), block_table([(0, 8)]).astype(np.int64), TABLE.format("meta")),
        (torch.ones(2, 8), block_table([(0, 8)])[:, :3], TABLE.format("meta")),
        (torch.ones(2, 8), block_table([(0, 8)]).ravel(), TABLE.format("meta")),
        (torch.ones(2, 8), torch.zeros(1, 4, dtype=torch.int32, device="meta"), TABLE.format("meta")),
        # tables whose blocks reach outside a row are refused, naming the block
        (torch.ones(2, 8), block_table([(-1, 4)]), fit(0, -1, 4, 8)),
        (torch.ones(2, 8), block_table([(0, 4), (4, 8)]), fit(1, 4, 8, 8)),
        (torch.ones(2, 8), block_table([(0, 3)]), fit(0, 0, 3, 8)),
        (torch.ones(2, 12), block_table([(0, 12)]), fit(0, 0, 12, 12)),
        (torch.ones(2, 8), block_table([(9, 1)]), fit(0, 9, 1, 8)),
        (torch.ones(2, 8), block_table([(2**31 - 1, 2**30)]), fit(0, 2**31 - 1, 2**30, 8)),
    ],
)
def test_refused_with_message_and_nothing_touched(x, meta, message):
    meta = meta if isinstance(meta, torch.Tensor) else as_tensor(meta)
    assert_refused(C.zor_blockdiag_fht_cpu, (x, meta), message=message)


def test_empty_and_negative_blocks_leave_rows_unchanged(rng):
    x = _rows(rng, 2, 8)
    for blocks in ([(0, 0)], [(3, -4)], [(-5, 0), (0, 8)]):
        y = C.zor_blockdiag_fht_cpu(as_tensor(x), as_tensor(block_table(blocks)))
        assert np.array_equal(bits(y), fht_float32_replay(x, blocks).view(np.uint32))
