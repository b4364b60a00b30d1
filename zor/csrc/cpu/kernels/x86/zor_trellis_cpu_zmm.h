// The 512-bit width record of the vector kernels, shared by the two AVX-512
// tiers, and the part of the 3INST decode both compute the same way.
//
// Included only in target sections built for AVX-512 F, BW and VL;
// everything here has internal linkage so that each unit keeps its own copy.
#pragma once

// GCC 12 takes the deliberately undefined pass-through operands inside its
// own AVX-512 intrinsics for uninitialised reads of ours: silenced for this
// header's code only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include "kernels/zor_trellis_cpu_vector.h"

namespace zor_cpu {
namespace {

// Sixteen lanes per word vector (one 32-bit element per lane, the upper
// tile's state in its low half), eight lanes of both tiles per float vector.
struct Zmm {
  using Words = __m512i;
  using Floats = __m512;
  using Row = __m256i;  // the 16 fp16 weights of one tile row
  static constexpr int kLanes = 16;
  static constexpr int kRegisters = 32;

  static Floats zero() { return _mm512_setzero_ps(); }
  static Floats fma(Floats a, Floats b, Floats c) { return _mm512_fmadd_ps(a, b, c); }
  static void store(float* p, Floats v) { _mm512_store_ps(p, v); }
  static void store_words(uint32_t* p, Words v) { _mm512_store_si512(p, v); }
  static Words load_words(const uint32_t* p) { return _mm512_load_si512(p); }
  static Words splat_words(uint16_t v) { return _mm512_set1_epi16(int16_t(v)); }
  static Words add_words(Words a, Words b) { return _mm512_add_epi16(a, b); }
  // v as the compiler must hold it: in a register, computed once.
  static Floats in_register(Floats v) {
    asm volatile("" : "+v"(v));
    return v;
  }
  // An eight-float activation pattern serves both halves of a float vector.
  static Floats load_x(const float* p) {
    return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double*>(p))));
  }

  template <int S>
  static Words funnel_left(Words hi, Words lo, std::integral_constant<int, S>) {
    return _mm512_or_si512(_mm512_slli_epi16(hi, S), _mm512_srli_epi16(lo, 16 - S));
  }

  // The Hadamard transform's arithmetic on sixteen floats.
  static constexpr int kFloats = 16;
  static Floats loadu(const float* p) { return _mm512_loadu_ps(p); }
  static void storeu(float* p, Floats v) { _mm512_storeu_ps(p, v); }
  static Floats add(Floats a, Floats b) { return _mm512_add_ps(a, b); }
  static Floats sub(Floats a, Floats b) { return _mm512_sub_ps(a, b); }
  static Floats div(Floats a, float b) { return _mm512_div_ps(a, _mm512_set1_ps(b)); }
  // One butterfly stage of span H < 16 inside the vector: lane i and its
  // partner i ^ H become (lower + upper) in the lower lane, (lower - upper)
  // in the upper one, with the operands in that order.
  template <int H>
  static Floats butterfly(Floats v) {
    Floats partner;
    if constexpr (H == 1) {
      partner = _mm512_permute_ps(v, 0xB1);
    } else if constexpr (H == 2) {
      partner = _mm512_permute_ps(v, 0x4E);
    } else if constexpr (H == 4) {
      partner = _mm512_castpd_ps(_mm512_permutex_pd(_mm512_castps_pd(v), 0x4E));
    } else {
      partner = _mm512_shuffle_f32x4(v, v, 0x4E);
    }
    constexpr __mmask16 kUpper = H == 1 ? 0xAAAA : H == 2 ? 0xCCCC : H == 4 ? 0xF0F0 : 0xFF00;
    return _mm512_mask_sub_ps(_mm512_add_ps(v, partner), kUpper, partner, v);
  }

  static __m512i idx(int a0, int step, int a8 = -1) {
    // Element i = a0 + step*i (or a8 + step*(i-8) from element 8 on).
    alignas(64) int32_t v[16];
    for (int i = 0; i < 16; ++i) v[i] = (a8 >= 0 && i >= 8) ? a8 + step * (i - 8) : a0 + step * i;
    return _mm512_load_si512(v);
  }

  // u[sk][lb][q]: stream words q (bits 16q..16q+15 after the start of each
  // lane's chunk) of lanes 16*lb .. 16*lb+15, upper tile of tile column sk in
  // the low halves, lower tile in the high halves.
  template <int R>
  static void stream_words(const uint16_t* buf, Words u[2][2][3]) {
    if constexpr (R == 1) {
      // A lane is one 32-bit word whose bytes are the chunks of slots 0..3;
      // a state spans the chunks of four consecutive lanes.
      const __m512i lanes0 = _mm512_loadu_si512(buf), lanes1 = _mm512_loadu_si512(buf + 32);
      const __m512i next0 = _mm512_alignr_epi32(lanes1, lanes0, 1);
      const __m512i next1 = _mm512_alignr_epi32(lanes0, lanes1, 1);
      // Interleaving a lane's bytes with the next lane's gives, per lane, the
      // first stream word of both slots of a tile column: (upper of sk = 0,
      // lower of sk = 0) for lanes 4t, 4t+1 in the low unpack, 4t+2, 4t+3 in
      // the high one.
      alignas(64) int32_t sel[2][16];
      for (int i = 0; i < 16; ++i) {
        const int blk = i / 4, t = i % 4;
        // t = 0, 1 from the low unpack (source a), 2, 3 from the high (b).
        const int pos = 4 * blk + 2 * (t % 2);
        sel[0][i] = (t < 2 ? 0 : 16) + pos;
        sel[1][i] = (t < 2 ? 0 : 16) + pos + 1;
      }
      const __m512i sel0 = _mm512_load_si512(sel[0]), sel1 = _mm512_load_si512(sel[1]);
      const __m512i lo0 = _mm512_unpacklo_epi8(next0, lanes0), hi0 = _mm512_unpackhi_epi8(next0, lanes0);
      const __m512i lo1 = _mm512_unpacklo_epi8(next1, lanes1), hi1 = _mm512_unpackhi_epi8(next1, lanes1);
      u[0][0][0] = _mm512_permutex2var_epi32(lo0, sel0, hi0);
      u[1][0][0] = _mm512_permutex2var_epi32(lo0, sel1, hi0);
      u[0][1][0] = _mm512_permutex2var_epi32(lo1, sel0, hi1);
      u[1][1][0] = _mm512_permutex2var_epi32(lo1, sel1, hi1);
      for (int sk = 0; sk < 2; ++sk) {
        // The second stream word starts two lanes on.
        u[sk][0][1] = _mm512_alignr_epi32(u[sk][1][0], u[sk][0][0], 2);
        u[sk][1][1] = _mm512_alignr_epi32(u[sk][0][0], u[sk][1][0], 2);
      }
    } else if constexpr (R == 2) {
      // A lane is two 32-bit words, one per tile column, each holding the
      // upper and the lower tile's 16-bit chunk: the stream words already.
      const __m512i z0 = _mm512_loadu_si512(buf), z1 = _mm512_loadu_si512(buf + 32);
      const __m512i z2 = _mm512_loadu_si512(buf + 64), z3 = _mm512_loadu_si512(buf + 96);
      for (int sk = 0; sk < 2; ++sk) {
        const __m512i sel = idx(sk, 2);
        u[sk][0][0] = _mm512_permutex2var_epi32(z0, sel, z1);
        u[sk][1][0] = _mm512_permutex2var_epi32(z2, sel, z3);
        u[sk][0][1] = _mm512_alignr_epi32(u[sk][1][0], u[sk][0][0], 1);
        u[sk][1][1] = _mm512_alignr_epi32(u[sk][0][0], u[sk][1][0], 1);
      }
    } else if constexpr (R == 3) {
      // A lane is 12 bytes B0..B11, the 24-bit chunks B[3c..3c+2] with
      // B[3c+2] most significant. Spread to one lane per 128 bits, then per
      // lane: the first stream words (B[3c+1], B[3c+2]) of both tiles, and
      // the chunk bytes B[3c] that open the second stream word.
      __m512i z[6];
      for (int i = 0; i < 6; ++i) z[i] = _mm512_loadu_si512(buf + 32 * i);
      const __m512i bytes = _mm512_set_epi8(
          9, -1, 6, -1, 3, -1, 0, -1, 11, 10, 8, 7, 5, 4, 2, 1,  //
          9, -1, 6, -1, 3, -1, 0, -1, 11, 10, 8, 7, 5, 4, 2, 1,  //
          9, -1, 6, -1, 3, -1, 0, -1, 11, 10, 8, 7, 5, 4, 2, 1,  //
          9, -1, 6, -1, 3, -1, 0, -1, 11, 10, 8, 7, 5, 4, 2, 1);
      __m512i spread[8];
      for (int n = 0; n < 8; ++n) {
        // Lanes 4n .. 4n+3 are 32-bit words 12n .. 12n+11.
        const int first = (12 * n) / 16;
        const int second = first + 1 < 6 ? first + 1 : first;
        alignas(64) int32_t s[16];
        for (int i = 0; i < 16; ++i) {
          const int word = 12 * n + 3 * (i / 4) + (i % 4 < 3 ? i % 4 : 0) - 16 * first;
          s[i] = word;
        }
        spread[n] = _mm512_shuffle_epi8(
            _mm512_permutex2var_epi32(z[first], _mm512_load_si512(s), z[second]), bytes);
      }
      // Per lane: [first word sk 0, first word sk 1, opening byte sk 0,
      // opening byte sk 1]; gather each kind over 16 lanes.
      __m512i first_word[2][2], opening[2][2];
      for (int lb = 0; lb < 2; ++lb) {
        const __m512i* s = spread + 4 * lb;
        const __m512i a = _mm512_permutex2var_epi32(s[0], idx(0, 4, 1), s[1]);
        const __m512i b = _mm512_permutex2var_epi32(s[0], idx(2, 4, 3), s[1]);
        const __m512i a2 = _mm512_permutex2var_epi32(s[2], idx(0, 4, 1), s[3]);
        const __m512i b2 = _mm512_permutex2var_epi32(s[2], idx(2, 4, 3), s[3]);
        first_word[0][lb] = _mm512_shuffle_i64x2(a, a2, 0x44);
        first_word[1][lb] = _mm512_shuffle_i64x2(a, a2, 0xEE);
        opening[0][lb] = _mm512_shuffle_i64x2(b, b2, 0x44);
        opening[1][lb] = _mm512_shuffle_i64x2(b, b2, 0xEE);
      }
      for (int sk = 0; sk < 2; ++sk) {
        const __m512i next_first[2] = {
            _mm512_alignr_epi32(first_word[sk][1], first_word[sk][0], 1),
            _mm512_alignr_epi32(first_word[sk][0], first_word[sk][1], 1)};
        const __m512i next_opening[2] = {
            _mm512_alignr_epi32(opening[sk][1], opening[sk][0], 1),
            _mm512_alignr_epi32(opening[sk][0], opening[sk][1], 1)};
        for (int lb = 0; lb < 2; ++lb) {
          u[sk][lb][0] = first_word[sk][lb];
          // (B[3c] of this lane, B[3c+2] of the next), (B[3c], B[3c+1]) of the next.
          u[sk][lb][1] = _mm512_or_si512(opening[sk][lb], _mm512_srli_epi16(next_first[lb], 8));
          u[sk][lb][2] = _mm512_or_si512(_mm512_srli_epi16(next_opening[lb], 8),
                                         _mm512_slli_epi16(next_first[lb], 8));
        }
      }
    } else {
      // A lane is four 32-bit chunks, one per slot, most significant half
      // first in the stream: per 64 bits (one tile column) reorder the
      // halves to (upper high, lower high, upper low, lower low).
      const __m512i halves = _mm512_set_epi8(
          13, 12, 9, 8, 15, 14, 11, 10, 5, 4, 1, 0, 7, 6, 3, 2,  //
          13, 12, 9, 8, 15, 14, 11, 10, 5, 4, 1, 0, 7, 6, 3, 2,  //
          13, 12, 9, 8, 15, 14, 11, 10, 5, 4, 1, 0, 7, 6, 3, 2,  //
          13, 12, 9, 8, 15, 14, 11, 10, 5, 4, 1, 0, 7, 6, 3, 2);
      __m512i z[8];
      for (int i = 0; i < 8; ++i) z[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(buf + 32 * i), halves);
      // Per lane now: [high words sk 0, low words sk 0, high sk 1, low sk 1].
      __m512i high[2][2];
      for (int lb = 0; lb < 2; ++lb) {
        const __m512i* s = z + 4 * lb;
        for (int sk = 0; sk < 2; ++sk) {
          const __m512i a = _mm512_permutex2var_epi32(s[0], idx(2 * sk, 4, 2 * sk + 1), s[1]);
          const __m512i a2 = _mm512_permutex2var_epi32(s[2], idx(2 * sk, 4, 2 * sk + 1), s[3]);
          high[sk][lb] = _mm512_shuffle_i64x2(a, a2, 0x44);
          u[sk][lb][0] = high[sk][lb];
          u[sk][lb][1] = _mm512_shuffle_i64x2(a, a2, 0xEE);
        }
      }
      for (int sk = 0; sk < 2; ++sk) {
        u[sk][0][2] = _mm512_alignr_epi32(high[sk][1], high[sk][0], 1);
        u[sk][1][2] = _mm512_alignr_epi32(high[sk][0], high[sk][1], 1);
      }
    }
  }

  // The tile rows of one lane block's fp16 weights (h[j]: state j of its 16
  // lanes, both tiles): sink(submi, row, halves) for each of its rows
  // (row = lane quad t + 8 for the lower half), halves holding the row's 16
  // columns.
  template <typename Sink>
  static void tile_rows(const Words h[8], Sink&& sink) {
    // Adjacent columns (j, j+1) paired: per 128 bits t, lanes 4t, 4t+1 in lo
    // and 4t+2, 4t+3 in hi, each as (upper tile, lower tile).
    __m512 lo[4], hi[4];
    for (int q = 0; q < 4; ++q) {
      lo[q] = _mm512_castsi512_ps(_mm512_unpacklo_epi16(h[2 * q], h[2 * q + 1]));
      hi[q] = _mm512_castsi512_ps(_mm512_unpackhi_epi16(h[2 * q], h[2 * q + 1]));
    }
    for (int submi = 0; submi < 2; ++submi) {
      for (int half = 0; half < 2; ++half) {
        // Per 128 bits t, eight columns of row t: the pairs of lanes 4t..4t+3.
        const __m512i left = _mm512_castps_si512(submi ? _mm512_shuffle_ps(lo[half], hi[half], 0xDD)
                                                       : _mm512_shuffle_ps(lo[half], hi[half], 0x88));
        const __m512i right =
            _mm512_castps_si512(submi ? _mm512_shuffle_ps(lo[half + 2], hi[half + 2], 0xDD)
                                      : _mm512_shuffle_ps(lo[half + 2], hi[half + 2], 0x88));
        // (left t, right t) side by side: rows 0, 1 and rows 2, 3.
        const __m512i rows01 = _mm512_permutex2var_epi64(left, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), right);
        const __m512i rows23 = _mm512_permutex2var_epi64(left, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), right);
        sink(submi, 8 * half + 0, _mm512_castsi512_si256(rows01));
        sink(submi, 8 * half + 1, _mm512_extracti64x4_epi64(rows01, 1));
        sink(submi, 8 * half + 2, _mm512_castsi512_si256(rows23));
        sink(submi, 8 * half + 3, _mm512_extracti64x4_epi64(rows23, 1));
      }
    }
  }

  static void store_row_f16(uint16_t* dst, __m256i row) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), row);
  }
  static void store_row_f32(float* dst, __m256i row) { _mm512_storeu_ps(dst, _mm512_cvtph_ps(row)); }
  // bf16 to nearest even: add 0x7FFF and the lowest kept bit, keep the high
  // half (weights are finite, so no NaN needs care).
  static void store_row_bf16(uint16_t* dst, __m256i row) {
    const __m512i f = _mm512_castps_si512(_mm512_cvtph_ps(row));
    const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(f, 16), _mm512_set1_epi32(1));
    const __m512i up = _mm512_add_epi32(_mm512_add_epi32(f, _mm512_set1_epi32(0x7FFF)), odd);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_cvtepi32_epi16(_mm512_srli_epi32(up, 16)));
  }
};

// The linear congruential step of the 3INST decode on 16-bit lanes, 32
// states per vector: l = the low half of s*kLcgMul + kLcgAdd, h = the high
// half (the low 16 bits of s times the multiplier's high half, the high 16
// bits of s times its low half, the addend's high half and the carry out of
// the low half). Two 16-bit multiplies per state instead of a 32-bit one, and
// both halves of the 32 states come out separated.
inline void zmm_3inst_step16(__m512i s, __m512i& l, __m512i& h) {
  const __m512i mul_lo = _mm512_set1_epi16(int16_t(kLcgMul & 0xFFFF));
  const __m512i mul_hi = _mm512_set1_epi16(int16_t(kLcgMul >> 16));
  const __m512i add_lo = _mm512_set1_epi16(int16_t(kLcgAdd & 0xFFFF));
  const __m512i add_hi = _mm512_set1_epi16(int16_t(kLcgAdd >> 16));
  l = _mm512_add_epi16(_mm512_mullo_epi16(s, mul_lo), add_lo);
  const __mmask32 carry = _mm512_cmplt_epu16_mask(l, add_lo);
  h = _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(s, mul_hi), _mm512_mulhi_epu16(s, mul_lo)),
                       add_hi);
  h = _mm512_mask_sub_epi16(h, carry, h, _mm512_set1_epi16(-1));
}

}  // namespace
}  // namespace zor_cpu

#pragma GCC diagnostic pop
