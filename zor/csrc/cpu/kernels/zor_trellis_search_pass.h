// The Viterbi pass of the trellis search, written once over a record of W
// lanes of 16-bit integers and compiled into the tier units (W = 8 in plain
// C++ in the scalar tier, which every processor runs; 16 for AVX2; 32 for
// AVX-512), each for its own instruction set.
//
// A window s splits into its top R bits u and its suffix q, the low 16 - R
// bits: s = q | u << (16 - R). The predecessors of s are the windows whose
// suffix is s >> R, so a step needs one number per suffix from the step
// before: best[q], the cheapest path ending in a window with suffix q. The
// cheapest path ending in s at step i costs branch_cost(s, i) + best[s >> R],
// and the new best[q] is its minimum over u: for W consecutive suffixes,
// 2^R contiguous runs of the fixed-point decode table (one per u, 2^(16-R)
// apart), each beside best[] entries that consecutive suffixes share 2^R at
// a time. The argmin over u, the step's decision for q, is kept for the
// walk back from the last step.
//
// Path costs are 16-bit unsigned integers (the arithmetic and its bound are
// described at branch_cap in zor_trellis_search.h); every lane makes the
// same integer operations at every width, and a tie keeps the smaller u, so
// every tier finds the same path.
//
// Everything here sits in an unnamed namespace: each unit must keep its own
// copy, built for its own instruction set. A vector tier includes it in its
// target section and defines its record there.
//
// A record V has W lanes of uint16 in V::Vec and these operations:
//   load(p), store(p, v)        W words, no alignment needed
//   splat(x)                    x in every lane
//   add(a, b), sub(a, b)        modulo 2^16
//   add_saturated(a, b)         min(a + b, 65535)
//   square_rounded(d)           floor((d^2 + 2^14) / 2^15) for int16 d
//   min(a, b)                   unsigned
//   shift_left(v, n), bit_or(a, b)
//   kMaskDecisions              how the record keeps a step's decisions:
//   keep_lower(low, c)          if true: low = min(low, c), returning the
//                               W-bit mask of the lanes where c < low
//   keep_lower(low, arg, c, u)  if false: where c < low, low = c and arg = u
//   spread<R>(p)                lane l holds p[l >> R] (reading at most
//                               max(W >> R, 8) words from p)
//   lowest(v)                   the minimum over the lanes
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "kernels/zor_trellis_cpu.h"
#include "kernels/zor_trellis_layout.h"
#include "kernels/zor_trellis_search.h"

namespace zor_cpu {
namespace {

// Byte controls of a shuffle within 128-bit runs (the vector tiers') that
// gives 16-bit lane l (of up to 32) word l >> R of eight words broadcast to
// every run: lane l lies in run l / 8, and l >> R < 8 wherever a record
// uses it.
template <int R>
struct SpreadControl {
  alignas(64) uint8_t bytes[64];
  constexpr SpreadControl() : bytes() {
    for (int b = 0; b < 64; ++b) bytes[b] = uint8_t(2 * (((b / 2) >> R) % 8) + b % 2);
  }
};
template <int R>
constexpr SpreadControl<R> kSpreadControl{};

// A step's arrangement of costs and decisions at R bits per weight for a
// record of W lanes.
template <int W, int R>
struct StepShape {
  static constexpr int64_t kSuffixes = suffix_count(R);
  static constexpr int kSymbols = 1 << R;
  // best[] index of the predecessors of window q | u << (16-R): (q >> R) + u * kRun.
  static constexpr int64_t kRun = kSuffixes >> R;
  // Argmin decisions: the back-pointers of kRunsPerWord runs of W suffixes
  // share a vector of 16-bit words, run j in bits [j * kBits, (j+1) * kBits)
  // of each lane.
  static constexpr int kBits = back_bits(R);
  static constexpr int kRunsPerWord = 16 / kBits;
  static constexpr int64_t kGroup = int64_t(kRunsPerWord) * W;
  static_assert(kSuffixes % kGroup == 0, "back-pointers are stored a whole vector of words at a time");
  // Mask decisions: run r's masks, W bits each, for u = 1.. at bytes
  // kMaskBytes * (r * (kSymbols - 1) + u - 1) of the step's decisions.
  static constexpr int kMaskBytes = W / 8;
  static_assert(kSymbols - 1 >= kBits, "mask decisions take the most room");
};

// One step for target t: the new cost of every suffix, less renormalise,
// into next, the step's decisions into back; returns the lanes' least new
// costs. kSaturate adds with saturation, for the steps that may meet
// kUnreachable.
template <typename V, int R, bool kSaturate>
typename V::Vec trellis_step(const uint16_t* best, uint16_t* next, uint16_t* back, typename V::Vec t,
                             typename V::Vec renormalise) {
  using Vec = typename V::Vec;
  using S = StepShape<V::W, R>;
  constexpr int W = V::W;
  const Vec cap = V::splat(branch_cap(R));
  // The costs of the W suffixes from q0 through predecessor u.
  const auto candidate = [=](int64_t q0, int u) {
    const Vec x = V::load(g_lut_fixed12 + q0 + u * S::kSuffixes);
    const Vec cost = V::min(V::square_rounded(V::sub(x, t)), cap);
    const Vec before = V::template spread<R>(best + (q0 >> R) + u * S::kRun);
    return kSaturate ? V::add_saturated(cost, before) : V::add(cost, before);
  };
  Vec lowest = V::splat(kUnreachable);
  if constexpr (V::kMaskDecisions) {
    uint8_t* masks = reinterpret_cast<uint8_t*>(back);
    for (int64_t q0 = 0; q0 < S::kSuffixes; q0 += W) {
      Vec low = candidate(q0, 0);
#pragma GCC unroll 16
      for (int u = 1; u < S::kSymbols; ++u) {
        const auto lower = V::keep_lower(low, candidate(q0, u));
        std::memcpy(masks + S::kMaskBytes * ((q0 / W) * (S::kSymbols - 1) + u - 1), &lower, S::kMaskBytes);
      }
      low = V::sub(low, renormalise);
      V::store(next + q0, low);
      lowest = V::min(lowest, low);
    }
  } else {
    for (int64_t g0 = 0; g0 < S::kSuffixes; g0 += S::kGroup) {
      Vec args = V::splat(0);
#pragma GCC unroll 16
      for (int j = 0; j < S::kRunsPerWord; ++j) {
        const int64_t q0 = g0 + j * W;
        Vec low = candidate(q0, 0);
        Vec arg = V::splat(0);
#pragma GCC unroll 16
        for (int u = 1; u < S::kSymbols; ++u) V::keep_lower(low, arg, candidate(q0, u), V::splat(uint16_t(u)));
        low = V::sub(low, renormalise);
        V::store(next + q0, low);
        lowest = V::min(lowest, low);
        args = V::bit_or(args, V::shift_left(arg, S::kBits * j));
      }
      V::store(back + g0 / S::kRunsPerWord, args);
    }
  }
  return lowest;
}

template <typename V, int R>
void trellis_pass_width(const int16_t* target, int n, int32_t first, int32_t last,
                        SearchScratch& scratch, uint16_t* states) {
  using S = StepShape<V::W, R>;
  constexpr int W = V::W;
  uint16_t* best = scratch.costs.get();
  uint16_t* next = best + S::kSuffixes + kCostPad;
  for (int64_t q = 0; q < S::kSuffixes; ++q) best[q] = first < 0 || q == first ? 0 : kUnreachable;
  // The least of best[], subtracted from every cost of the next step; 0
  // until every suffix is reachable, which keeps kUnreachable as it is.
  uint16_t floor_cost = 0;
  for (int i = 0; i < n; ++i) {
    uint16_t* back = scratch.back.get() + int64_t(i) * back_words(R);
    const typename V::Vec t = V::splat(uint16_t(target[i])), renormalise = V::splat(floor_cost);
    const typename V::Vec lowest =
        first >= 0 && i < mixing_steps(R) ? trellis_step<V, R, true>(best, next, back, t, renormalise)
                                          : trellis_step<V, R, false>(best, next, back, t, renormalise);
    floor_cost = i + 1 < mixing_steps(R) ? 0 : V::lowest(lowest);
    std::swap(best, next);
  }

  int64_t q = last;
  if (q < 0) {
    q = 0;
    for (int64_t j = 1; j < S::kSuffixes; ++j) {
      if (best[j] < best[q]) q = j;
    }
  }
  for (int i = n - 1; i >= 0; --i) {
    const uint16_t* back = scratch.back.get() + int64_t(i) * back_words(R);
    uint32_t u = 0;
    if constexpr (V::kMaskDecisions) {
      // The last predecessor that was cheaper than all before it.
      const uint8_t* masks = reinterpret_cast<const uint8_t*>(back) + S::kMaskBytes * (q / W) * (S::kSymbols - 1);
      const int64_t lane = q % W;
      for (int v = 1; v < S::kSymbols; ++v) {
        if (masks[S::kMaskBytes * (v - 1) + lane / 8] >> (lane % 8) & 1) u = uint32_t(v);
      }
    } else {
      const int64_t r = q % S::kGroup;  // suffix q is lane r % W of run r / W of its group
      u = (uint32_t(back[(q - r) / S::kRunsPerWord + r % W]) >> (S::kBits * (r / W))) & ((1u << S::kBits) - 1);
    }
    const uint32_t s = uint32_t(q) | u << (16 - R);
    states[i] = uint16_t(s);
    q = s >> R;
  }
}

template <typename V>
void trellis_pass(const int16_t* target, int n, int32_t first, int32_t last, SearchScratch& scratch,
                  uint16_t* states) {
  with_width(scratch.R, [&](auto width) {
    trellis_pass_width<V, decltype(width)::value>(target, n, first, last, scratch, states);
  });
}

}  // namespace
}  // namespace zor_cpu
