// The AVX-512-FP16 tier: the 512-bit kernel template with a decode that adds
// the two halves of the 3INST sum in half precision. Built with AVX-512 F,
// BW, VL and FP16, the features its processor check guarantees.
#include "zor_trellis_cpu_zmm.h"

namespace zor_cpu {
namespace {

struct DecodeFp16 {
  // One half-precision addition rounds the exact sum to nearest even: the
  // single rounding the table was built with, so the bits equal the table
  // gather's. The rounding is fixed in the instruction rather than taken from
  // the thread's mode, as in the other tiers' narrowing; only the 512-bit add
  // carries such a control, so it adds the halves to their swapped copy and
  // both 256-bit halves of the result hold the 16 sums.
  static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    const __m512h halves = _mm512_castsi512_ph(zmm_3inst_halves(s));
    const __m512h swapped = _mm512_castsi512_ph(
        _mm512_shuffle_i64x2(_mm512_castph_si512(halves), _mm512_castph_si512(halves), 0x4E));
    const __m512h sum =
        _mm512_add_round_ph(halves, swapped, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return _mm512_cvtph_ps(_mm512_castsi512_si256(_mm512_castph_si512(sum)));
  }
};

void decompress_fp16(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  zmm_decompress<DecodeFp16>(packed, W, m, k, R);
}

void matvec_fp16(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  zmm_matvec<DecodeFp16>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
}

void matmul_fp16(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                 int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                 int64_t blk_end) {
  zmm_matmul<DecodeFp16>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end);
}

constexpr Kernels kFp16 = {decompress_fp16, matvec_fp16, matmul_fp16};

}  // namespace

// Returns a constant's address: no vector instruction runs here.
const Kernels* avx512fp16_kernels() { return &kFp16; }

}  // namespace zor_cpu
