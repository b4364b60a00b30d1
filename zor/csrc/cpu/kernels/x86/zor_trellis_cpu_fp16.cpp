// The AVX-512-FP16 tier: the 512-bit kernels with a decode that adds the two
// halves of the 3INST sum in half precision. Built with AVX-512 F, BW, VL
// and FP16, the features its processor check guarantees.
#include <immintrin.h>

#include "kernels/x86/zor_cpu_x86.h"
#include "kernels/zor_tier_prelude.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512fp16")

#include "kernels/x86/zor_trellis_cpu_zmm.h"

namespace zor_cpu {
namespace {

// The 32 fp32 weights of 32 fp16 patterns, in their order.
inline void widen(__m512i halves, __m512& w0, __m512& w1) {
  w0 = _mm512_cvtph_ps(_mm512_castsi512_si256(halves));
  w1 = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(halves, 1));
}

// The decode of 32 states in the order of their 16-bit lanes: the table
// gather, or the 16-bit step, masked and xored into two fp16 patterns, and
// one half-precision addition of the 32 lane pairs, which rounds each exact
// sum to nearest even by the rounding fixed in the instruction rather than
// the thread's mode: the single rounding the table was built with, so the
// bits equal the table gather's.
struct DecodeFp16 {
  static constexpr WeightOrder kOrder = ORDER_LANE_PAIRS;
  // Every rounding is fixed in its instruction.
  static bool arith_exact() { return true; }

  static void lut_weights(__m512i s, __m512& w0, __m512& w1) {
    w0 = _mm512_i32gather_ps(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(s)), g_lut32, 4);
    w1 = _mm512_i32gather_ps(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(s, 1)), g_lut32, 4);
  }

  template <bool kArith>
  static __m512i halves(__m512i s) {
    if constexpr (!kArith) {
      // Every decoded weight is an fp16 value, so the narrowing is exact.
      constexpr int kExact = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
      __m512 w0, w1;
      lut_weights(s, w0, w1);
      return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtps_ph(w0, kExact)),
                                _mm512_cvtps_ph(w1, kExact), 1);
    } else {
      __m512i l, h;
      zmm_3inst_step16(s, l, h);
      const __m512i mask = _mm512_set1_epi16(int16_t(kDecodeMask & 0xFFFF));
      const __m512i flip = _mm512_set1_epi16(int16_t(kDecodeXor & 0xFFFF));
      const __m512i lo = _mm512_ternarylogic_epi32(l, mask, flip, 0x6A);  // (a & b) ^ c
      const __m512i hi = _mm512_ternarylogic_epi32(h, mask, flip, 0x6A);
      return _mm512_castph_si512(_mm512_add_round_ph(_mm512_castsi512_ph(lo), _mm512_castsi512_ph(hi),
                                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
  }

  template <bool kArith>
  static void weights(__m512i s, __m512& w0, __m512& w1) {
    if constexpr (!kArith) {
      lut_weights(s, w0, w1);
    } else {
      widen(halves<true>(s), w0, w1);
    }
  }
};

constexpr Kernels kFp16 = vec_kernels<Zmm, DecodeFp16>();
constexpr DecodeForm kFp16Forms[] = {{"fp16-sum", &kFp16, vec_decode_peak<Zmm, DecodeFp16>}};
constexpr KernelProbes kFp16Probes = {vec_group_states<Zmm>, kFp16Forms, 1};

}  // namespace
}  // namespace zor_cpu

#pragma GCC pop_options

namespace zor_cpu {

// The tier's row of the tier table: baseline code, returning constants. It
// runs where the processor has the instruction sets of the target section
// and the operating system saves the opmask and ZMM state.
constexpr X86Features kAvx512Fp16Requirement = {kLeaf1EcxOsxsave, kAvx512Ebx, kLeaf7EdxAvx512fp16,
                                                 kXcr0Zmm};
bool avx512fp16_cpu_supported() { return x86_cpu_meets(kAvx512Fp16Requirement); }
const Kernels* avx512fp16_kernels() { return &kFp16; }
const KernelProbes* avx512fp16_probes() { return &kFp16Probes; }

}  // namespace zor_cpu
