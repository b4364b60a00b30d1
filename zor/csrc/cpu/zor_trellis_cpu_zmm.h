// The 512-bit kernels shared by the two AVX-512 tiers, templated on a decode
// policy D (D::decode16 turns 16 states into 16 fp32 weights) and on R.
//
// One vector holds one state index of a lane half (16 lanes) of a tile. Each
// lane keeps one fused multiply-add accumulator for the whole block, fed in
// the same order as the AVX2 tier's, and the four lanes of a row are combined
// pairwise only at write-back, so all vector tiers give identical bits.
//
// Included only by units built for AVX-512 F, BW and VL; everything here has
// internal linkage so that each unit keeps its own copy.
#pragma once

// GCC 12 takes the deliberately undefined pass-through operands inside its
// own AVX-512 intrinsics for uninitialised reads of ours.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "zor_trellis_cpu.h"
#include "zor_trellis_layout.h"

namespace zor_cpu {
namespace {

// Read once per kernel call, which then runs the loops compiled for that
// decoder; the table gather only on request.
inline bool zmm_use_arith() {
  return g_decode_variant.load(std::memory_order_relaxed) != DECODE_LUT;
}

inline __m512 zmm_lut_gather(__m512i idx) { return _mm512_i32gather_ps(idx, g_lut32, 4); }

// Lane i of the result is base + 2*(i % 4): the tile column that lane i of a
// lane half sees first (base 0), second (1), or eight further on (8, 9).
inline __m512i zmm_pidx(int base) {
  return _mm512_add_epi32(_mm512_set1_epi32(base),
                          _mm512_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6, 0, 2, 4, 6));
}

// Steps shared by both policies' arithmetic decode: the LCG step, mask and
// xor in one ternary-logic operation ((a & b) ^ c), then one word permutation
// that narrows every lane to its two fp16 halves: the 16 low halves in the
// lower 256 bits, the 16 high halves in the upper. One permutation is cheaper
// than narrowing the low and the shifted high halves separately.
inline __m512i zmm_3inst_halves(__m512i s) {
  const __m512i h = _mm512_add_epi32(_mm512_mullo_epi32(s, _mm512_set1_epi32(int(kLcgMul))),
                                     _mm512_set1_epi32(int(kLcgAdd)));
  const __m512i r = _mm512_ternarylogic_epi32(h, _mm512_set1_epi32(int(kDecodeMask)),
                                              _mm512_set1_epi32(int(kDecodeXor)), 0x6A);
  const __m512i split = _mm512_set_epi16(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1,
                                         30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  return _mm512_permutexvar_epi16(split, r);
}

inline __m512i zmm_load_states(const uint32_t* s) {
  return _mm512_load_si512(reinterpret_cast<const void*>(s));
}

// The activations of one tile column, arranged like the lanes of a half:
// element i of xp[0..3] is x at columns 2*(i%4), +1, +8, +9 of the tile.
inline void zmm_permute_tile_x(const float* xc, const __m512i px[4], __m512 xp[4]) {
  const __m512 xt = _mm512_loadu_ps(xc);
  for (int q = 0; q < 4; ++q) xp[q] = _mm512_permutexvar_ps(px[q], xt);
}

inline void zmm_pidx_all(__m512i px[4]) {
  px[0] = zmm_pidx(0);
  px[1] = zmm_pidx(1);
  px[2] = zmm_pidx(8);
  px[3] = zmm_pidx(9);
}

// The fp16 pattern of each of 16 decoded weights, zero-extended to 32 bits.
inline __m512i zmm_half_bits(__m512 w) {
  return _mm512_cvtepu16_epi32(_mm512_cvtps_ph(w, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

template <typename D>
inline void zmm_decode_half(const uint32_t (*st)[32], int h, bool arith, __m512 w[8]) {
  for (int j = 0; j < 8; ++j) w[j] = D::decode16(zmm_load_states(st[j] + 16 * h), arith);
}

// The eight fused multiply-adds of one lane half, in the order every vector
// tier shares: upper row from states 0, 1, 4, 5, lower row from 2, 3, 6, 7.
inline void zmm_fma_half(const __m512 w[8], const __m512 xp[4], float* upper, float* lower) {
  __m512 ag = _mm512_load_ps(upper);
  ag = _mm512_fmadd_ps(w[0], xp[0], ag);
  ag = _mm512_fmadd_ps(w[1], xp[1], ag);
  ag = _mm512_fmadd_ps(w[4], xp[2], ag);
  ag = _mm512_fmadd_ps(w[5], xp[3], ag);
  _mm512_store_ps(upper, ag);
  __m512 a8 = _mm512_load_ps(lower);
  a8 = _mm512_fmadd_ps(w[2], xp[0], a8);
  a8 = _mm512_fmadd_ps(w[3], xp[1], a8);
  a8 = _mm512_fmadd_ps(w[6], xp[2], a8);
  a8 = _mm512_fmadd_ps(w[7], xp[3], a8);
  _mm512_store_ps(lower, a8);
}

// Block write-back: elements 4q..4q+3 of a vector are the four lanes of one
// row, combined as (l0 + l1) + (l2 + l3) before wscale is applied once.
inline void zmm_write_block(const float (*acc)[2][2][16], float* y, float wscale, bool accum) {
  for (int submi = 0; submi < 2; ++submi) {
    for (int half = 0; half < 2; ++half) {
      for (int h = 0; h < 2; ++h) {
        const float* a = acc[submi][half][h];
        float* yr = y + 16 * submi + 8 * half + 4 * h;
        for (int rq = 0; rq < 4; ++rq) {
          const float* q4 = a + 4 * rq;
          const float v = ((q4[0] + q4[1]) + (q4[2] + q4[3])) * wscale;
          yr[rq] = accum ? yr[rq] + v : v;
        }
      }
    }
  }
}

template <typename D, int R>
void zmm_decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const Geom g = Geom::make(m, k, R);
  alignas(64) uint32_t states[4][8][32];
  // pairs[q][l]: the fp16 patterns of states 2q (low half) and 2q+1 of lane
  // l, which lie in adjacent columns. Every decoded weight is an fp16 value,
  // so the hardware narrowing is exact: the bits float_to_half_rn gives.
  alignas(64) uint32_t pairs[4][32];
  with_decode_choice(zmm_use_arith(), [&](auto arith) {
    for (int64_t p = 0; p < m / 32; ++p) {
      for_each_group_in_block<R>(packed, g, p, [&](const uint16_t* buf, int64_t k_tile0) {
        unpack_group_states<R>(buf, states);
        for (int subki = 0; subki < 2; ++subki) {
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
            for (int q = 0; q < 4; ++q) {
              for (int h = 0; h < 2; ++h) {
                const uint32_t* s0 = st[2 * q] + 16 * h;
                const uint32_t* s1 = st[2 * q + 1] + 16 * h;
                const __m512i even = zmm_half_bits(D::decode16(zmm_load_states(s0), arith));
                const __m512i odd = zmm_half_bits(D::decode16(zmm_load_states(s1), arith));
                _mm512_store_si512(pairs[q] + 16 * h,
                                   _mm512_or_si512(even, _mm512_slli_epi32(odd, 16)));
              }
            }
            store_tile_pairs(pairs, W, k, 16 * (2 * p + submi), 16 * (k_tile0 + subki));
          }
        }
      });
    }
  });
}

template <typename D, int R>
void zmm_matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k,
                     float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  __m512i px[4];
  zmm_pidx_all(px);
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float accbuf[2][2][2][16];
  with_decode_choice(zmm_use_arith(), [&](auto arith) {
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      std::memset(accbuf, 0, sizeof accbuf);
      for_each_group_in_block<R>(packed, g, p, [&](const uint16_t* buf, int64_t k_tile0) {
        unpack_group_states<R>(buf, states);
        for (int subki = 0; subki < 2; ++subki) {
          __m512 xp[4];
          zmm_permute_tile_x(x + 16 * (k_tile0 + subki), px, xp);
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
            for (int h = 0; h < 2; ++h) {
              __m512 w[8];
              zmm_decode_half<D>(st, h, arith, w);
              zmm_fma_half(w, xp, accbuf[submi][0][h], accbuf[submi][1][h]);
            }
          }
        }
      });
      zmm_write_block(accbuf, y + 32 * p, wscale, accum);
    }
  });
}

template <typename D, int R>
void zmm_matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                     int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  __m512i px[4];
  zmm_pidx_all(px);
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float accbuf[kMaxKernelBatch][2][2][2][16];
  with_decode_choice(zmm_use_arith(), [&](auto arith) {
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      std::memset(accbuf, 0, sizeof accbuf[0] * size_t(B));
      for_each_group_in_block<R>(packed, g, p, [&](const uint16_t* buf, int64_t k_tile0) {
        unpack_group_states<R>(buf, states);
        for (int subki = 0; subki < 2; ++subki) {
          // Every batch row's permuted activations, built once per tile column.
          __m512 xp[kMaxKernelBatch][4];
          for (int64_t b = 0; b < B; ++b) {
            zmm_permute_tile_x(x + b * k + 16 * (k_tile0 + subki), px, xp[b]);
          }
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
            for (int h = 0; h < 2; ++h) {
              __m512 w[8];
              zmm_decode_half<D>(st, h, arith, w);
              for (int64_t b = 0; b < B; ++b) {
                zmm_fma_half(w, xp[b], accbuf[b][submi][0][h], accbuf[b][submi][1][h]);
              }
            }
          }
        }
      });
      for (int64_t b = 0; b < B; ++b) {
        zmm_write_block(accbuf[b], y + b * m + 32 * p, wscale, accum);
      }
    }
  });
}

template <typename D>
void zmm_decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  with_width(R, [&](auto r) { zmm_decompress_impl<D, decltype(r)::value>(packed, W, m, k); });
}

template <typename D>
void zmm_matvec(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  with_width(R, [&](auto r) {
    zmm_matvec_impl<D, decltype(r)::value>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  });
}

template <typename D>
void zmm_matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                int64_t k, int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  with_width(R, [&](auto r) {
    zmm_matmul_impl<D, decltype(r)::value>(packed, x, y, B, m, k, wscale, accum, blk_begin,
                                           blk_end);
  });
}

}  // namespace
}  // namespace zor_cpu
