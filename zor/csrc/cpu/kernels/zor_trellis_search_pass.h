// The Viterbi pass of the trellis search and the tail-biting search of a
// tile built on it, written once over a record of W lanes of 16-bit
// integers and compiled into the tier units (W = 8 in plain C++ in the
// scalar tier, which every processor runs, and for NEON; 16 for AVX2; 32
// for AVX-512), each for its own instruction set. What a step and a tile
// cost, tier by tier, is in docs/search.md.
//
// A window s splits into its top R bits u and its suffix q, the low 16 - R
// bits: s = q | u << (16 - R). The predecessors of s are the windows whose
// suffix is s >> R, so a step needs one number per suffix from the step
// before: best[q], the cheapest path ending in a window with suffix q. The
// cheapest path ending in s at step i costs branch_cost(s, i) + best[s >> R],
// and the new best[q] is its minimum over u: for W consecutive suffixes,
// 2^R contiguous runs of the fixed-point decode table (one per u, 2^(16-R)
// states apart), each beside best[] entries that consecutive suffixes share
// 2^R at a time. The argmin over u, the step's decision for q, is kept for
// the walk back from the last step, by the steps whose decisions a walk
// reads.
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
  static_assert(kFixed12Run % kGroup == 0 && kSuffixes % kFixed12Run == 0,
                "a run of the table holds whole vectors of back-pointer words");
  // Mask decisions: run r's masks, W bits each, for u = 1.. at bytes
  // kMaskBytes * (r * (kSymbols - 1) + u - 1) of the step's decisions.
  static constexpr int kMaskBytes = W / 8;
  static_assert(kSymbols - 1 >= kBits, "mask decisions take the most room");
};

// One step for target t: the new cost of every suffix, less renormalise,
// into next, with kDecide the step's decisions into back; returns the
// lanes' least new costs. kSaturate adds with saturation, for the steps
// that may meet kUnreachable. Never inlined: a call costs nothing beside a
// step, and each kind of step stays one function of its own name, whose
// loops bench/search_floor.py finds in the compiled code.
template <typename V, int R, bool kSaturate, bool kDecide>
__attribute__((noinline)) typename V::Vec trellis_step(const uint16_t* best, uint16_t* next, uint16_t* back, typename V::Vec t,
                             typename V::Vec renormalise) {
  using Vec = typename V::Vec;
  using S = StepShape<V::W, R>;
  constexpr int W = V::W;
  const Vec cap = V::splat(branch_cap(R));
  // The costs of the W suffixes from q0 through predecessor u, x pointing
  // at q0's decoded value: the runs of the table for u = 0, 1, .. lie
  // fixed12_index(kSuffixes) words apart.
  const auto candidate = [=](const int16_t* x, int64_t q0, int u) {
    const Vec cost = V::min(V::square_rounded(V::sub(V::load(x + u * fixed12_index(S::kSuffixes)), t)), cap);
    const Vec before = V::template spread<R>(best + (q0 >> R) + u * S::kRun);
    return kSaturate ? V::add_saturated(cost, before) : V::add(cost, before);
  };
  Vec lowest = V::splat(kUnreachable);
  // A run of the table at a time, so that within it the values of
  // consecutive suffixes lie side by side.
  for (int64_t run = 0; run < S::kSuffixes; run += kFixed12Run) {
    const int16_t* x = g_lut_fixed12 + fixed12_index(run) - run;
    if constexpr (!kDecide) {
      // Unrolled as far as the loops that keep decisions are, whose
      // scalar work (indices, the loop's own) is spread as thin.
#pragma GCC unroll 8
      for (int64_t q0 = run; q0 < run + kFixed12Run; q0 += W) {
        Vec low = candidate(x + q0, q0, 0);
#pragma GCC unroll 16
        for (int u = 1; u < S::kSymbols; ++u) low = V::min(low, candidate(x + q0, q0, u));
        low = V::sub(low, renormalise);
        V::store(next + q0, low);
        lowest = V::min(lowest, low);
      }
    } else if constexpr (V::kMaskDecisions) {
      uint8_t* masks = reinterpret_cast<uint8_t*>(back);
      for (int64_t q0 = run; q0 < run + kFixed12Run; q0 += W) {
        Vec low = candidate(x + q0, q0, 0);
#pragma GCC unroll 16
        for (int u = 1; u < S::kSymbols; ++u) {
          const auto lower = V::keep_lower(low, candidate(x + q0, q0, u));
          std::memcpy(masks + S::kMaskBytes * ((q0 / W) * (S::kSymbols - 1) + u - 1), &lower, S::kMaskBytes);
        }
        low = V::sub(low, renormalise);
        V::store(next + q0, low);
        lowest = V::min(lowest, low);
      }
    } else {
      for (int64_t g0 = run; g0 < run + kFixed12Run; g0 += S::kGroup) {
        Vec args = V::splat(0);
#pragma GCC unroll 16
        for (int j = 0; j < S::kRunsPerWord; ++j) {
          const int64_t q0 = g0 + j * W;
          Vec low = candidate(x + q0, q0, 0);
          Vec arg = V::splat(0);
#pragma GCC unroll 16
          for (int u = 1; u < S::kSymbols; ++u) {
            V::keep_lower(low, arg, candidate(x + q0, q0, u), V::splat(uint16_t(u)));
          }
          low = V::sub(low, renormalise);
          V::store(next + q0, low);
          lowest = V::min(lowest, low);
          args = V::bit_or(args, V::shift_left(arg, S::kBits * j));
        }
        V::store(back + g0 / S::kRunsPerWord, args);
      }
    }
  }
  return lowest;
}

// The path costs of a pass between two of its steps.
struct PassCosts {
  uint16_t* best;      // of the step before, one per suffix
  uint16_t* next;      // the array the next step writes
  uint16_t least;      // the least of best[]
  uint16_t floor_cost; // subtracted from every cost of the next step
  bool fixed_start;    // the first window's top bits are fixed: the first steps saturate
};

// The costs before the first step: 0 for every suffix, or with first >= 0
// for suffix first alone, every other one kUnreachable.
template <int R>
PassCosts start_costs(SearchScratch& scratch, int32_t first) {
  constexpr int64_t kSuffixes = suffix_count(R);
  uint16_t* best = scratch.costs.get();
  for (int64_t q = 0; q < kSuffixes; ++q) best[q] = first < 0 || q == first ? 0 : kUnreachable;
  return {best, best + kSuffixes + kCostPad, 0, 0, first >= 0};
}

// Steps step0 .. step0 + n - 1 of a pass, for target[0 .. n - 1]; with
// kDecide the decisions of step step0 + i into decisions + i * back_words(R).
template <typename V, int R, bool kDecide>
void run_steps(PassCosts& c, const int16_t* target, int n, int step0, uint16_t* decisions) {
  for (int i = 0; i < n; ++i) {
    const int step = step0 + i;
    uint16_t* back = kDecide ? decisions + int64_t(i) * back_words(R) : nullptr;
    const typename V::Vec t = V::splat(uint16_t(target[i])), renormalise = V::splat(c.floor_cost);
    const typename V::Vec lowest =
        c.fixed_start && step < mixing_steps(R)
            ? trellis_step<V, R, true, kDecide>(c.best, c.next, back, t, renormalise)
            : trellis_step<V, R, false, kDecide>(c.best, c.next, back, t, renormalise);
    c.least = V::lowest(lowest);
    // Nothing is subtracted until every suffix is reachable, which keeps
    // kUnreachable as it is.
    c.floor_cost = step + 1 < mixing_steps(R) ? 0 : c.least;
    std::swap(c.best, c.next);
  }
}

// The first suffix of least cost.
template <int R>
int64_t cheapest_suffix(const PassCosts& c) {
  int64_t q = 0;
  while (c.best[q] != c.least) ++q;
  return q;
}

// The windows of the path that ends in suffix q after step n - 1, from the
// decisions of steps 0 .. n - 1 (step i's at decisions + i * back_words(R)):
// states[i] for each step; returns the suffix the path leaves before step 0.
template <typename V, int R>
int64_t walk_back(const uint16_t* decisions, int n, int64_t q, uint16_t* states) {
  using S = StepShape<V::W, R>;
  constexpr int W = V::W;
  for (int i = n - 1; i >= 0; --i) {
    const uint16_t* back = decisions + int64_t(i) * back_words(R);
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
  return q;
}

template <typename V, int R>
void trellis_pass_width(const int16_t* target, int n, int32_t first, int32_t last,
                        SearchScratch& scratch, uint16_t* states) {
  PassCosts c = start_costs<R>(scratch, first);
  run_steps<V, R, true>(c, target, n, 0, scratch.back.get());
  walk_back<V, R>(scratch.back.get(), n, last >= 0 ? last : cheapest_suffix<R>(c), states);
}

template <typename V>
void trellis_pass(const int16_t* target, int n, int32_t first, int32_t last, SearchScratch& scratch,
                  uint16_t* states) {
  with_width(scratch.R, [&](auto width) {
    trellis_pass_width<V, decltype(width)::value>(target, n, first, last, scratch, states);
  });
}

// The tail-biting search of a tile (zor_trellis_search.h): pass 1 over the
// tile rotated by half its length, and pass 2 over it in order with both
// ends at the seam that pass 1 finds. Pass 2 is mostly not run: pass 1 is
// prolonged over the tile's second half once more, and when the path
// those decisions give, walked back from the seam at the end, leaves from
// the seam at the start, it is pass 2's path (see below).
//
// Why. Pass 1's steps from weight 0 on are a pass over the tile in order
// whose costs before the first step are Y, pass 1's costs there; pass 2 is
// the same steps from X, 0 at the seam and no path anywhere else. With
// d = X[seam] - Y[seam], X >= Y + d everywhere, so at every later step a
// suffix's exact path cost in pass 2 is at least its cost in pass 1 plus
// d, and equal where pass 1's cheapest path to it leaves from the seam:
// that path is open to pass 2 at the same cost. At such a suffix pass 2
// picks pass 1's predecessor: it is cheapest for pass 2 too, and a smaller
// top bits u would be at least as cheap in pass 1 as well, and pass 1
// would have chosen it. Every suffix on a path that leaves from the seam
// has its own cheapest path leave from it, so along the walk, decisions
// agree at every step. The 16-bit costs are the exact ones less a constant
// per step in both passes, and the renormalisation keeps them in range
// (branch_cap), so the stored decisions are the exact ones.
template <typename V, int R>
bool trellis_tile_width(const int16_t* target, SearchScratch& scratch, uint16_t* states) {
  constexpr int kHalf = kTileWeights / 2;
  uint16_t* decisions = scratch.back.get();
  PassCosts c = start_costs<R>(scratch, -1);
  // Pass 1: the walk back that finds the seam stops at its middle, so its
  // first half keeps no decisions.
  run_steps<V, R, false>(c, target + kHalf, kHalf, 0, nullptr);
  run_steps<V, R, true>(c, target, kHalf, kHalf, decisions);
  const int64_t seam = walk_back<V, R>(decisions, kHalf, cheapest_suffix<R>(c), states);
  run_steps<V, R, true>(c, target + kHalf, kHalf, kTileWeights, decisions + kHalf * back_words(R));
  if (walk_back<V, R>(decisions, kTileWeights, seam, states) == seam) return false;
  trellis_pass_width<V, R>(target, kTileWeights, int32_t(seam), int32_t(seam), scratch, states);
  return true;
}

template <typename V>
bool trellis_tile(const int16_t* target, SearchScratch& scratch, uint16_t* states) {
  bool second_pass = false;
  with_width(scratch.R, [&](auto width) {
    second_pass = trellis_tile_width<V, decltype(width)::value>(target, scratch, states);
  });
  return second_pass;
}

// The tier's search, for its row of the tier table.
template <typename V>
constexpr TrellisSearch kTrellisSearch = {&trellis_pass<V>, &trellis_tile<V>};

}  // namespace
}  // namespace zor_cpu
