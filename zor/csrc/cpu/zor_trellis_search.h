// The trellis search: for 256 target values, the circular bit stream of one
// 16 x 16 tile whose decoded weights come closest to them in squared error.
//
// Weight i of a tile (stream order) takes the 16-bit window at bit R*i of
// the tile's circular stream, so the window of weight i+1 is the window of
// weight i shifted left by R bits with R new bits. Choosing the stream is a
// shortest path through a trellis whose nodes are the 65536 windows, the
// cost of a node being the squared error between its target and the
// window's decoded value: a Viterbi pass finds it by dynamic programming.
// The stream is circular, so the path must also close on itself (the first
// window's top 16 - R bits are the last window's low 16 - R bits): a first
// pass over the tile rotated by half its length, where the seam lies in the
// middle of the path, fixes those bits, and a second pass over the tile in
// order is restricted to them at both ends.
//
// Nothing here depends on PyTorch.
#pragma once

#include <cstdint>
#include <memory>

#include "zor_trellis_cpu.h"

namespace zor_cpu {

constexpr int kTileWeights = 256;

// Window suffixes at R bits per weight: the low 16 - R bits a window hands
// on to its successor. A step of the search keeps one path cost per suffix.
constexpr int64_t suffix_count(int R) { return int64_t(1) << (16 - R); }

// Floats beyond each array of path costs that a vector load may read (and
// whose values it discards).
constexpr int64_t kCostPad = 16;

// Bits of a back-pointer (the top bits of a window's predecessor): R rounded
// up to a power of two, so that a 32-bit word holds a whole number of them.
constexpr int back_bits(int R) { return R == 3 ? 4 : R; }
// 32-bit words of the back-pointers of one step: 1024 (512 at R = 4).
constexpr int64_t back_words(int R) { return suffix_count(R) * back_bits(R) / 32; }

// Working memory of the search at R bits per weight (1 to 4): the path costs
// of two steps and a back-pointer per suffix and step for a whole tile (1 MiB,
// 512 KiB at R = 4: it stays in a core's cache). One per thread, reused from
// tile to tile.
struct SearchScratch {
  int R;
  std::unique_ptr<float[]> costs;    // 2 * (suffix_count(R) + kCostPad), zeroed
  std::unique_ptr<uint32_t[]> back;  // kTileWeights * back_words(R)
  explicit SearchScratch(int R);
};
// The bytes of one SearchScratch.
constexpr int64_t search_scratch_bytes(int R) {
  return 2 * (suffix_count(R) + kCostPad) * int64_t(sizeof(float)) +
         kTileWeights * back_words(R) * int64_t(sizeof(uint32_t));
}

// The pass of tier t (the row of the tier table says which), or nullptr
// when this processor cannot run the tier.
TrellisPassFn trellis_pass_for_tier(unsigned t);
// The pass of the active tier (resolving ZOR_CPU_ISA on first use, and
// failing for a bad name, as every kernel does).
TrellisPassFn active_trellis_pass();

// The tail-biting search of one tile: states[i] for target[i], i in stream
// order, the windows of one circular stream at scratch.R bits per weight.
void search_tile(TrellisPassFn pass, const float* target, SearchScratch& scratch, uint16_t* states);

// The search of tiles [tile_begin, tile_end) of a row-major matrix of
// targets with k columns (k % 16 == 0; tiles numbered row by row, k/16 to a
// tile row): each tile's states land at its weights' places in the
// row-major matrix states. Tiles are independent, so callers can split them
// over threads, one scratch per thread.
void search_tiles(TrellisPassFn pass, const float* target, int32_t* states, int64_t k,
                  int64_t tile_begin, int64_t tile_end, SearchScratch& scratch);

}  // namespace zor_cpu
