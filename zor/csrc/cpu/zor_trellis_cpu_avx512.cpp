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

// ------------------------------------------------------- trellis search ----

// Word indices that give 16-bit lane l word l >> 1 of a vector.
struct HalfIndex {
  alignas(64) uint16_t words[32];
  constexpr HalfIndex() : words() {
    for (int l = 0; l < 32; ++l) words[l] = uint16_t(l >> 1);
  }
};
constexpr HalfIndex kHalfIndex{};

// The search pass's lanes: thirty-two 16-bit integers (AVX-512 BW).
struct SearchLanesZmm {
  using Vec = __m512i;
  static constexpr int W = 32;
  static constexpr bool kMaskDecisions = true;
  static Vec load(const void* p) { return _mm512_loadu_si512(p); }
  static void store(void* p, Vec v) { _mm512_storeu_si512(p, v); }
  static Vec splat(uint16_t x) { return _mm512_set1_epi16(short(x)); }
  static Vec add(Vec a, Vec b) { return _mm512_add_epi16(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm512_sub_epi16(a, b); }
  static Vec square_rounded(Vec d) { return _mm512_mulhrs_epi16(d, d); }
  static Vec add_saturated(Vec a, Vec b) { return _mm512_adds_epu16(a, b); }
  static Vec min(Vec a, Vec b) { return _mm512_min_epu16(a, b); }
  // A mask register holds the decisions of a run: storing it costs no vector
  // operation, where keeping the argmin in a vector would cost two.
  static __mmask32 keep_lower(Vec& low, Vec c) {
    const __mmask32 lower = _mm512_cmplt_epu16_mask(c, low);
    low = _mm512_min_epu16(low, c);
    return lower;
  }
  template <int R>
  static Vec spread(const uint16_t* p) {
    if constexpr (R == 1) {
      // Sixteen words: a quarter of a vector cannot hold all that its lanes
      // need, so a word permutation spreads them.
      const Vec half = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
      return _mm512_permutexvar_epi16(load(kHalfIndex.words), half);
    } else {
      const Vec run = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      return _mm512_shuffle_epi8(run, load(kSpreadControl<R>.bytes));
    }
  }
  // In registers: a vector stored to memory here would keep the running
  // minimum of a step in memory too.
  static uint16_t lowest(Vec v) {
    const __m256i m = _mm256_min_epu16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    const __m128i h = _mm_min_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    return uint16_t(_mm_cvtsi128_si32(_mm_minpos_epu16(h)));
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
TrellisPassFn avx512_trellis_pass() { return &trellis_pass<SearchLanesZmm>; }

}  // namespace zor_cpu
