// The AVX2 tier: eight lanes of a tile per 256-bit vector, one fused
// multiply-add accumulator per lane for the whole block, and the four lanes
// of a row combined pairwise only at write-back. The AVX-512 tiers keep the
// same per-lane order and combination, so all three give identical bits.
//
// Built with AVX2, FMA and F16C; entered only after the processor check.
#include <immintrin.h>

#include "zor_trellis_cpu.h"
#include "zor_trellis_layout.h"

namespace zor_cpu {
namespace {

// Eight weights from eight states by gathering the decode table.
inline __m256 decode8_lut(__m256i idx) { return _mm256_i32gather_ps(g_lut32, idx, 4); }

// The 3INST decode computed in registers. Both halves are normal halves in
// [0.125, 2), so their fp32 sum is exact and the narrowing to fp16 is the one
// rounding the table was built with: the bits equal decode8_lut's.
inline __m256 decode8_arith(__m256i s) {
  const __m256i h = _mm256_add_epi32(_mm256_mullo_epi32(s, _mm256_set1_epi32(int(kLcgMul))),
                                     _mm256_set1_epi32(int(kLcgAdd)));
  const __m256i r = _mm256_xor_si256(_mm256_and_si256(h, _mm256_set1_epi32(int(kDecodeMask))),
                                     _mm256_set1_epi32(int(kDecodeXor)));
  // Within each 128-bit half: low 16-bit halves first, then high ones; the
  // 64-bit permute then gathers all eight low halves below all eight high.
  const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m256i halves = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(r, split), 0xD8);
  const __m128i lo16 = _mm256_castsi256_si128(halves);
  const __m128i hi16 = _mm256_extracti128_si256(halves, 1);
  const __m256 sum = _mm256_add_ps(_mm256_cvtph_ps(lo16), _mm256_cvtph_ps(hi16));
  return _mm256_cvtph_ps(_mm256_cvtps_ph(sum, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

inline __m256 decode8(__m256i s, bool arith) { return arith ? decode8_arith(s) : decode8_lut(s); }

// Read once per kernel call, which then runs the loops compiled for that
// decoder; the table gather only on request.
inline bool use_arith() {
  return g_decode_variant.load(std::memory_order_relaxed) != DECODE_LUT;
}

inline __m256i load_states(const uint32_t* s) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(s));
}

// The activations of one tile column, arranged like the lanes of an octet:
// element e of xp[0..3] is x at columns 2*(e%4), +1, +8, +9 of the tile.
inline void permute_tile_x(const float* xc, __m256 xp[4]) {
  const __m256i pidx0 = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i pidx1 = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  const __m256 xlo = _mm256_loadu_ps(xc);
  const __m256 xhi = _mm256_loadu_ps(xc + 8);
  xp[0] = _mm256_permutevar8x32_ps(xlo, pidx0);
  xp[1] = _mm256_permutevar8x32_ps(xlo, pidx1);
  xp[2] = _mm256_permutevar8x32_ps(xhi, pidx0);
  xp[3] = _mm256_permutevar8x32_ps(xhi, pidx1);
}

// The eight fused multiply-adds of one octet, in the order every vector tier
// shares: upper row from states 0, 1, 4, 5, lower row from 2, 3, 6, 7.
inline void fma_octet(const __m256 w[8], const __m256 xp[4], float* top, float* bottom) {
  __m256 t = _mm256_load_ps(top);
  t = _mm256_fmadd_ps(w[0], xp[0], t);
  t = _mm256_fmadd_ps(w[1], xp[1], t);
  t = _mm256_fmadd_ps(w[4], xp[2], t);
  t = _mm256_fmadd_ps(w[5], xp[3], t);
  _mm256_store_ps(top, t);
  __m256 b = _mm256_load_ps(bottom);
  b = _mm256_fmadd_ps(w[2], xp[0], b);
  b = _mm256_fmadd_ps(w[3], xp[1], b);
  b = _mm256_fmadd_ps(w[6], xp[2], b);
  b = _mm256_fmadd_ps(w[7], xp[3], b);
  _mm256_store_ps(bottom, b);
}

// The fp16 pattern of each of eight decoded weights, zero-extended to 32 bits.
inline __m256i half_bits8(__m256 w) {
  return _mm256_cvtepu16_epi32(_mm256_cvtps_ph(w, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
}

inline void decode_octet(const uint32_t (*st)[32], int o, bool arith, __m256 w[8]) {
  for (int j = 0; j < 8; ++j) w[j] = decode8(load_states(st[j] + 8 * o), arith);
}

// Block write-back: an octet holds two rows, four lanes each, combined as
// (l0 + l1) + (l2 + l3) before wscale is applied once.
inline void write_block(const float (*acc)[2][4][8], float* y, float wscale, bool accum) {
  for (int submi = 0; submi < 2; ++submi) {
    for (int half = 0; half < 2; ++half) {
      for (int o = 0; o < 4; ++o) {
        const float* a = acc[submi][half][o];
        float* yr = y + 16 * submi + 8 * half + 2 * o;
        for (int r = 0; r < 2; ++r) {
          const float* q = a + 4 * r;
          const float v = ((q[0] + q[1]) + (q[2] + q[3])) * wscale;
          yr[r] = accum ? yr[r] + v : v;
        }
      }
    }
  }
}

template <int R>
void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k) {
  const Geom g = Geom::make(m, k, R);
  alignas(64) uint32_t states[4][8][32];
  // pairs[q][l]: the fp16 patterns of states 2q (low half) and 2q+1 of lane
  // l, which lie in adjacent columns. Every decoded weight is an fp16 value,
  // so the hardware narrowing is exact: the bits float_to_half_rn gives.
  alignas(64) uint32_t pairs[4][32];
  with_decode_choice(use_arith(), [&](auto arith) {
    for (int64_t p = 0; p < m / 32; ++p) {
      for_each_group_in_block<R>(packed, g, p, [&](const uint16_t* buf, int64_t k_tile0) {
        unpack_group_states<R>(buf, states);
        for (int subki = 0; subki < 2; ++subki) {
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
            for (int q = 0; q < 4; ++q) {
              for (int o = 0; o < 4; ++o) {
                const __m256i even = half_bits8(decode8(load_states(st[2 * q] + 8 * o), arith));
                const __m256i odd =
                    half_bits8(decode8(load_states(st[2 * q + 1] + 8 * o), arith));
                _mm256_store_si256(reinterpret_cast<__m256i*>(pairs[q] + 8 * o),
                                   _mm256_or_si256(even, _mm256_slli_epi32(odd, 16)));
              }
            }
            store_tile_pairs(pairs, W, k, 16 * (2 * p + submi), 16 * (k_tile0 + subki));
          }
        }
      });
    }
  });
}

template <int R>
void matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float accbuf[2][2][4][8];
  with_decode_choice(use_arith(), [&](auto arith) {
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      std::memset(accbuf, 0, sizeof accbuf);
      for_each_group_in_block<R>(packed, g, p, [&](const uint16_t* buf, int64_t k_tile0) {
        unpack_group_states<R>(buf, states);
        for (int subki = 0; subki < 2; ++subki) {
          __m256 xp[4];
          permute_tile_x(x + 16 * (k_tile0 + subki), xp);
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
            for (int o = 0; o < 4; ++o) {
              __m256 w[8];
              decode_octet(st, o, arith, w);
              fma_octet(w, xp, accbuf[submi][0][o], accbuf[submi][1][o]);
            }
          }
        }
      });
      write_block(accbuf, y + 32 * p, wscale, accum);
    }
  });
}

template <int R>
void matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                 int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  alignas(64) uint32_t states[4][8][32];
  alignas(64) float accbuf[kMaxKernelBatch][2][2][4][8];
  with_decode_choice(use_arith(), [&](auto arith) {
    for (int64_t p = blk_begin; p < blk_end; ++p) {
      std::memset(accbuf, 0, sizeof accbuf[0] * size_t(B));
      for_each_group_in_block<R>(packed, g, p, [&](const uint16_t* buf, int64_t k_tile0) {
        unpack_group_states<R>(buf, states);
        for (int subki = 0; subki < 2; ++subki) {
          // Every batch row's permuted activations, built once per tile column.
          __m256 xp[kMaxKernelBatch][4];
          for (int64_t b = 0; b < B; ++b) permute_tile_x(x + b * k + 16 * (k_tile0 + subki), xp[b]);
          for (int submi = 0; submi < 2; ++submi) {
            const uint32_t(*st)[32] = states[kSlotMap[submi][subki]];
            for (int o = 0; o < 4; ++o) {
              __m256 w[8];
              decode_octet(st, o, arith, w);
              for (int64_t b = 0; b < B; ++b) {
                fma_octet(w, xp[b], accbuf[b][submi][0][o], accbuf[b][submi][1][o]);
              }
            }
          }
        }
      });
      for (int64_t b = 0; b < B; ++b) write_block(accbuf[b], y + b * m + 32 * p, wscale, accum);
    }
  });
}

void decompress_avx2(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R) {
  with_width(R, [&](auto r) { decompress_impl<decltype(r)::value>(packed, W, m, k); });
}

void matvec_avx2(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  with_width(R, [&](auto r) {
    matvec_impl<decltype(r)::value>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  });
}

void matmul_avx2(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                 int64_t k, int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  with_width(R, [&](auto r) {
    matmul_impl<decltype(r)::value>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  });
}

constexpr Kernels kAvx2 = {decompress_avx2, matvec_avx2, matmul_avx2};

}  // namespace

// Returns a constant's address: no AVX2 instruction runs here.
const Kernels* avx2_kernels() { return &kAvx2; }

}  // namespace zor_cpu
