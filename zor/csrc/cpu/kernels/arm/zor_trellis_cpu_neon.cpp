// The neon tier: the vector kernels with 128-bit vectors (four lanes of a
// tile column per word vector) and a decode that forms the 3INST sum in
// fp32, the trellis search pass on eight 16-bit lanes, and the tier's row.
// Advanced SIMD is part of every AArch64 processor's baseline, so this unit
// needs no target section; the decode with half-precision arithmetic, which
// only some processors have, is in zor_trellis_cpu_neon_fp16.cpp.
#include "kernels/arm/zor_cpu_arm.h"
#include "kernels/zor_tier_prelude.h"

#include "kernels/arm/zor_trellis_cpu_neon.h"
#include "kernels/zor_trellis_search_pass.h"

namespace zor_cpu {

// The half-precision decode, from its own unit.
DecodeForm neon_fp16_form();

namespace {

// The fp32 value of the half a step leaves in the high 16 bits of each
// 32-bit element: the arithmetic shift puts its sign and its 12 low bits in
// place, and (shifted & kHalfKeep) ^ kHalfSet masks, xors and widens it.
inline float32x4_t half_in_high(uint32x4_t raw) {
  const uint32x4_t shifted = vreinterpretq_u32_s32(vshrq_n_s32(vreinterpretq_s32_u32(raw), 3));
  return vreinterpretq_f32_u32(veorq_u32(vandq_u32(shifted, vdupq_n_u32(kHalfKeep)), vdupq_n_u32(kHalfSet)));
}

// The same for the half in the low 16 bits, first moved to the high ones.
inline float32x4_t half_in_low(uint32x4_t raw) { return half_in_high(vshlq_n_u32(raw, 16)); }

// The exact sum of two halves rounded to fp16 precision, to nearest even in
// a thread that rounds to nearest (see arith_exact).
inline float32x4_t round_to_half(float32x4_t sum) {
  const float32x4_t g = vmulq_f32(sum, vdupq_n_f32(kSplitMul));
  return vfmaq_f32(g, sum, vdupq_n_f32(kSplitSub));
}

// The decode of 8 states in tile order (element e of w0 the upper tile's
// lane e, of w1 the lower tile's): the table gather, or the sums of the
// halves in fp32 rounded to fp16 precision.
struct DecodeNeon {
  static constexpr WeightOrder kOrder = ORDER_TILES;

  // The rounding above is to nearest only in a thread whose mode is (the
  // default, which a thread rarely leaves); elsewhere calls gather.
  static bool arith_exact() { return neon_rounds_to_nearest(); }

  template <bool kArith>
  static void weights(uint32x4_t s, float32x4_t& w0, float32x4_t& w1) {
    if constexpr (!kArith) {
      neon_lut_weights(s, w0, w1);
    } else {
      uint32x4_t upper, lower;
      neon_3inst_step(s, upper, lower);
      w0 = round_to_half(vaddq_f32(half_in_high(upper), half_in_low(upper)));
      w1 = round_to_half(vaddq_f32(half_in_high(lower), half_in_low(lower)));
    }
  }

  // fp16 patterns in the order of the states (the narrowing is exact).
  template <bool kArith>
  static uint32x4_t halves(uint32x4_t s) {
    float32x4_t w0, w1;
    weights<kArith>(s, w0, w1);
    const uint16x4_t upper = vreinterpret_u16_f16(vcvt_f16_f32(w0));
    const uint16x4_t lower = vreinterpret_u16_f16(vcvt_f16_f32(w1));
    return vreinterpretq_u32_u16(vcombine_u16(vzip1_u16(upper, lower), vzip2_u16(upper, lower)));
  }
};

constexpr Kernels kNeon = vec_kernels<Neon128, DecodeNeon>();

// ------------------------------------------------------- trellis search ----

// The search pass's lanes: eight 16-bit integers.
struct SearchLanesNeon {
  using Vec = uint16x8_t;
  static constexpr int W = 8;
  static constexpr bool kMaskDecisions = false;
  static Vec load(const void* p) { return vld1q_u16(static_cast<const uint16_t*>(p)); }
  static void store(void* p, Vec v) { vst1q_u16(static_cast<uint16_t*>(p), v); }
  static Vec splat(uint16_t x) { return vdupq_n_u16(x); }
  static Vec add(Vec a, Vec b) { return vaddq_u16(a, b); }
  static Vec sub(Vec a, Vec b) { return vsubq_u16(a, b); }
  // The rounding doubling multiply: (2 d^2 + 2^15) >> 16, which saturates
  // only for d = -32768, a difference the costs never reach (|X - T| <=
  // 16272 + 16384).
  static Vec square_rounded(Vec d) {
    const int16x8_t s = vreinterpretq_s16_u16(d);
    return vreinterpretq_u16_s16(vqrdmulhq_s16(s, s));
  }
  // n is a constant once the loop over runs is unrolled.
  static Vec shift_left(Vec v, int n) { return vshlq_u16(v, vdupq_n_s16(int16_t(n))); }
  static Vec bit_or(Vec a, Vec b) { return vorrq_u16(a, b); }
  static Vec add_saturated(Vec a, Vec b) { return vqaddq_u16(a, b); }
  static Vec min(Vec a, Vec b) { return vminq_u16(a, b); }
  static void keep_lower(Vec& low, Vec& arg, Vec c, Vec u) {
    arg = vbslq_u16(vcltq_u16(c, low), u, arg);
    low = vminq_u16(low, c);
  }
  template <int R>
  static Vec spread(const uint16_t* p) {
    if constexpr (R >= 3) {
      return splat(p[0]);
    } else {
      const uint8x16_t run = vld1q_u8(reinterpret_cast<const uint8_t*>(p));
      return vreinterpretq_u16_u8(vqtbl1q_u8(run, vld1q_u8(kSpreadControl<R>.bytes)));
    }
  }
  static uint16_t lowest(Vec v) { return vminvq_u16(v); }
};

// The formulation every AArch64 processor runs.
constexpr DecodeForm kFp32Form = {"fp32-sum", &kNeon, vec_decode_peak<Neon128, DecodeNeon>};

// Processors with half-precision arithmetic in Advanced SIMD (and in its
// scalar instructions, which the compiler may use in that unit).
constexpr uint64_t kFp16Requirement = kHwcapAsimd | kHwcapFphp | kHwcapAsimdhp;

}  // namespace

// The tier's row of the tier table: baseline code, returning constants.
bool neon_cpu_supported() { return arm_cpu_meets(kHwcapAsimd); }
const Kernels* neon_kernels() {
  return arm_cpu_meets(kFp16Requirement) ? neon_fp16_form().kernels : &kNeon;
}
const KernelProbes* neon_probes() {
  // Every formulation this processor runs: the half-precision one only
  // where it has half-precision arithmetic.
  static const DecodeForm forms[] = {kFp32Form, neon_fp16_form()};
  static const KernelProbes probes = {vec_group_states<Neon128>, forms,
                                      arm_cpu_meets(kFp16Requirement) ? 2 : 1};
  return &probes;
}
const TrellisSearch* neon_trellis_search() { return &kTrellisSearch<SearchLanesNeon>; }

}  // namespace zor_cpu
