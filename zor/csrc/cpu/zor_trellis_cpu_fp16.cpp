// The AVX-512-FP16 tier: the 512-bit kernels with a decode that adds the two
// halves of the 3INST sum in half precision. Built with AVX-512 F, BW, VL
// and FP16, the features its processor check guarantees.
#include "zor_trellis_cpu_zmm.h"

namespace zor_cpu {
namespace {

// One half-precision addition of 32 lane pairs rounds each exact sum to
// nearest even, by the rounding fixed in the instruction rather than the
// thread's mode: the single rounding the table was built with, so the bits
// equal the table gather's.
struct SumFp16 {
  static __m512i add(__m512i lo, __m512i hi) {
    return _mm512_castph_si512(_mm512_add_round_ph(_mm512_castsi512_ph(lo), _mm512_castsi512_ph(hi),
                                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
};

constexpr Kernels kFp16 = vec_kernels<Zmm, ZmmDecode<SumFp16>>();

}  // namespace

// Returns a constant's address: no vector instruction runs here.
const Kernels* avx512fp16_kernels() { return &kFp16; }

}  // namespace zor_cpu
