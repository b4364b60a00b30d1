// The AVX-512 tier: the 512-bit kernels with a decode that forms the 3INST
// sum in fp32. Built with AVX-512 F, BW and VL only, the features its
// processor check guarantees.
#include <immintrin.h>

#include "zor_cpu_x86.h"
#include "zor_tier_prelude.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl")

#include "zor_trellis_cpu_zmm.h"
#include "zor_trellis_search_pass.h"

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
constexpr KernelProbes kAvx512Probes = vec_probes<Zmm, ZmmDecode<SumFp32>>();

}  // namespace
}  // namespace zor_cpu

#pragma GCC pop_options

namespace zor_cpu {

// The tier's row of the tier table: baseline code, returning constants.
bool avx512_cpu_supported() { return x86_cpu_meets(kAvx512Requirement); }
const Kernels* avx512_kernels() { return &kAvx512; }
const KernelProbes* avx512_probes() { return &kAvx512Probes; }
TrellisPassFn avx512_trellis_pass() { return &trellis_pass<16>; }

}  // namespace zor_cpu
