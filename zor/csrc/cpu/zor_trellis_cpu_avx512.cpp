// The AVX-512 tier: the 512-bit kernels with a decode that forms the 3INST
// sum in fp32. Built with AVX-512 F, BW and VL only, the features its
// processor check guarantees.
#include "zor_trellis_cpu_zmm.h"

namespace zor_cpu {
namespace {

struct DecodeAvx512 {
  // Both halves are normal halves in [0.125, 2), so their fp32 sum is exact;
  // the narrowing, rounded to nearest even by the instruction's own control
  // rather than the processor's mode, is the one rounding the table was built
  // with, and the bits equal the table gather's.
  template <bool kArith>
  static __m512i halves(__m512i s) {
    __m512 w0, w1;
    if constexpr (!kArith) {
      zmm_lut_weights(s, w0, w1);
      return zmm_narrow(w0, w1);
    } else {
      __m512i lo, hi;
      zmm_3inst_halves(s, lo, hi);
      __m512 lo0, lo1, hi0, hi1;
      zmm_widen(lo, lo0, lo1);
      zmm_widen(hi, hi0, hi1);
      return zmm_narrow(_mm512_add_ps(lo0, hi0), _mm512_add_ps(lo1, hi1));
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

void decompress_avx512(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  vec_decompress<Zmm, DecodeAvx512>(packed, W, m, k, R);
}

void matvec_avx512(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                   float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  vec_matvec<Zmm, DecodeAvx512>(packed, x, y, m, k, R, wscale, accum, blk_begin, blk_end);
}

void matmul_avx512(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                   int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                   int64_t blk_end) {
  vec_matmul<Zmm, DecodeAvx512>(packed, x, y, B, m, k, R, wscale, accum, blk_begin, blk_end);
}

constexpr Kernels kAvx512 = {decompress_avx512, matvec_avx512, matmul_avx512, vec_decode_panel<Zmm, DecodeAvx512>,
                        vec_group_states<Zmm>, vec_decode_peak<Zmm, DecodeAvx512>};

}  // namespace

// Returns a constant's address: no vector instruction runs here.
const Kernels* avx512_kernels() { return &kAvx512; }

}  // namespace zor_cpu
