// The AVX2 tier: the vector kernels with 256-bit vectors (eight lanes of a
// tile column per word vector) and a decode that forms the 3INST sum in
// fp32, and the trellis search pass on sixteen 16-bit lanes. The unit is
// built for baseline x86-64; the target section below is compiled for AVX2,
// FMA and F16C, the features its processor check guarantees before it is
// entered.
#include <immintrin.h>

#include "kernels/x86/zor_cpu_x86.h"
#include "kernels/zor_tier_prelude.h"

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")

#include "kernels/zor_trellis_cpu_vector.h"
#include "kernels/zor_trellis_search_pass.h"

namespace zor_cpu {
namespace {

// Elements n.. of a run of eight lanes followed by the first of the next run.
inline __m256i lanes_after(__m256i cur, __m256i next, std::integral_constant<int, 1>) {
  return _mm256_alignr_epi8(_mm256_permute2x128_si256(cur, next, 0x21), cur, 4);
}
inline __m256i lanes_after(__m256i cur, __m256i next, std::integral_constant<int, 2>) {
  return _mm256_alignr_epi8(_mm256_permute2x128_si256(cur, next, 0x21), cur, 8);
}

// Four vectors holding one lane per 128 bits (p[i] = lanes 2i, 2i+1, four
// 32-bit words each) to four vectors holding word d of lanes 0..7.
inline void transpose_lanes(const __m256i p[4], __m256i out[4]) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i a_lo = _mm256_unpacklo_epi32(p[0], p[1]), b_lo = _mm256_unpacklo_epi32(p[2], p[3]);
  const __m256i a_hi = _mm256_unpackhi_epi32(p[0], p[1]), b_hi = _mm256_unpackhi_epi32(p[2], p[3]);
  out[0] = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(a_lo, b_lo), order);
  out[1] = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(a_lo, b_lo), order);
  out[2] = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(a_hi, b_hi), order);
  out[3] = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(a_hi, b_hi), order);
}

inline __m256i as_words(__m256 v) { return _mm256_castps_si256(v); }
inline __m256 as_floats(__m256i v) { return _mm256_castsi256_ps(v); }

// Eight lanes per word vector (one 32-bit element per lane, the upper tile's
// state in its low half), four lanes of both tiles per float vector.
struct Ymm {
  using Words = __m256i;
  using Floats = __m256;
  using Row = __m256i;  // the 16 fp16 weights of one tile row
  static constexpr int kLanes = 8;
  static constexpr int kRegisters = 16;

  static Floats zero() { return _mm256_setzero_ps(); }
  static Floats fma(Floats a, Floats b, Floats c) { return _mm256_fmadd_ps(a, b, c); }
  static void store(float* p, Floats v) { _mm256_store_ps(p, v); }
  static void store_words(uint32_t* p, Words v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  static Words load_words(const uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static Words splat_words(uint16_t v) { return _mm256_set1_epi16(int16_t(v)); }
  static Words add_words(Words a, Words b) { return _mm256_add_epi16(a, b); }
  static Floats load_x(const float* p) { return _mm256_loadu_ps(p); }
  // v as the compiler must hold it: in a register, computed once.
  static Floats in_register(Floats v) {
    asm volatile("" : "+x"(v));
    return v;
  }

  template <int S>
  static Words funnel_left(Words hi, Words lo, std::integral_constant<int, S>) {
    return _mm256_or_si256(_mm256_slli_epi16(hi, S), _mm256_srli_epi16(lo, 16 - S));
  }

  // The Hadamard transform's arithmetic on eight floats.
  static constexpr int kFloats = 8;
  static Floats loadu(const float* p) { return _mm256_loadu_ps(p); }
  static void storeu(float* p, Floats v) { _mm256_storeu_ps(p, v); }
  static Floats add(Floats a, Floats b) { return _mm256_add_ps(a, b); }
  static Floats sub(Floats a, Floats b) { return _mm256_sub_ps(a, b); }
  static Floats div(Floats a, float b) { return _mm256_div_ps(a, _mm256_set1_ps(b)); }
  // One butterfly stage of span H < 8 inside the vector (see the 512-bit
  // record).
  template <int H>
  static Floats butterfly(Floats v) {
    Floats partner;
    if constexpr (H == 1) {
      partner = _mm256_permute_ps(v, 0xB1);
    } else if constexpr (H == 2) {
      partner = _mm256_permute_ps(v, 0x4E);
    } else {
      partner = _mm256_permute2f128_ps(v, v, 0x01);
    }
    constexpr int kUpper = H == 1 ? 0xAA : H == 2 ? 0xCC : 0xF0;
    return _mm256_blend_ps(_mm256_add_ps(v, partner), _mm256_sub_ps(partner, v), kUpper);
  }

  // u[sk][lb][q]: stream words q of lanes 8*lb .. 8*lb+7 (see the 512-bit
  // record for each width's reading of a lane).
  template <int R>
  static void stream_words(const uint16_t* buf, Words u[2][4][3]) {
    if constexpr (R == 1) {
      __m256i lanes[4];
      for (int i = 0; i < 4; ++i) lanes[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 16 * i));
      for (int lb = 0; lb < 4; ++lb) {
        const __m256i next = lanes_after(lanes[lb], lanes[(lb + 1) % 4], std::integral_constant<int, 1>{});
        // Per 128 bits: (sk 0, sk 1) of lanes 0, 1 in lo, of lanes 2, 3 in hi.
        const __m256i lo = _mm256_unpacklo_epi8(next, lanes[lb]);
        const __m256i hi = _mm256_unpackhi_epi8(next, lanes[lb]);
        u[0][lb][0] = as_words(_mm256_shuffle_ps(as_floats(lo), as_floats(hi), 0x88));
        u[1][lb][0] = as_words(_mm256_shuffle_ps(as_floats(lo), as_floats(hi), 0xDD));
      }
      for (int sk = 0; sk < 2; ++sk) {
        for (int lb = 0; lb < 4; ++lb) {
          u[sk][lb][1] = lanes_after(u[sk][lb][0], u[sk][(lb + 1) % 4][0], std::integral_constant<int, 2>{});
        }
      }
    } else if constexpr (R == 2) {
      __m256i y[8];
      for (int i = 0; i < 8; ++i) y[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 16 * i));
      for (int lb = 0; lb < 4; ++lb) {
        const __m256 a = as_floats(y[2 * lb]), b = as_floats(y[2 * lb + 1]);
        // Even 32-bit words (sk 0) or odd ones (sk 1) of lanes 0, 1, 4, 5 | 2, 3, 6, 7.
        u[0][lb][0] = _mm256_permute4x64_epi64(as_words(_mm256_shuffle_ps(a, b, 0x88)), 0xD8);
        u[1][lb][0] = _mm256_permute4x64_epi64(as_words(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8);
      }
      for (int sk = 0; sk < 2; ++sk) {
        for (int lb = 0; lb < 4; ++lb) {
          u[sk][lb][1] = lanes_after(u[sk][lb][0], u[sk][(lb + 1) % 4][0], std::integral_constant<int, 1>{});
        }
      }
    } else if constexpr (R == 3) {
      // One 12-byte lane per 128 bits, read with 16-byte loads; lane 31's
      // load ends at the group's end, so its bytes sit 4 further on.
      const auto* bytes = reinterpret_cast<const uint8_t*>(buf);
      const __m128i order = _mm_setr_epi8(1, 2, 4, 5, 7, 8, 10, 11, -1, 0, -1, 3, -1, 6, -1, 9);
      const __m128i order_last = _mm_setr_epi8(5, 6, 8, 9, 11, 12, 14, 15, -1, 4, -1, 7, -1, 10, -1, 13);
      __m256i spread[16];
      for (int n = 0; n < 16; ++n) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 24 * n));
        const bool last = n == 15;
        const __m128i second =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 24 * n + (last ? 8 : 12)));
        spread[n] = _mm256_set_m128i(_mm_shuffle_epi8(second, last ? order_last : order),
                                     _mm_shuffle_epi8(first, order));
      }
      // Per lane: [first word sk 0, first word sk 1, opening byte sk 0, sk 1].
      __m256i first_word[2][4], opening[2][4];
      for (int lb = 0; lb < 4; ++lb) {
        __m256i t[4];
        transpose_lanes(spread + 4 * lb, t);
        first_word[0][lb] = t[0];
        first_word[1][lb] = t[1];
        opening[0][lb] = t[2];
        opening[1][lb] = t[3];
      }
      for (int sk = 0; sk < 2; ++sk) {
        for (int lb = 0; lb < 4; ++lb) {
          const int nb = (lb + 1) % 4;
          const __m256i next_first = lanes_after(first_word[sk][lb], first_word[sk][nb], std::integral_constant<int, 1>{});
          const __m256i next_opening = lanes_after(opening[sk][lb], opening[sk][nb], std::integral_constant<int, 1>{});
          u[sk][lb][0] = first_word[sk][lb];
          u[sk][lb][1] = _mm256_or_si256(opening[sk][lb], _mm256_srli_epi16(next_first, 8));
          u[sk][lb][2] = _mm256_or_si256(_mm256_srli_epi16(next_opening, 8), _mm256_slli_epi16(next_first, 8));
        }
      }
    } else {
      // One lane per 128 bits already; reorder each tile column's 64 bits to
      // (upper high, lower high, upper low, lower low).
      const __m256i halves = _mm256_setr_epi8(2, 3, 6, 7, 0, 1, 4, 5, 10, 11, 14, 15, 8, 9, 12, 13,
                                              2, 3, 6, 7, 0, 1, 4, 5, 10, 11, 14, 15, 8, 9, 12, 13);
      __m256i high[2][4];
      for (int lb = 0; lb < 4; ++lb) {
        __m256i p[4], t[4];
        for (int i = 0; i < 4; ++i) {
          p[i] = _mm256_shuffle_epi8(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 16 * (4 * lb + i))), halves);
        }
        transpose_lanes(p, t);
        high[0][lb] = u[0][lb][0] = t[0];
        u[0][lb][1] = t[1];
        high[1][lb] = u[1][lb][0] = t[2];
        u[1][lb][1] = t[3];
      }
      for (int sk = 0; sk < 2; ++sk) {
        for (int lb = 0; lb < 4; ++lb) {
          u[sk][lb][2] = lanes_after(high[sk][lb], high[sk][(lb + 1) % 4], std::integral_constant<int, 1>{});
        }
      }
    }
  }

  // The tile rows of one lane block's fp16 weights (h[j]: state j of its 8
  // lanes, both tiles): sink(submi, row, halves) for each of its rows
  // (row = lane quad t + 8 for the lower half), halves holding the row's 16
  // columns.
  template <typename Sink>
  static void tile_rows(const Words h[8], Sink&& sink) {
    // Adjacent columns (j, j+1) paired: per 128 bits t, lanes 4t, 4t+1 in lo
    // and 4t+2, 4t+3 in hi, each as (upper tile, lower tile).
    __m256 lo[4], hi[4];
    for (int q = 0; q < 4; ++q) {
      lo[q] = as_floats(_mm256_unpacklo_epi16(h[2 * q], h[2 * q + 1]));
      hi[q] = as_floats(_mm256_unpackhi_epi16(h[2 * q], h[2 * q + 1]));
    }
    for (int submi = 0; submi < 2; ++submi) {
      for (int half = 0; half < 2; ++half) {
        // Per 128 bits t, eight columns of row t: the pairs of lanes 4t..4t+3.
        const __m256i left = as_words(submi ? _mm256_shuffle_ps(lo[half], hi[half], 0xDD)
                                            : _mm256_shuffle_ps(lo[half], hi[half], 0x88));
        const __m256i right = as_words(submi ? _mm256_shuffle_ps(lo[half + 2], hi[half + 2], 0xDD)
                                             : _mm256_shuffle_ps(lo[half + 2], hi[half + 2], 0x88));
        sink(submi, 8 * half + 0, _mm256_permute2x128_si256(left, right, 0x20));
        sink(submi, 8 * half + 1, _mm256_permute2x128_si256(left, right, 0x31));
      }
    }
  }

  static void store_row_f16(uint16_t* dst, __m256i row) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), row);
  }
  static void store_row_f32(float* dst, __m256i row) {
    _mm256_storeu_ps(dst, _mm256_cvtph_ps(_mm256_castsi256_si128(row)));
    _mm256_storeu_ps(dst + 8, _mm256_cvtph_ps(_mm256_extracti128_si256(row, 1)));
  }
  // bf16 to nearest even: add 0x7FFF and the lowest kept bit, keep the high
  // half (weights are finite, so no NaN needs care).
  static __m256i bf16_of_halves(__m128i halves) {
    const __m256i f = _mm256_castps_si256(_mm256_cvtph_ps(halves));
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(f, 16), _mm256_set1_epi32(1));
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(f, _mm256_set1_epi32(0x7FFF)), odd), 16);
  }
  static void store_row_bf16(uint16_t* dst, __m256i row) {
    // The packing interleaves 128-bit halves: put them back in order.
    const __m256i packed = _mm256_packus_epi32(bf16_of_halves(_mm256_castsi256_si128(row)),
                                               bf16_of_halves(_mm256_extracti128_si256(row, 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute4x64_epi64(packed, 0xD8));
  }
};

constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// The fp32 value of the half a step leaves in the high 16 bits of each
// 32-bit element: the shift puts its sign and its 12 low bits in place, and
// (shifted & kHalfKeep) ^ kHalfSet masks, xors and widens it.
inline __m256 half_in_high(__m256i raw) {
  return _mm256_castsi256_ps(_mm256_xor_si256(
      _mm256_and_si256(_mm256_srai_epi32(raw, 3), _mm256_set1_epi32(int(kHalfKeep))),
      _mm256_set1_epi32(int(kHalfSet))));
}

// The same for the half in the low 16 bits: a multiply-add of 16-bit pairs
// (the low one by 2^13, the high one by 0) sign-extends it and moves it where
// the shift above moves a high half.
inline __m256 half_in_low(__m256i raw) {
  return _mm256_castsi256_ps(_mm256_xor_si256(
      _mm256_and_si256(_mm256_madd_epi16(raw, _mm256_set1_epi32(1 << 13)), _mm256_set1_epi32(int(kHalfKeep))),
      _mm256_set1_epi32(int(kHalfSet))));
}

// The exact sum of the two halves of each of 8 states (zero-extended to
// 32 bits): one 32-bit multiply per state leaves both halves in one element.
inline __m256 halves_sum(__m256i state) {
  const __m256i r = _mm256_add_epi32(_mm256_mullo_epi32(state, _mm256_set1_epi32(int(kLcgMul))),
                                     _mm256_set1_epi32(int(kLcgAdd)));
  return _mm256_add_ps(half_in_high(r), half_in_low(r));
}

// The exact sum of two halves rounded to fp16 precision, to nearest even in
// a thread whose rounding mode is to nearest (AVX2 instructions take the
// thread's mode; see arith_exact).
inline __m256 round_to_half(__m256 sum) {
  const __m256 g = _mm256_mul_ps(sum, _mm256_set1_ps(kSplitMul));
  return _mm256_fmadd_ps(sum, _mm256_set1_ps(kSplitSub), g);
}

// The decode of 16 states in tile order (element e of w0 the upper tile's
// lane e, of w1 the lower tile's): the table gather, or the sums of the
// halves rounded to fp16 precision.
struct DecodeAvx2 {
  static constexpr WeightOrder kOrder = ORDER_TILES;

  // The rounding above is to nearest only in a thread whose mode is (the
  // default, which a thread rarely leaves); elsewhere calls gather.
  static bool arith_exact() { return (_mm_getcsr() & _MM_ROUND_MASK) == _MM_ROUND_NEAREST; }

  template <bool kArith>
  static void weights(__m256i s, __m256& w0, __m256& w1) {
    const __m256i upper = _mm256_and_si256(s, _mm256_set1_epi32(0xFFFF));
    const __m256i lower = _mm256_srli_epi32(s, 16);
    if constexpr (!kArith) {
      w0 = _mm256_i32gather_ps(g_lut32, upper, 4);
      w1 = _mm256_i32gather_ps(g_lut32, lower, 4);
    } else {
      w0 = round_to_half(halves_sum(upper));
      w1 = round_to_half(halves_sum(lower));
    }
  }

  // fp16 patterns in the order of the states (the narrowing is exact).
  template <bool kArith>
  static __m256i halves(__m256i s) {
    __m256 w0, w1;
    weights<kArith>(s, w0, w1);
    const __m128i upper = _mm256_cvtps_ph(w0, kNearest), lower = _mm256_cvtps_ph(w1, kNearest);
    return _mm256_set_m128i(_mm_unpackhi_epi16(upper, lower), _mm_unpacklo_epi16(upper, lower));
  }
};

constexpr Kernels kAvx2Step32 = vec_kernels<Ymm, DecodeAvx2>();
constexpr DecodeForm kAvx2Forms[] = {
    {"step32", &kAvx2Step32, vec_decode_peak<Ymm, DecodeAvx2>},
};
constexpr KernelProbes kAvx2Probes = {vec_group_states<Ymm>, kAvx2Forms, 1};

// ------------------------------------------------------- trellis search ----

// The search pass's lanes: sixteen 16-bit integers.
struct SearchLanesAvx2 {
  using Vec = __m256i;
  static constexpr int W = 16;
  static constexpr bool kMaskDecisions = false;
  static Vec load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void store(void* p, Vec v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static Vec splat(uint16_t x) { return _mm256_set1_epi16(short(x)); }
  static Vec add(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
  static Vec sub(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
  static Vec square_rounded(Vec d) { return _mm256_mulhrs_epi16(d, d); }
  // n is a constant once the loop over runs is unrolled.
  static Vec shift_left(Vec v, int n) { return _mm256_slli_epi16(v, n); }
  static Vec bit_or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static Vec add_saturated(Vec a, Vec b) { return _mm256_adds_epu16(a, b); }
  static Vec min(Vec a, Vec b) { return _mm256_min_epu16(a, b); }
  static void keep_lower(Vec& low, Vec& arg, Vec c, Vec u) {
    const Vec lower = _mm256_min_epu16(low, c);
    arg = _mm256_blendv_epi8(u, arg, _mm256_cmpeq_epi16(lower, low));  // low <= c keeps arg
    low = lower;
  }
  template <int R>
  static Vec spread(const uint16_t* p) {
    if constexpr (R >= 4) {
      return splat(p[0]);
    } else {
      const Vec run = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      return _mm256_shuffle_epi8(run, load(kSpreadControl<R>.bytes));
    }
  }
  // In registers: a vector stored to memory here would keep the running
  // minimum of a step in memory too.
  static uint16_t lowest(Vec v) {
    const __m128i h = _mm_min_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return uint16_t(_mm_cvtsi128_si32(_mm_minpos_epu16(h)));
  }
};

}  // namespace
}  // namespace zor_cpu

#pragma GCC pop_options

namespace zor_cpu {

// The tier's row of the tier table: baseline code, returning constants. It
// runs where the processor has the instruction sets of the target section
// and the operating system saves the YMM state.
constexpr X86Features kAvx2Requirement = {kLeaf1EcxOsxsave | kLeaf1EcxFma | kLeaf1EcxF16c,
                                          kLeaf7EbxAvx2, 0, kXcr0Ymm};
bool avx2_cpu_supported() { return x86_cpu_meets(kAvx2Requirement); }
const Kernels* avx2_kernels() { return kAvx2Forms[0].kernels; }
const KernelProbes* avx2_probes() { return &kAvx2Probes; }
const TrellisSearch* avx2_trellis_search() { return &kTrellisSearch<SearchLanesAvx2>; }

}  // namespace zor_cpu
