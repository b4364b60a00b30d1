// The AVX-512 tier: the 512-bit kernel template with a decode that forms the
// 3INST sum in fp32. Built with AVX-512 F, BW and VL only, the features its
// processor check guarantees.
#include "zor_trellis_cpu_zmm.h"

namespace zor_cpu {
namespace {

struct DecodeAvx512 {
  // Both halves are normal halves in [0.125, 2), so their fp32 sum is exact;
  // the narrowing, rounded to nearest even by the instruction's own control
  // rather than the processor's mode, is the one rounding the table was built
  // with, and the bits equal the table gather's.
  static __m512 decode16(__m512i s, bool arith) {
    if (!arith) return zmm_lut_gather(s);
    const __m512i halves = zmm_3inst_halves(s);
    const __m256i lo16 = _mm512_castsi512_si256(halves);
    const __m256i hi16 = _mm512_extracti64x4_epi64(halves, 1);
    const __m512 sum = _mm512_add_ps(_mm512_cvtph_ps(lo16), _mm512_cvtph_ps(hi16));
    return _mm512_cvtph_ps(_mm512_cvtps_ph(sum, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
};

void decompress_avx512(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  zmm_decompress<DecodeAvx512>(packed, W, m, k, R);
}

void matvec_avx512(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                   float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  zmm_matvec<DecodeAvx512>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
}

void matmul_avx512(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                   int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                   int64_t blk_end) {
  zmm_matmul<DecodeAvx512>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end);
}

constexpr Kernels kAvx512 = {decompress_avx512, matvec_avx512, matmul_avx512};

}  // namespace

// Returns a constant's address: no vector instruction runs here.
const Kernels* avx512_kernels() { return &kAvx512; }

}  // namespace zor_cpu
