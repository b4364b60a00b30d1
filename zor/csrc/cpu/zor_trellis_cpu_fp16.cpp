// The AVX-512-FP16 tier: the 512-bit kernels with a decode that adds the two
// halves of the 3INST sum in half precision. Built with AVX-512 F, BW, VL
// and FP16, the features its processor check guarantees.
#include "zor_trellis_cpu_zmm.h"

namespace zor_cpu {
namespace {

struct DecodeFp16 {
  // One half-precision addition of 32 lane pairs rounds each exact sum to
  // nearest even, by the rounding fixed in the instruction rather than the
  // thread's mode: the single rounding the table was built with, so the bits
  // equal the table gather's.
  template <bool kArith>
  static __m512i halves(__m512i s) {
    if constexpr (!kArith) {
      __m512 w0, w1;
      zmm_lut_weights(s, w0, w1);
      return zmm_narrow(w0, w1);
    } else {
      __m512i lo, hi;
      zmm_3inst_halves(s, lo, hi);
      return _mm512_castph_si512(_mm512_add_round_ph(_mm512_castsi512_ph(lo), _mm512_castsi512_ph(hi),
                                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
  }

  template <bool kArith>
  static void weights(__m512i s, __m512& w0, __m512& w1) {
    if constexpr (!kArith) {
      zmm_lut_weights(s, w0, w1);
    } else {
      zmm_widen(halves<true>(s), w0, w1);
    }
  }
};

void decompress_fp16(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  vec_decompress<Zmm, DecodeFp16>(packed, W, m, k, R);
}

void matvec_fp16(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  vec_matvec<Zmm, DecodeFp16>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
}

void matmul_fp16(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                 int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                 int64_t blk_end) {
  vec_matmul<Zmm, DecodeFp16>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end);
}

constexpr Kernels kFp16 = {decompress_fp16, matvec_fp16, matmul_fp16, vec_decode_panel<Zmm, DecodeFp16>,
                        vec_group_states<Zmm>, vec_decode_peak<Zmm, DecodeFp16>};

}  // namespace

// Returns a constant's address: no vector instruction runs here.
const Kernels* avx512fp16_kernels() { return &kFp16; }

}  // namespace zor_cpu
