// The AVX-512-FP16 tier: the 512-bit kernels with a decode that adds the two
// halves of the 3INST sum in half precision. Built with AVX-512 F, BW, VL
// and FP16, the features its processor check guarantees.
#include <immintrin.h>

#include "zor_cpu_x86.h"
#include "zor_tier_prelude.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512fp16")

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
constexpr KernelProbes kFp16Probes = vec_probes<Zmm, ZmmDecode<SumFp16>>();

}  // namespace
}  // namespace zor_cpu

#pragma GCC pop_options

namespace zor_cpu {

// The tier's row of the tier table: baseline code, returning constants.
bool avx512fp16_cpu_supported() { return x86_cpu_meets(kAvx512Fp16Requirement); }
const Kernels* avx512fp16_kernels() { return &kFp16; }
const KernelProbes* avx512fp16_probes() { return &kFp16Probes; }

}  // namespace zor_cpu
