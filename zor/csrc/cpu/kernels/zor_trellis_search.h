// The trellis search: for 256 target values, the circular bit stream of one
// 16 x 16 tile whose decoded weights come closest to them in squared error.
//
// Weight i of a tile (stream order) takes the 16-bit window at bit R*i of
// the tile's circular stream, so the window of weight i+1 is the window of
// weight i shifted left by R bits with R new bits. Choosing the stream is a
// shortest path through a trellis whose nodes are the 65536 windows, the
// cost of a node being the squared error between its target and the
// window's decoded value (in integers: see below): a Viterbi pass finds it
// by dynamic programming.
// The stream is circular, so the path must also close on itself (the first
// window's top 16 - R bits are the last window's low 16 - R bits): a first
// pass over the tile rotated by half its length, where the seam lies in the
// middle of the path, fixes those bits, and a second pass over the tile in
// order is restricted to them at both ends. Most tiles' second pass is not
// run: the first one, prolonged over the tile's second half once more,
// gives the same path when its path closes (zor_trellis_search_pass.h).
//
// Nothing here depends on PyTorch.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "kernels/zor_trellis_cpu.h"

namespace zor_cpu {

constexpr int kTileWeights = 256;

// Window suffixes at R bits per weight: the low 16 - R bits a window hands
// on to its successor. A step of the search keeps one path cost per suffix.
constexpr int64_t suffix_count(int R) { return int64_t(1) << (16 - R); }

// ---------------------------------------------------- integer path costs ----
//
// The search adds squared errors as 16-bit unsigned integers, which a vector
// holds twice as many of as fp32 numbers. Decoded weights x and targets t
// are taken in units of 2^-12: X = g_lut_fixed12[s] is x rounded to the
// nearest unit (within 3.98 of zero: |X| <= 16272) and T = target_fixed12(t)
// is t rounded likewise and clamped to [-16384, 16384], so that X - T never
// leaves int16. The cost of window s at a step is
//
//   b(s) = min(floor(((X[s] - T)^2 + 2^14) / 2^15), B),
//
// the squared difference rounded to units of 2^-9 (a rounding multiply of
// the difference by itself), capped at B = branch_cap(R). The cap stands
// for errors beyond sqrt(B / 512): 2.74, 3.77, 4.28, 5.06 at R = 1 to 4, in
// the code's units (its standard deviation is 1.24): only targets far
// outside the code meet it.
//
// Path costs are renormalised every step: once every suffix is reachable,
// the least cost of the step before is subtracted from every new one, so no
// sum overflows and the integer dynamic programming is exact:
//
// - After L = mixing_steps(R) steps every suffix can be reached from any
//   other (each step shifts R new bits into the 16 - R of a suffix). So at
//   step i >= L - 1 every path cost C_i[q] is at most M_{i-L} + L * B, where
//   M_i is the least cost of step i (from the start when i - L < 0), and
//   M_i <= M_{i-1} + B: the spread C_i[q] - M_i is at most L * B.
// - Step i stores C_i[q] - M_{i-1}, at most (L + 1) * B; a candidate of the
//   next step adds a cost of at most B: (L + 2) * B, which branch_cap keeps
//   below 65535.
// - Until every suffix is reachable (the first L steps) nothing is
//   subtracted: a cost is at most L * B. When the first window's top bits
//   are fixed, 65535 marks the suffixes they exclude (kUnreachable), and
//   those steps add with saturation, which keeps the mark.
//
// So the search finds the path of least total b exactly; what the integers
// cost against the squared errors of fp32 arithmetic is measured in
// docs/measurements.md.

// Steps after which every suffix can follow every other: ceil((16 - R) / R).
constexpr int mixing_steps(int R) { return (16 - R + R - 1) / R; }
// The largest cost of one window, below 65535 / (mixing_steps(R) + 2).
constexpr uint16_t branch_cap(int R) { return uint16_t(65534 / (mixing_steps(R) + 2)); }
// The path cost of a suffix no path reaches.
constexpr uint16_t kUnreachable = 0xFFFF;
static_assert((mixing_steps(1) + 2) * branch_cap(1) < kUnreachable &&
                  (mixing_steps(2) + 2) * branch_cap(2) < kUnreachable &&
                  (mixing_steps(3) + 2) * branch_cap(3) < kUnreachable &&
                  (mixing_steps(4) + 2) * branch_cap(4) < kUnreachable,
              "a candidate path cost stays below the mark of unreachable suffixes");
// The clamp of targets.
constexpr int kTargetLimit = 16384;
static_assert(16272 + kTargetLimit <= 32767, "a difference X - T fits in int16");

// A finite target in units of 2^-12: the nearest integer (halves rounded
// up) within +-kTargetLimit. 4096 * t and the half added to it are exact in
// fp32 once clamped, so the result does not depend on the rounding mode.
static inline int16_t target_fixed12(float t) {
  const float scaled = t * 4096.0f;
  const float clamped = scaled < -kTargetLimit ? -kTargetLimit : scaled > kTargetLimit ? kTargetLimit : scaled;
  return int16_t(std::floor(clamped + 0.5f));
}

// 16-bit words beyond each array of path costs that a vector load may read
// (and whose values it discards).
constexpr int64_t kCostPad = 16;

// A step's decisions, for each suffix the top bits of its cheapest
// predecessor, are kept one of two ways (the pass's record chooses): the
// argmin itself, in back_bits(R) bits (R rounded up to a power of two, so
// that a 16-bit word holds a whole number of them), or a bit per suffix and
// predecessor other than the first (whether it is cheaper than all before
// it). back_words(R) 16-bit words hold either: 2048 to 3840 (R = 1 to 4).
constexpr int back_bits(int R) { return R == 3 ? 4 : R; }
constexpr int64_t back_words(int R) { return suffix_count(R) * ((1 << R) - 1) / 16; }

// Working memory of the search at R bits per weight (1 to 4): the path costs
// of two steps and the decisions of every step of a tile (1 to 1.9 MiB). One
// per thread, reused from tile to tile.
struct SearchScratch {
  int R;
  std::unique_ptr<uint16_t[]> costs;  // 2 * (suffix_count(R) + kCostPad), zeroed
  std::unique_ptr<uint16_t[]> back;   // kTileWeights * back_words(R)
  explicit SearchScratch(int R);
};
// The bytes of one SearchScratch.
constexpr int64_t search_scratch_bytes(int R) {
  return 2 * (suffix_count(R) + kCostPad) * int64_t(sizeof(uint16_t)) +
         kTileWeights * back_words(R) * int64_t(sizeof(uint16_t));
}

// The search of tier t (the row of the tier table says which), or nullptr
// when this processor cannot run the tier.
const TrellisSearch* trellis_search_for_tier(unsigned t);
// The search of the active tier (resolving ZOR_CPU_ISA on first use, and
// failing for a bad name, as every kernel does).
const TrellisSearch& active_trellis_search();

// The tail-biting search of one tile: states[i] for target[i], i in stream
// order, the windows of one circular stream at scratch.R bits per weight.
// Returns whether the second pass ran.
bool search_tile(TrellisTileFn tile, const float* target, SearchScratch& scratch, uint16_t* states);

// The search of tiles [tile_begin, tile_end) of a row-major matrix of
// targets with k columns (k % 16 == 0; tiles numbered row by row, k/16 to a
// tile row): each tile's states land at its weights' places in the
// row-major matrix states. Tiles are independent, so callers can split them
// over threads, one scratch per thread.
void search_tiles(TrellisTileFn tile, const float* target, int32_t* states, int64_t k,
                  int64_t tile_begin, int64_t tile_end, SearchScratch& scratch);

}  // namespace zor_cpu
