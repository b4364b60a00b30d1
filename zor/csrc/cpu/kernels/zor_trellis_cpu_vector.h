// The loop nests every vector tier shares: traversal of a block's tile
// groups, cutting of trellis states in registers, accumulation order and
// write-back, written once and instantiated per tier with a width record V
// (vector types, loads, permutes, the packed-word transposes) and a decode
// record D (trellis states to fp32 weights).
//
// Register layout. A word vector holds V::kLanes consecutive lanes of one
// tile column (subki) of a group: 32-bit element d is lane lb*kLanes + d, its
// low 16 bits belonging to the upper tile (submi 0) and its high 16 bits to
// the lower tile (submi 1). Decoding a vector of states gives two float
// vectors w0, w1 in the decode record's order D::kOrder: ORDER_LANE_PAIRS,
// the order of the 16-bit states (w0 the first half of the lanes, w1 the
// second, element e being lane e/2 of that half and tile e%2), or
// ORDER_TILES (w0 the upper tile's lanes, w1 the lower tile's, element e
// being lane e), which a decode that works on 32-bit elements gives without
// shuffling.
//
// Accumulation. Every (lane, tile, row half) has one fp32 accumulator for the
// whole block, receiving per tile column the fused multiply-adds of columns
// 2t, 2t+1, 2t+8, 2t+9 (t = lane % 4) in that order, tile columns in the
// visiting order; the four lanes of a row are combined as
// (l0 + l1) + (l2 + l3) at write-back and wscale applied once. Only the
// order in which each accumulator receives its terms is fixed; the loops may
// visit accumulators in any order, which is what lets every width give the
// same bits.
//
// Everything here has internal linkage: each tier unit, built for its own
// instruction set, keeps its own copy.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "kernels/zor_fht_cpu.h"
#include "kernels/zor_trellis_cpu.h"
#include "kernels/zor_trellis_layout.h"

namespace zor_cpu {
namespace {

// The order of the elements of a decode record's two float vectors.
enum WeightOrder : unsigned {
  ORDER_LANE_PAIRS = 0,
  ORDER_TILES = 1,
};

// The lane of element e of a float vector, within its run of lanes.
template <WeightOrder kOrder>
constexpr int element_lane(int e) {
  return kOrder == ORDER_LANE_PAIRS ? e / 2 : e;
}

// State j of a lane: the 16 stream bits from bit R*j of its chunk, funnelled
// out of two consecutive stream words (u[q] the words from bit 16q).
template <typename V, int R, int J>
inline typename V::Words vec_state(const typename V::Words* u) {
  constexpr int offset = R * J;
  constexpr int q = offset / 16, s = offset % 16;
  if constexpr (s == 0) {
    return u[q];
  } else {
    return V::funnel_left(u[q], u[q + 1], std::integral_constant<int, s>{});
  }
}

// One thread's buffer of arranged activations, kept between calls. Plain
// malloc rather than a standard container: a container's functions are
// instantiated with external linkage, and the copy the linker keeps could be
// one compiled for a vector tier, then run by baseline code.
struct ActivationBuffer {
  float* data = nullptr;
  size_t size = 0;
  ~ActivationBuffer() { std::free(data); }
};

// Activations rearranged once per call: for k-tile kt and row b, four
// patterns of eight floats, pattern q holding x at the column of weight
// kLaneStates.j[0][q] of the lane of element i (i = 0..7) of a decoded float
// vector; the lower row's weights share those columns, and a column depends
// on the lane modulo 4 only, so eight elements serve every width. The rows
// of one k-tile lie together: the products read them one after another, and
// a row's patterns 32 KiB apart (k = 4096) would all fall into one set of
// the level-1 cache.
//
// A pattern is a shuffle of the tile column's sixteen activations, done in
// eight-float vectors whatever the tier's width: one call arranges B * k
// floats, and at 8 rows element by element that took nearly half as long
// as a block's products, paid again by every chunk of a shared call.
using Pattern = float __attribute__((vector_size(32)));

// The column (0..15 of its tile column) whose activation element i of
// pattern q holds.
template <WeightOrder kOrder>
constexpr int pattern_col(int q, int i) {
  return lane_weight_col(element_lane<kOrder>(i), kLaneStates.j[0][q]);
}

template <WeightOrder kOrder, int q>
inline void arrange_pattern(Pattern lo, Pattern hi, float* out) {
  const Pattern p = __builtin_shufflevector(
      lo, hi, pattern_col<kOrder>(q, 0), pattern_col<kOrder>(q, 1), pattern_col<kOrder>(q, 2),
      pattern_col<kOrder>(q, 3), pattern_col<kOrder>(q, 4), pattern_col<kOrder>(q, 5),
      pattern_col<kOrder>(q, 6), pattern_col<kOrder>(q, 7));
  std::memcpy(out, &p, sizeof p);
}

template <WeightOrder kOrder>
inline const float* arrange_activations(const float* x, int64_t B, int64_t k) {
  static thread_local ActivationBuffer buf;
  const int64_t tiles = k / 16;
  const size_t size = size_t(B * tiles * 32);
  if (buf.size < size) {
    std::free(buf.data);
    buf.data = static_cast<float*>(std::malloc(size * sizeof(float)));
    buf.size = buf.data ? size : 0;
    if (!buf.data) throw std::bad_alloc();
  }
  float* out = buf.data;
  for (int64_t kt = 0; kt < tiles; ++kt) {
    for (int64_t b = 0; b < B; ++b) {
      const float* xc = x + b * k + 16 * kt;
      Pattern lo, hi;
      std::memcpy(&lo, xc, sizeof lo);
      std::memcpy(&hi, xc + 8, sizeof hi);
      arrange_pattern<kOrder, 0>(lo, hi, out);
      arrange_pattern<kOrder, 1>(lo, hi, out + 8);
      arrange_pattern<kOrder, 2>(lo, hi, out + 16);
      arrange_pattern<kOrder, 3>(lo, hi, out + 24);
      out += 32;
    }
  }
  return buf.data;
}

// One block of products: kB rows as a constant (0: B at run time, at most
// kMaxKernelBatch), accumulators per row b, row half, lane block and float
// vector; the weight vectors of kHalves row halves decoded at a time.
template <typename V, typename D, int R, bool kArith, int kB, int kHalves>
inline void vec_products_block(const uint16_t* packed, const Geom& g, const float* xa,
                               int64_t B_rt, int64_t m, int64_t p, float wscale,
                               bool accum, float* y) {
  using Words = typename V::Words;
  using Floats = typename V::Floats;
  constexpr int kBlocks = 32 / V::kLanes;
  constexpr int kRows = kB ? kB : int(kMaxKernelBatch);
  const int64_t B = kB ? kB : B_rt;
  constexpr int64_t kRowFloats = 32;  // arranged floats per row and k-tile
  Floats acc[kRows][2][kBlocks][2];
  for (int64_t b = 0; b < B; ++b) {
    for (int hf = 0; hf < 2; ++hf) {
      for (int lb = 0; lb < kBlocks; ++lb) acc[b][hf][lb][0] = acc[b][hf][lb][1] = V::zero();
    }
  }
  const auto products = [&](const uint16_t* buf, int64_t k_tile0) {
    Words u[2][kBlocks][3];
    V::template stream_words<R>(buf, u);
    for (int sk = 0; sk < 2; ++sk) {
      const float* xk = xa + (k_tile0 + sk) * kRowFloats * B;
      for (int lb = 0; lb < kBlocks; ++lb) {
        const Words* us = u[sk][lb];
        const Words s[8] = {vec_state<V, R, 0>(us), vec_state<V, R, 1>(us), vec_state<V, R, 2>(us),
                            vec_state<V, R, 3>(us), vec_state<V, R, 4>(us), vec_state<V, R, 5>(us),
                            vec_state<V, R, 6>(us), vec_state<V, R, 7>(us)};
        // The weight vectors of kHalves row halves decoded once, then every
        // row's accumulators in turn, each pattern of x loaded once per row.
        for (int hf0 = 0; hf0 < 2; hf0 += kHalves) {
          Floats w[kHalves][4][2];
          for (int h = 0; h < kHalves; ++h) {
            for (int q = 0; q < 4; ++q) {
              D::template weights<kArith>(s[kLaneStates.j[hf0 + h][q]], w[h][q][0], w[h][q][1]);
            }
          }
          for (int64_t b = 0; b < B; ++b) {
            const float* xb = xk + b * kRowFloats;
            Floats a[kHalves][2];
            for (int h = 0; h < kHalves; ++h) {
              a[h][0] = acc[b][hf0 + h][lb][0];
              a[h][1] = acc[b][hf0 + h][lb][1];
            }
            for (int q = 0; q < 4; ++q) {
              Floats xq = V::load_x(xb + 8 * q);
              // Many rows on one half: each pattern in a register for its
              // two multiply-adds; folded into both, the compiler would load
              // it twice, and the rows' loads, not their multiply-adds,
              // would bound the product.
              if constexpr (kB == 0 && kHalves == 1) xq = V::in_register(xq);
              for (int h = 0; h < kHalves; ++h) {
                a[h][0] = V::fma(w[h][q][0], xq, a[h][0]);
                a[h][1] = V::fma(w[h][q][1], xq, a[h][1]);
              }
            }
            for (int h = 0; h < kHalves; ++h) {
              acc[b][hf0 + h][lb][0] = a[h][0];
              acc[b][hf0 + h][lb][1] = a[h][1];
            }
          }
        }
      }
    }
  };
  // The groups of a block are visited in strides across its words: each is
  // fetched, a cache line at a time, while the one before it is worked on.
  constexpr int64_t kGroupLines = group_word_count(R) * int64_t(sizeof(uint16_t)) / 64;
  const uint16_t* prev = nullptr;
  int64_t prev_tile = 0;
  for_each_group_in_block<R>(packed, g, p, [&](const uint16_t* buf, int64_t k_tile0) {
    for (int64_t line = 0; line < kGroupLines; ++line) {
      __builtin_prefetch(reinterpret_cast<const char*>(buf) + 64 * line);
    }
    if (prev) products(prev, prev_tile);
    prev = buf;
    prev_tile = k_tile0;
  });
  if (prev) products(prev, prev_tile);
  // Element e of acc[b][hf][lb][v] belongs to row (lane/4) + 8*hf of its
  // tile: lane lb*kLanes + v*kLanes/2 + e/2 of tile e%2 in lane pairs, lane
  // lb*kLanes + e of tile v in tiles. The four lanes of a row are elements
  // `step` apart.
  constexpr int kHalfLanes = V::kLanes / 2;
  constexpr bool kPairs = D::kOrder == ORDER_LANE_PAIRS;
  constexpr int step = kPairs ? 2 : 1;
  alignas(64) float a[2][kBlocks][2][V::kLanes];
  for (int64_t b = 0; b < B; ++b) {
    for (int hf = 0; hf < 2; ++hf) {
      for (int lb = 0; lb < kBlocks; ++lb) {
        V::store(a[hf][lb][0], acc[b][hf][lb][0]);
        V::store(a[hf][lb][1], acc[b][hf][lb][1]);
      }
    }
    float* yb = y + b * m + 32 * p;
    for (int submi = 0; submi < 2; ++submi) {
      for (int r = 0; r < 16; ++r) {
        const int lane = row_first_lane(r), hf = row_half(r);
        const int lb = lane / V::kLanes;
        const float* q4 = kPairs ? a[hf][lb][(lane % V::kLanes) / kHalfLanes] + 2 * (lane % kHalfLanes) + submi
                                 : a[hf][lb][submi] + lane % V::kLanes;
        const float sum = ((q4[0] + q4[step]) + (q4[2 * step] + q4[3 * step])) * wscale;
        float& out = yb[16 * submi + r];
        out = accum ? out + sum : sum;
      }
    }
  }
}

template <typename V, typename D, int R, bool kArith, int kB, int kHalves>
inline void vec_products_impl(const uint16_t* packed, const float* x, float* y, int64_t B,
                              int64_t m, int64_t k, float wscale, bool accum, int64_t blk_begin,
                              int64_t blk_end) {
  if (blk_begin >= blk_end) return;
  const Geom g = Geom::make(m, k, R);
  const float* xa = arrange_activations<D::kOrder>(x, B, k);
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    vec_products_block<V, D, R, kArith, kB, kHalves>(packed, g, xa, B, m, p, wscale, accum, y);
  }
}

// Read once per kernel call, which then runs the loops compiled for that
// decoder; the table gather on request, and where the record's arithmetic
// would not be exact in this thread (D::arith_exact()).
template <typename D>
inline bool vec_use_arith() {
  return g_decode_variant.load(std::memory_order_relaxed) != DECODE_LUT && D::arith_exact();
}

template <typename V, typename D>
void vec_matvec(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k, int R,
                float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  with_width(R, [&](auto r) {
    with_decode_choice(vec_use_arith<D>(), [&](auto arith) {
      // A single row takes one half at a time, which keeps everything in
      // registers.
      vec_products_impl<V, D, decltype(r)::value, decltype(arith)::value, 1, 1>(
          packed, x, y, 1, m, k, wscale, accum, blk_begin, blk_end);
    });
  });
}

// Rows from which a product with a 16-register file takes one row half at
// a time.
constexpr int64_t kManyRows = 7;

template <typename V, typename D>
void vec_matmul(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m, int64_t k,
                int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  with_width(R, [&](auto r) {
    with_decode_choice(vec_use_arith<D>(), [&](auto arith) {
      constexpr int kR = decltype(r)::value;
      constexpr bool kA = decltype(arith)::value;
      // Both row halves' sixteen weight vectors fit in a register file of 32
      // beside the decode's constants. In one of 16 they spill and every
      // row reads them back, which costs a few rows less than loading each
      // pattern of x once per half instead of once per tile column; from
      // kManyRows rows on the rows take one half at a time, its eight
      // weight vectors in registers.
      if constexpr (V::kRegisters < 32) {
        if (B >= kManyRows) {
          vec_products_impl<V, D, kR, kA, 0, 1>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
          return;
        }
      }
      vec_products_impl<V, D, kR, kA, 0, 2>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
    });
  });
}

// Decoded weights, rows of blocks [blk_begin, blk_end) and columns
// [col_begin, col_end) (multiples of 32), in the groups' storage order:
// row(dst_row, k_tile, halves) gets, for each of those rows and k-tiles,
// the fp16 patterns of the 16 columns from column 16*k_tile, dst_row
// counting rows from 32*blk_begin.
template <typename V, typename D, int R, bool kArith, typename Row>
void vec_decode_rows(const uint16_t* packed, int64_t k, int64_t blk_begin, int64_t blk_end,
                     int64_t col_begin, int64_t col_end, Row&& row) {
  using Words = typename V::Words;
  constexpr int kBlocks = 32 / V::kLanes;
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int64_t G = col_begin / 32; G < col_end / 32; ++G) {
      Words u[2][kBlocks][3];
      V::template stream_words<R>(group_words(packed, k, R, p, G), u);
      for (int sk = 0; sk < 2; ++sk) {
        const int64_t k_tile = 2 * G + sk;
        for (int lb = 0; lb < kBlocks; ++lb) {
          const Words* us = u[sk][lb];
          const Words h[8] = {
              D::template halves<kArith>(vec_state<V, R, 0>(us)),
              D::template halves<kArith>(vec_state<V, R, 1>(us)),
              D::template halves<kArith>(vec_state<V, R, 2>(us)),
              D::template halves<kArith>(vec_state<V, R, 3>(us)),
              D::template halves<kArith>(vec_state<V, R, 4>(us)),
              D::template halves<kArith>(vec_state<V, R, 5>(us)),
              D::template halves<kArith>(vec_state<V, R, 6>(us)),
              D::template halves<kArith>(vec_state<V, R, 7>(us))};
          const int64_t row0 = 32 * (p - blk_begin) + lb * V::kLanes / 4;
          V::tile_rows(h, [&](int submi, int r, typename V::Row halves) {
            row(row0 + 16 * submi + r, k_tile, halves);
          });
        }
      }
    }
  }
}

template <typename V, typename D>
void vec_decompress(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R,
                    int64_t blk_begin, int64_t blk_end) {
  (void)m;
  // The destination by value, from the range's first row: a store through
  // it cannot then change it.
  uint16_t* const out = W + 32 * blk_begin * k;
  with_width(R, [&](auto r) {
    with_decode_choice(vec_use_arith<D>(), [&](auto arith) {
      vec_decode_rows<V, D, decltype(r)::value, decltype(arith)::value>(
          packed, k, blk_begin, blk_end, 0, k,
          [out, k](int64_t row, int64_t k_tile, typename V::Row halves) {
            V::store_row_f16(out + row * k + 16 * k_tile, halves);
          });
    });
  });
}

template <typename V, typename D>
void vec_decode_panel(const uint16_t* packed, void* panel, PanelType type, int64_t ld, int64_t m,
                      int64_t k, int R, int64_t blk_begin, int64_t blk_end, int64_t col_begin,
                      int64_t col_end) {
  (void)m;
  with_width(R, [&](auto r) {
    with_decode_choice(vec_use_arith<D>(), [&](auto arith) {
      constexpr int kR = decltype(r)::value;
      constexpr bool kArith = decltype(arith)::value;
      // The destination by value: a store through it cannot then change it.
      if (type == PANEL_BF16) {
        uint16_t* const out = static_cast<uint16_t*>(panel) - col_begin;
        vec_decode_rows<V, D, kR, kArith>(
            packed, k, blk_begin, blk_end, col_begin, col_end,
            [out, ld](int64_t row, int64_t k_tile, typename V::Row halves) {
              V::store_row_bf16(out + row * ld + 16 * k_tile, halves);
            });
      } else {
        float* const out = static_cast<float*>(panel) - col_begin;
        vec_decode_rows<V, D, kR, kArith>(
            packed, k, blk_begin, blk_end, col_begin, col_end,
            [out, ld](int64_t row, int64_t k_tile, typename V::Row halves) {
              V::store_row_f32(out + row * ld + 16 * k_tile, halves);
            });
      }
    });
  });
}

template <typename V, typename D>
float vec_decode_peak(int64_t n) {
  using Words = typename V::Words;
  using Floats = typename V::Floats;
  constexpr int kStreams = 4;  // independent chains, enough to hide latency
  alignas(64) uint32_t seed[V::kLanes];
  for (int i = 0; i < V::kLanes; ++i) seed[i] = 0x9E3779B9u * uint32_t(i + 1);
  Words s[kStreams];
  Floats acc[kStreams][2];
  for (int i = 0; i < kStreams; ++i) {
    s[i] = V::add_words(V::load_words(seed), V::splat_words(uint16_t(i * 7919)));
    acc[i][0] = acc[i][1] = V::zero();
  }
  const Words step = V::splat_words(0x3C6D);
  alignas(64) float x[8] = {1.0f, -0.5f, 0.25f, 2.0f, -1.0f, 0.75f, 1.5f, -0.25f};
  const Floats xv = V::load_x(x);
  for (int64_t done = 0; done < n; done += kStreams * 2 * V::kLanes) {
    for (int i = 0; i < kStreams; ++i) {
      s[i] = V::add_words(s[i], step);
      Floats w0, w1;
      D::template weights<true>(s[i], w0, w1);
      acc[i][0] = V::fma(w0, xv, acc[i][0]);
      acc[i][1] = V::fma(w1, xv, acc[i][1]);
    }
  }
  alignas(64) float out[V::kLanes];
  float total = 0.0f;
  for (int i = 0; i < kStreams; ++i) {
    for (int v = 0; v < 2; ++v) {
      V::store(out, acc[i][v]);
      for (float f : out) total += f;
    }
  }
  return total;
}

// The states of one group as this width cuts them, in the layout of
// unpack_group_states (states[slot][j][lane]); lets the tests hold the
// transposes against the layout's definition.
template <typename V, int R>
void vec_group_states_impl(const uint16_t* buf, uint32_t states[4][8][32]) {
  using Words = typename V::Words;
  constexpr int kBlocks = 32 / V::kLanes;
  Words u[2][kBlocks][3];
  V::template stream_words<R>(buf, u);
  for (int sk = 0; sk < 2; ++sk) {
    for (int lb = 0; lb < kBlocks; ++lb) {
      const Words* us = u[sk][lb];
      const Words s[8] = {vec_state<V, R, 0>(us), vec_state<V, R, 1>(us), vec_state<V, R, 2>(us),
                          vec_state<V, R, 3>(us), vec_state<V, R, 4>(us), vec_state<V, R, 5>(us),
                          vec_state<V, R, 6>(us), vec_state<V, R, 7>(us)};
      for (int j = 0; j < 8; ++j) {
        alignas(64) uint32_t pairs[V::kLanes];
        V::store_words(pairs, s[j]);
        for (int d = 0; d < V::kLanes; ++d) {
          const int lane = lb * V::kLanes + d;
          states[kSlotMap[0][sk]][j][lane] = pairs[d] & 0xFFFFu;
          states[kSlotMap[1][sk]][j][lane] = pairs[d] >> 16;
        }
      }
    }
  }
}

template <typename V>
void vec_group_states(const uint16_t* buf, int R, uint32_t states[4][8][32]) {
  with_width(R, [&](auto r) { vec_group_states_impl<V, decltype(r)::value>(buf, states); });
}

// The orthonormal Walsh-Hadamard transform of x[0..n) in place, n a power of
// two: every element receives the additions and subtractions fht_inplace
// gives it, in the same order, then the same division, so the bits are the
// same. The spans below the vector width run inside each vector; the wider
// ones two stages per pass over memory.
template <typename V>
void vec_fht(float* x, int64_t n) {
  using Floats = typename V::Floats;
  constexpr int kW = V::kFloats;
  static_assert(kW >= 4 && kW <= 16 && (kW & (kW - 1)) == 0, "4, 8 or 16 floats to a vector");
  if (n < kW) {
    fht_inplace(x, n);
    return;
  }
  for (int64_t i = 0; i < n; i += kW) {
    Floats v = V::template butterfly<1>(V::loadu(x + i));
    v = V::template butterfly<2>(v);
    if constexpr (kW >= 8) v = V::template butterfly<4>(v);
    if constexpr (kW >= 16) v = V::template butterfly<8>(v);
    V::storeu(x + i, v);
  }
  int64_t h = kW;
  for (; 4 * h <= n; h *= 4) {
    for (int64_t i = 0; i < n; i += 4 * h) {
      for (int64_t j = i; j < i + h; j += kW) {
        const Floats a = V::loadu(x + j), b = V::loadu(x + j + h);
        const Floats c = V::loadu(x + j + 2 * h), d = V::loadu(x + j + 3 * h);
        const Floats ab = V::add(a, b), a_b = V::sub(a, b), cd = V::add(c, d), c_d = V::sub(c, d);
        V::storeu(x + j, V::add(ab, cd));
        V::storeu(x + j + h, V::add(a_b, c_d));
        V::storeu(x + j + 2 * h, V::sub(ab, cd));
        V::storeu(x + j + 3 * h, V::sub(a_b, c_d));
      }
    }
  }
  if (h < n) {  // one stage left: h = n / 2
    for (int64_t j = 0; j < h; j += kW) {
      const Floats a = V::loadu(x + j), b = V::loadu(x + j + h);
      V::storeu(x + j, V::add(a, b));
      V::storeu(x + j + h, V::sub(a, b));
    }
  }
  // A true division by the rounded root, as the portable transform makes.
  const float r = float(std::sqrt(double(n)));
  for (int64_t i = 0; i < n; i += kW) V::storeu(x + i, V::div(V::loadu(x + i), r));
}

// A tier's kernel record: every entry is the skeleton instantiated with the
// tier's vector width and a decode.
template <typename V, typename D>
constexpr Kernels vec_kernels() {
  return {vec_decompress<V, D>, vec_matvec<V, D>, vec_matmul<V, D>, vec_decode_panel<V, D>,
          vec_fht<V>};
}

}  // namespace
}  // namespace zor_cpu
