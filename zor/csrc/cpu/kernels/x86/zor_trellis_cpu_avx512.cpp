// The AVX-512 tier: the 512-bit kernels with a decode that needs no
// half-precision arithmetic, in two formulations of the linear congruential
// step (16-bit and 32-bit multiplies), one chosen for this processor. Built
// with AVX-512 F, BW and VL only, the features its processor check
// guarantees.
#include <immintrin.h>

#include "kernels/x86/zor_cpu_x86.h"
#include "kernels/zor_tier_prelude.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl")

#include "kernels/x86/zor_trellis_cpu_zmm.h"
#include "kernels/zor_trellis_search_pass.h"

// As in the width record: GCC 12 takes the undefined pass-through operands
// of its own AVX-512 intrinsics for uninitialised reads of ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace zor_cpu {
namespace {

constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// The fp32 value of the half a step leaves in the high 16 bits of each
// 32-bit element (masked, xored and widened in one three-input operation,
// (a & b) ^ c, after the shift).
inline __m512 half_in_high(__m512i raw) {
  return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
      _mm512_srai_epi32(raw, 3), _mm512_set1_epi32(int(kHalfKeep)), _mm512_set1_epi32(int(kHalfSet)), 0x6A));
}

// The same for the half in the low 16 bits: a multiply-add of 16-bit pairs
// (the low one by 2^13, the high one by 0) sign-extends it and moves it where
// the shift above moves a high half.
inline __m512 half_in_low(__m512i raw) {
  const __m512i moved = _mm512_madd_epi16(raw, _mm512_set1_epi32(1 << 13));
  return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
      moved, _mm512_set1_epi32(int(kHalfKeep)), _mm512_set1_epi32(int(kHalfSet)), 0x6A));
}

// The exact sum of two halves rounded to fp16 precision, to nearest even by
// the rounding fixed in the instructions, whatever the thread's mode.
inline __m512 round_to_half(__m512 sum) {
  const __m512 g = _mm512_mul_round_ps(sum, _mm512_set1_ps(kSplitMul), kNearest);
  return _mm512_fmadd_round_ps(sum, _mm512_set1_ps(kSplitSub), g, kNearest);
}

// The two steps, each giving the exact sums of the two halves of the 16
// upper-tile and the 16 lower-tile states of a word vector. The 16-bit step
// leaves the low halves of both tiles in one vector and the high halves in
// another; the 32-bit step (one 32-bit multiply per state, for processors
// that run it as fast as a 16-bit one) leaves each state's two halves in
// one element.
struct Step16 {
  static void sums(__m512i s, __m512& upper, __m512& lower) {
    __m512i l, h;
    zmm_3inst_step16(s, l, h);
    upper = _mm512_add_ps(half_in_low(h), half_in_low(l));
    lower = _mm512_add_ps(half_in_high(h), half_in_high(l));
  }
};

struct Step32 {
  static __m512 sum(__m512i state) {
    const __m512i r = _mm512_add_epi32(_mm512_mullo_epi32(state, _mm512_set1_epi32(int(kLcgMul))),
                                       _mm512_set1_epi32(int(kLcgAdd)));
    return _mm512_add_ps(half_in_high(r), half_in_low(r));
  }
  static void sums(__m512i s, __m512& upper, __m512& lower) {
    upper = sum(_mm512_and_si512(s, _mm512_set1_epi32(0xFFFF)));
    lower = sum(_mm512_srli_epi32(s, 16));
  }
};

// The decode of 32 states in tile order (element e of w0 the upper tile's
// lane e, of w1 the lower tile's): the table gather, or a step's sums rounded
// to fp16 precision.
template <typename Step>
struct DecodeNoHalfArith {
  static constexpr WeightOrder kOrder = ORDER_TILES;
  // Every rounding is fixed in its instruction.
  static bool arith_exact() { return true; }

  template <bool kArith>
  static void weights(__m512i s, __m512& w0, __m512& w1) {
    if constexpr (!kArith) {
      w0 = _mm512_i32gather_ps(_mm512_and_si512(s, _mm512_set1_epi32(0xFFFF)), g_lut32, 4);
      w1 = _mm512_i32gather_ps(_mm512_srli_epi32(s, 16), g_lut32, 4);
    } else {
      Step::sums(s, w0, w1);
      w0 = round_to_half(w0);
      w1 = round_to_half(w1);
    }
  }

  // fp16 patterns in the order of the states (the narrowing is exact).
  template <bool kArith>
  static __m512i halves(__m512i s) {
    __m512 w0, w1;
    weights<kArith>(s, w0, w1);
    alignas(64) static constexpr int16_t kInterleave[32] = {
        0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6, 38, 7, 39,
        8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
    return _mm512_permutex2var_epi16(_mm512_castsi256_si512(_mm512_cvtps_ph(w0, kNearest)),
                                     _mm512_load_si512(kInterleave),
                                     _mm512_castsi256_si512(_mm512_cvtps_ph(w1, kNearest)));
  }
};

using DecodeStep16 = DecodeNoHalfArith<Step16>;
using DecodeStep32 = DecodeNoHalfArith<Step32>;


constexpr Kernels kAvx512Step16 = vec_kernels<Zmm, DecodeStep16>();
constexpr Kernels kAvx512Step32 = vec_kernels<Zmm, DecodeStep32>();
constexpr DecodeForm kAvx512Forms[] = {
    {"step16", &kAvx512Step16, vec_decode_peak<Zmm, DecodeStep16>},
    {"step32", &kAvx512Step32, vec_decode_peak<Zmm, DecodeStep32>},
};
constexpr KernelProbes kAvx512Probes = {vec_group_states<Zmm>, kAvx512Forms, 2};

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

}  // namespace
}  // namespace zor_cpu

#pragma GCC diagnostic pop
#pragma GCC pop_options

namespace zor_cpu {

// The tier's row of the tier table: baseline code, returning constants. It
// runs where the processor has the instruction sets of the target section
// and the operating system saves the opmask and ZMM state (AVX2 is not
// needed).
constexpr X86Features kAvx512Requirement = {kLeaf1EcxOsxsave, kAvx512Ebx, 0, kXcr0Zmm};
bool avx512_cpu_supported() { return x86_cpu_meets(kAvx512Requirement); }
const Kernels* avx512_kernels() { return kAvx512Forms[x86_cheap_mul32() ? 1 : 0].kernels; }
const KernelProbes* avx512_probes() { return &kAvx512Probes; }
const TrellisSearch* avx512_trellis_search() { return &kTrellisSearch<SearchLanesZmm>; }

}  // namespace zor_cpu
