// The Viterbi pass of the trellis search, written once over a vector width
// W and compiled into the tier units (W = 4 in the scalar tier, on SSE2,
// which every x86-64 processor has; 8 for AVX2; 16 for AVX-512), each for
// its own instruction set.
//
// A window s splits into its top R bits u and its suffix q, the low 16 - R
// bits: s = q | u << (16 - R). The predecessors of s are the windows whose
// suffix is s >> R, so a step needs one number per suffix from the step
// before: best[q], the cheapest path ending in a window with suffix q. The
// cheapest path ending in s at step i costs err_i(s) + best[s >> R], and the
// new best[q] is its minimum over u: for W consecutive suffixes, 2^R
// contiguous runs of decode-table entries (one per u, 2^(16-R) apart), each
// beside best[] entries that consecutive suffixes share 2^R at a time. The
// argmin over u is the step's back-pointer for q.
//
// Each lane makes the same fp32 operations in the same order at every width,
// and a tie keeps the smaller u, so every tier finds the same path.
//
// Everything here sits in an unnamed namespace: each unit must keep its own
// copy, built for its own instruction set. A vector tier includes it in its
// target section.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "zor_trellis_cpu.h"
#include "zor_trellis_layout.h"
#include "zor_trellis_search.h"

namespace zor_cpu {
namespace {

// W lanes of path costs, of comparisons and of packed back-pointers. (Spelt
// out per width: the compiler takes no vector size that depends on a
// template argument.)
template <int W>
struct Lanes;
template <>
struct Lanes<4> {
  typedef float Floats __attribute__((vector_size(16)));
  typedef int Ints __attribute__((vector_size(16)));
  typedef unsigned Words __attribute__((vector_size(16)));
};
template <>
struct Lanes<8> {
  typedef float Floats __attribute__((vector_size(32)));
  typedef int Ints __attribute__((vector_size(32)));
  typedef unsigned Words __attribute__((vector_size(32)));
};
template <>
struct Lanes<16> {
  typedef float Floats __attribute__((vector_size(64)));
  typedef int Ints __attribute__((vector_size(64)));
  typedef unsigned Words __attribute__((vector_size(64)));
};

// W floats from p, which need no alignment.
template <typename Floats>
inline Floats load_floats(const float* p) {
  Floats v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <int W, int R>
void trellis_pass_width(const float* target, int n, int32_t first, int32_t last,
                        SearchScratch& scratch, uint16_t* states) {
  using Floats = typename Lanes<W>::Floats;
  using Ints = typename Lanes<W>::Ints;
  using Words = typename Lanes<W>::Words;
  constexpr int64_t kSuffixes = suffix_count(R);
  constexpr int kSymbols = 1 << R;
  // best[] index of the predecessors of window q | u << (16-R): (q >> R) + u * kRun.
  constexpr int64_t kRun = kSuffixes >> R;
  // The back-pointers of kRunsPerWord runs of W suffixes share a vector of
  // 32-bit words, run j in bits [j * kBits, (j+1) * kBits) of each lane, so
  // that no width has to narrow a vector; a step's take back_words(R).
  constexpr int kBits = back_bits(R);
  constexpr int kRunsPerWord = 32 / kBits;
  constexpr int64_t kGroup = int64_t(kRunsPerWord) * W;
  static_assert(W <= kCostPad, "a vector load may reach kCostPad floats past an array");
  static_assert(kSuffixes % kGroup == 0, "back-pointers are stored a whole vector of words at a time");

  // Lane l of W consecutive suffixes from a multiple of W reads best[] at
  // (its first suffix >> R) + (l >> R).
  Ints spread;
  for (int l = 0; l < W; ++l) spread[l] = l >> R;

  float* best = scratch.costs.get();
  float* next = best + kSuffixes + kCostPad;
  const float inf = std::numeric_limits<float>::infinity();
  for (int64_t q = 0; q < kSuffixes; ++q) best[q] = first < 0 || q == first ? 0.0f : inf;

  for (int i = 0; i < n; ++i) {
    const Floats t = Floats{} + target[i];
    uint32_t* back = scratch.back.get() + int64_t(i) * back_words(R);
    for (int64_t g0 = 0; g0 < kSuffixes; g0 += kGroup) {
      Words args = Words{};
      for (int j = 0; j < kRunsPerWord; ++j) {
        const int64_t q0 = g0 + j * W;
        const float* lut = g_lut32 + q0;
        const float* pred = best + (q0 >> R);
        Floats d = load_floats<Floats>(lut) - t;
        Floats low = d * d + __builtin_shuffle(load_floats<Floats>(pred), spread);
        Ints arg = Ints{};
#pragma GCC unroll 16
        for (int u = 1; u < kSymbols; ++u) {
          d = load_floats<Floats>(lut + u * kSuffixes) - t;
          const Floats cost = d * d + __builtin_shuffle(load_floats<Floats>(pred + u * kRun), spread);
          const Ints lower = cost < low;
          low = lower ? cost : low;
          arg = lower ? Ints{} + u : arg;
        }
        std::memcpy(next + q0, &low, sizeof low);
        args |= (Words)arg << (kBits * j);
      }
      std::memcpy(back + g0 / kRunsPerWord, &args, sizeof args);
    }
    std::swap(best, next);
  }

  int64_t q = last;
  if (q < 0) {
    q = 0;
    for (int64_t j = 1; j < kSuffixes; ++j) {
      if (best[j] < best[q]) q = j;
    }
  }
  for (int i = n - 1; i >= 0; --i) {
    const int64_t r = q % kGroup;  // suffix q is lane r % W of run r / W of its group
    const uint32_t word = scratch.back[int64_t(i) * back_words(R) + (q - r) / kRunsPerWord + r % W];
    const uint32_t u = (word >> (kBits * (r / W))) & ((1u << kBits) - 1);
    const uint32_t s = uint32_t(q) | u << (16 - R);
    states[i] = uint16_t(s);
    q = s >> R;
  }
}

template <int W>
void trellis_pass(const float* target, int n, int32_t first, int32_t last, SearchScratch& scratch,
                  uint16_t* states) {
  with_width(scratch.R, [&](auto width) {
    trellis_pass_width<W, decltype(width)::value>(target, n, first, last, scratch, states);
  });
}

}  // namespace
}  // namespace zor_cpu
