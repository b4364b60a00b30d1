"""The 3INST code: the reference decoder against the published values, and the
module's exported table against the reference for every state."""

import numpy as np
import pytest

from reference import LCG_ADD, LCG_MUL, LUT16, LUT32, decode_3inst_unrounded

ZERO_STATES = [5387, 11426, 16906, 22386, 27866, 33346, 38826, 39385, 44865]


@pytest.mark.parametrize(
    "state, pattern, value",
    [
        (0, 0x3A25, 0.76806640625),
        (1, 0xBB5B, -0.91943359375),
        (2, 0x3B74, 0.931640625),  # tie, rounded to the even pattern
        (3, 0x34B6, 0.29443359375),
        (0x1234, 0xC066, -2.19921875),
        (0xFFFF, 0xB110, -0.158203125),
        (13433, 0x43F2, 3.97265625),  # largest; a tie rounded down to even
        (5277, 0xC3EA, -3.95703125),  # smallest
    ],
)
def test_reference_decodes_published_states(state, pattern, value):
    assert LUT16[state] == pattern
    assert LUT32[state] == value


def test_reference_decode_steps_and_ties():
    h0 = LCG_ADD & 0xFFFFFFFF
    assert h0 == 0x03D45AA4
    r0 = (h0 & 0x8FFF8FFF) ^ 0x3B603B60
    assert (r0 >> 16, r0 & 0xFFFF) == (0x38B4, 0x31C4)
    assert decode_3inst_unrounded([2])[0] == 0.931396484375
    assert decode_3inst_unrounded([13433])[0] == 3.9736328125
    # The running LCG value after the last state of the fill.
    assert (LCG_ADD + 65536 * LCG_MUL) % 2**32 == 0x80465AA4


def test_reference_table_properties():
    assert list(np.flatnonzero(LUT16 == 0)) == ZERO_STATES
    assert not np.any(LUT16 == 0x8000)  # zeros are positive zeros
    assert LUT32.min() == -3.95703125 and LUT32.max() == 3.97265625
    assert np.count_nonzero(LUT32 < 0) == 32736
    nonzero = np.abs(LUT32[LUT32 != 0])
    assert nonzero.min() >= 2.0**-13
    exponent, mantissa = LUT16 & 0x7C00, LUT16 & 0x3FF
    assert not np.any(exponent == 0x7C00)  # no infinity or NaN
    assert not np.any((exponent == 0) & (mantissa != 0))  # no subnormal


def test_exported_table_equals_reference(C):
    t = C.zor_trellis_3inst_lut_cpu()
    assert t.dtype.is_floating_point and t.element_size() == 2 and t.shape == (65536,)
    assert np.array_equal(t.numpy().view(np.uint16), LUT16)


def test_exported_table_is_an_independent_copy(C):
    first = C.zor_trellis_3inst_lut_cpu()
    first.fill_(7.0)
    assert np.array_equal(C.zor_trellis_3inst_lut_cpu().numpy().view(np.uint16), LUT16)


def test_reference_half_rounding_matches_text():
    # The reference relies on numpy's fp32 -> fp16 narrowing; pin the cases the
    # rounding rule names.
    cases = {65504.0: 0x7BFF, 65520.0: 0x7C00, 65536.0: 0x7C00, np.inf: 0x7C00, 2.0**-14: 0x0400}
    with np.errstate(over="ignore"):
        for f, pattern in cases.items():
            assert np.float32(f).astype(np.float16).view(np.uint16) == pattern
