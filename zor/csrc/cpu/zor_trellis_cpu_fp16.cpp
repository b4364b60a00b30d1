// The AVX-512-FP16 tier: the 512-bit kernel template with a decode that adds
// the two halves of the 3INST sum in half precision. Built with AVX-512 F,
// BW, VL and FP16, the features its processor check guarantees.
#include "zor_trellis_cpu_zmm.h"

namespace zor_cpu {
namespace {

struct DecodeFp16 {
  // One half-precision addition rounds the exact sum to nearest even (the
  // processor's default mode, which nothing here changes): the single
  // rounding the table was built with, so the bits equal the table gather's.
  static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    __m256i lo16, hi16;
    zmm_3inst_halves(s, &lo16, &hi16);
    const __m256h sum = _mm256_add_ph(_mm256_castsi256_ph(lo16), _mm256_castsi256_ph(hi16));
    return _mm512_cvtph_ps(_mm256_castph_si256(sum));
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
