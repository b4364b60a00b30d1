// The neon tier's decode with the half-precision arithmetic of ARMv8.2-A:
// the 128-bit kernels with the two halves of the 3INST sum added in half
// precision. The unit is built for baseline ARMv8-A; the target section
// below is compiled for ARMv8.2-A with half-precision arithmetic, which the
// tier's row checks for before it hands out these kernels.
#include "kernels/zor_tier_prelude.h"

#pragma GCC push_options
#pragma GCC target("arch=armv8.2-a+fp16")

#include "kernels/arm/zor_trellis_cpu_neon.h"

namespace zor_cpu {
namespace {

// The decode of 8 states in tile order (element e of w0 the upper tile's
// lane e, of w1 the lower tile's): the table gather, or the step's halves,
// masked and xored into fp16 patterns, and one half-precision addition of
// the eight pairs, which rounds each exact sum to nearest even in a thread
// that rounds to nearest: the single rounding the table was built with.
struct DecodeNeonFp16 {
  static constexpr WeightOrder kOrder = ORDER_TILES;

  // The addition takes the thread's rounding mode; elsewhere calls gather.
  static bool arith_exact() { return neon_rounds_to_nearest(); }

  // The eight sums as fp16, upper tile's lanes first.
  static float16x8_t sums(uint32x4_t s) {
    uint32x4_t upper, lower;
    neon_3inst_step(s, upper, lower);
    const uint32x4_t mask = vdupq_n_u32(kDecodeMask), flip = vdupq_n_u32(kDecodeXor);
    upper = veorq_u32(vandq_u32(upper, mask), flip);
    lower = veorq_u32(vandq_u32(lower, mask), flip);
    const uint16x8_t low_halves = vcombine_u16(vmovn_u32(upper), vmovn_u32(lower));
    const uint16x8_t high_halves = vcombine_u16(vshrn_n_u32(upper, 16), vshrn_n_u32(lower, 16));
    return vaddq_f16(vreinterpretq_f16_u16(low_halves), vreinterpretq_f16_u16(high_halves));
  }

  template <bool kArith>
  static void weights(uint32x4_t s, float32x4_t& w0, float32x4_t& w1) {
    if constexpr (!kArith) {
      neon_lut_weights(s, w0, w1);
    } else {
      const float16x8_t h = sums(s);
      w0 = vcvt_f32_f16(vget_low_f16(h));
      w1 = vcvt_f32_f16(vget_high_f16(h));
    }
  }

  // fp16 patterns in the order of the states (the narrowing of a gathered
  // weight is exact).
  template <bool kArith>
  static uint32x4_t halves(uint32x4_t s) {
    uint16x8_t tiles;
    if constexpr (!kArith) {
      float32x4_t w0, w1;
      neon_lut_weights(s, w0, w1);
      tiles = vreinterpretq_u16_f16(vcombine_f16(vcvt_f16_f32(w0), vcvt_f16_f32(w1)));
    } else {
      tiles = vreinterpretq_u16_f16(sums(s));
    }
    const uint16x4_t upper = vget_low_u16(tiles), lower = vget_high_u16(tiles);
    return vreinterpretq_u32_u16(vcombine_u16(vzip1_u16(upper, lower), vzip2_u16(upper, lower)));
  }
};

constexpr Kernels kNeonFp16 = vec_kernels<Neon128, DecodeNeonFp16>();
constexpr DecodeForm kFp16Form = {"fp16-sum", &kNeonFp16, vec_decode_peak<Neon128, DecodeNeonFp16>};

}  // namespace
}  // namespace zor_cpu

#pragma GCC pop_options

namespace zor_cpu {

// The formulation for the tier's row: baseline code, returning a constant.
DecodeForm neon_fp16_form() { return kFp16Form; }

}  // namespace zor_cpu
