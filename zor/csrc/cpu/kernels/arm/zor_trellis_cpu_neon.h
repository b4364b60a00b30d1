// The 128-bit width record of the vector kernels, shared by the two units of
// the neon tier (the decode without and with half-precision arithmetic), and
// the part of their decodes both compute the same way.
//
// Everything here has internal linkage so that each unit keeps its own copy.
#pragma once

#include <arm_neon.h>

#include "kernels/zor_trellis_cpu_vector.h"

namespace zor_cpu {
namespace {

// Four lanes per word vector (one 32-bit element per lane, the upper tile's
// state in its low half), four lanes of one tile per float vector.
struct Neon128 {
  using Words = uint32x4_t;
  using Floats = float32x4_t;
  using Row = uint16x8x2_t;  // the 16 fp16 weights of one tile row
  static constexpr int kLanes = 4;
  static constexpr int kRegisters = 32;

  static Floats zero() { return vdupq_n_f32(0.0f); }
  static Floats fma(Floats a, Floats b, Floats c) { return vfmaq_f32(c, a, b); }
  static void store(float* p, Floats v) { vst1q_f32(p, v); }
  static void store_words(uint32_t* p, Words v) { vst1q_u32(p, v); }
  static Words load_words(const uint32_t* p) { return vld1q_u32(p); }
  static Words splat_words(uint16_t v) { return vreinterpretq_u32_u16(vdupq_n_u16(v)); }
  static Words add_words(Words a, Words b) {
    return vreinterpretq_u32_u16(vaddq_u16(vreinterpretq_u16_u32(a), vreinterpretq_u16_u32(b)));
  }
  // The first four floats of an activation pattern: elements are lanes.
  static Floats load_x(const float* p) { return vld1q_f32(p); }
  // v as the compiler must hold it: in a register, computed once.
  static Floats in_register(Floats v) {
    asm volatile("" : "+w"(v));
    return v;
  }

  template <int S>
  static Words funnel_left(Words hi, Words lo, std::integral_constant<int, S>) {
    const uint16x8_t h = vreinterpretq_u16_u32(hi), l = vreinterpretq_u16_u32(lo);
    return vreinterpretq_u32_u16(vorrq_u16(vshlq_n_u16(h, S), vshrq_n_u16(l, 16 - S)));
  }

  // The Hadamard transform's arithmetic on four floats.
  static constexpr int kFloats = 4;
  static Floats loadu(const float* p) { return vld1q_f32(p); }
  static void storeu(float* p, Floats v) { vst1q_f32(p, v); }
  static Floats add(Floats a, Floats b) { return vaddq_f32(a, b); }
  static Floats sub(Floats a, Floats b) { return vsubq_f32(a, b); }
  static Floats div(Floats a, float b) { return vdivq_f32(a, vdupq_n_f32(b)); }
  // One butterfly stage of span H < 4 inside the vector: lane i and its
  // partner i ^ H become (lower + upper) in the lower lane, (lower - upper)
  // in the upper one, with the operands in that order.
  template <int H>
  static Floats butterfly(Floats v) {
    static_assert(H == 1 || H == 2, "spans inside four floats");
    const Floats partner = H == 1 ? vrev64q_f32(v) : vextq_f32(v, v, 2);
    alignas(16) static constexpr uint32_t kUpper[2][4] = {{0, ~0u, 0, ~0u}, {0, 0, ~0u, ~0u}};
    return vbslq_f32(vld1q_u32(kUpper[H / 2]), vsubq_f32(partner, v), vaddq_f32(v, partner));
  }

  // u[sk][lb][q]: stream words q (bits 16q..16q+15 after the start of each
  // lane's chunk) of lanes 4*lb .. 4*lb+3, upper tile of tile column sk in
  // the low halves, lower tile in the high halves. The chunks are cut as the
  // layout defines them; the stream words follow from each lane's chunk and
  // the next lanes' (the stream is circular, so lane 31 continues into lane
  // 0).
  template <int R>
  static void stream_words(const uint16_t* buf, Words u[2][8][3]) {
    // chunk[c][l] for lanes 0..31 and again 0..3 after them.
    alignas(16) uint32_t chunk[4][36];
    for (int l = 0; l < 32; ++l) {
      uint32_t c4[4];
      lane_chunks<R>(buf, l, c4);
      for (int c = 0; c < 4; ++c) chunk[c][l] = c4[c];
    }
    for (int c = 0; c < 4; ++c) {
      for (int l = 0; l < 4; ++l) chunk[c][32 + l] = chunk[c][l];
    }
    for (int sk = 0; sk < 2; ++sk) {
      for (int lb = 0; lb < 8; ++lb) {
        uint32x4_t words[2][3];  // [tile][q], 16 bits in each element
        for (int tile = 0; tile < 2; ++tile) {
          const uint32_t* ch = chunk[kSlotMap[tile][sk]] + 4 * lb;
          const uint32x4_t c0 = vld1q_u32(ch), c1 = vld1q_u32(ch + 1);
          const uint32x4_t low16 = vdupq_n_u32(0xFFFF);
          if constexpr (R == 1) {
            // Chunks of 8 bits: each word is two chunks.
            const uint32x4_t c2 = vld1q_u32(ch + 2), c3 = vld1q_u32(ch + 3);
            words[tile][0] = vorrq_u32(vshlq_n_u32(c0, 8), c1);
            words[tile][1] = vorrq_u32(vshlq_n_u32(c2, 8), c3);
          } else if constexpr (R == 2) {
            words[tile][0] = c0;
            words[tile][1] = c1;
          } else if constexpr (R == 3) {
            // Chunks of 24 bits: the next chunk's top byte ends the second word.
            words[tile][0] = vshrq_n_u32(c0, 8);
            words[tile][1] = vorrq_u32(vandq_u32(vshlq_n_u32(c0, 8), low16), vshrq_n_u32(c1, 16));
            words[tile][2] = vandq_u32(c1, low16);
          } else {
            words[tile][0] = vshrq_n_u32(c0, 16);
            words[tile][1] = vandq_u32(c0, low16);
            words[tile][2] = vshrq_n_u32(c1, 16);
          }
        }
        for (int q = 0; q < (R <= 2 ? 2 : 3); ++q) u[sk][lb][q] = vsliq_n_u32(words[0][q], words[1][q], 16);
      }
    }
  }

  // The tile rows of one lane block's fp16 weights (h[j]: state j of its 4
  // lanes, both tiles): sink(submi, row, halves) for each of its rows (the
  // lanes' quad, 8 further down for the lower half), halves holding the
  // row's 16 columns.
  template <typename Sink>
  static void tile_rows(const Words h[8], Sink&& sink) {
    for (int half = 0; half < 2; ++half) {
      // Columns 2d, 2d+1 of lane d come from states (j, j+1) = kLaneStates
      // of the half; columns 8 + 2d, 9 + 2d from the next two.
      const int* j = kLaneStates.j[half];
      uint32x4_t cols[2][2];  // [columns 0..7 or 8..15][tile]
      for (int side = 0; side < 2; ++side) {
        const uint16x8_t a = vreinterpretq_u16_u32(h[j[2 * side]]);
        const uint16x8_t b = vreinterpretq_u16_u32(h[j[2 * side + 1]]);
        // (upper a, upper b), (lower a, lower b) for lanes 0, 1 | 2, 3.
        const uint32x4_t first = vreinterpretq_u32_u16(vzip1q_u16(a, b));
        const uint32x4_t second = vreinterpretq_u32_u16(vzip2q_u16(a, b));
        cols[side][0] = vuzp1q_u32(first, second);
        cols[side][1] = vuzp2q_u32(first, second);
      }
      for (int submi = 0; submi < 2; ++submi) {
        sink(submi, 8 * half, Row{{vreinterpretq_u16_u32(cols[0][submi]), vreinterpretq_u16_u32(cols[1][submi])}});
      }
    }
  }

  static void store_row_f16(uint16_t* dst, Row row) {
    vst1q_u16(dst, row.val[0]);
    vst1q_u16(dst + 8, row.val[1]);
  }
  static float32x4_t widen(uint16x4_t halves) { return vcvt_f32_f16(vreinterpret_f16_u16(halves)); }
  static void store_row_f32(float* dst, Row row) {
    for (int i = 0; i < 2; ++i) {
      vst1q_f32(dst + 8 * i, widen(vget_low_u16(row.val[i])));
      vst1q_f32(dst + 8 * i + 4, widen(vget_high_u16(row.val[i])));
    }
  }
  // bf16 to nearest even: add 0x7FFF and the lowest kept bit, keep the high
  // half (weights are finite, so no NaN needs care).
  static uint16x4_t bf16_of(uint16x4_t halves) {
    const uint32x4_t f = vreinterpretq_u32_f32(widen(halves));
    const uint32x4_t odd = vandq_u32(vshrq_n_u32(f, 16), vdupq_n_u32(1));
    return vshrn_n_u32(vaddq_u32(vaddq_u32(f, vdupq_n_u32(0x7FFF)), odd), 16);
  }
  static void store_row_bf16(uint16_t* dst, Row row) {
    for (int i = 0; i < 2; ++i) {
      vst1q_u16(dst + 8 * i, vcombine_u16(bf16_of(vget_low_u16(row.val[i])), bf16_of(vget_high_u16(row.val[i]))));
    }
  }
};

// The table gather of four states, which Advanced SIMD has no instruction
// for: four loads.
inline float32x4_t neon_lut_gather(uint32x4_t s) {
  alignas(16) uint32_t idx[4];
  vst1q_u32(idx, s);
  alignas(16) const float w[4] = {g_lut32[idx[0]], g_lut32[idx[1]], g_lut32[idx[2]], g_lut32[idx[3]]};
  return vld1q_f32(w);
}

// The weights of a word vector's upper-tile states (w0) and lower-tile
// states (w1) from the table.
inline void neon_lut_weights(uint32x4_t s, float32x4_t& w0, float32x4_t& w1) {
  w0 = neon_lut_gather(vandq_u32(s, vdupq_n_u32(0xFFFF)));
  w1 = neon_lut_gather(vshrq_n_u32(s, 16));
}

// The linear congruential step of the 3INST decode of the four upper-tile
// and the four lower-tile states of a word vector (zero-extended to 32
// bits): each element holds a state's two raw halves, to be masked and
// xored into fp16 patterns.
inline void neon_3inst_step(uint32x4_t s, uint32x4_t& upper, uint32x4_t& lower) {
  const uint32x4_t mul = vdupq_n_u32(kLcgMul), add = vdupq_n_u32(kLcgAdd);
  upper = vmlaq_u32(add, vandq_u32(s, vdupq_n_u32(0xFFFF)), mul);
  lower = vmlaq_u32(add, vshrq_n_u32(s, 16), mul);
}

// Whether this thread rounds to nearest (FPCR.RMode 0): the decodes' one
// rounding, a half-precision addition or the fp32 split below, takes the
// thread's mode, and only this one is the table's.
inline bool neon_rounds_to_nearest() {
  uint64_t fpcr;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  return ((fpcr >> 22) & 3u) == 0;
}

}  // namespace
}  // namespace zor_cpu
