// The AVX-512 tier: the 512-bit kernels with a decode that forms the 3INST
// sum in fp32. Built with AVX-512 F, BW and VL only, the features its
// processor check guarantees.
#include "zor_trellis_cpu_zmm.h"

namespace zor_cpu {
namespace {

// Both halves are normal halves in [0.125, 2), so their fp32 sum is exact;
// the narrowing, rounded to nearest even by the instruction's own control
// rather than the processor's mode, is the one rounding the table was built
// with, and the bits equal the table gather's.
struct SumFp32 {
  static __m512i add(__m512i lo, __m512i hi) {
    __m512 lo0, lo1, hi0, hi1;
    zmm_widen(lo, lo0, lo1);
    zmm_widen(hi, hi0, hi1);
    return zmm_narrow(_mm512_add_ps(lo0, hi0), _mm512_add_ps(lo1, hi1));
  }
};

constexpr Kernels kAvx512 = vec_kernels<Zmm, ZmmDecode<SumFp32>>();

}  // namespace

// Returns a constant's address: no vector instruction runs here.
const Kernels* avx512_kernels() { return &kAvx512; }

}  // namespace zor_cpu
