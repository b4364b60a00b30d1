// The tail-biting search of whole tiles and matrices over the passes of the
// tiers. Built for baseline x86-64: the choice of a pass runs before any
// vector instruction may.
#include "kernels/zor_trellis_search.h"

#include "kernels/zor_trellis_layout.h"

namespace zor_cpu {

SearchScratch::SearchScratch(int R)
    : R(R),
      costs(new uint16_t[size_t(2 * (suffix_count(R) + kCostPad))]()),
      back(new uint16_t[size_t(kTileWeights * back_words(R))]) {}

TrellisPassFn trellis_pass_for_tier(unsigned t) {
  return tier_available(t) ? tier_entry(t).search_pass() : nullptr;
}

TrellisPassFn active_trellis_pass() { return tier_entry(active_tier()).search_pass(); }

void search_tile(TrellisPassFn pass, const float* target, SearchScratch& scratch, uint16_t* states) {
  constexpr int kHalf = kTileWeights / 2;
  int16_t fixed[kTileWeights], rotated[kTileWeights];
  for (int i = 0; i < kTileWeights; ++i) fixed[i] = target_fixed12(target[i]);
  for (int i = 0; i < kTileWeights; ++i) rotated[i] = fixed[(i + kHalf) % kTileWeights];
  pass(rotated, kTileWeights, -1, -1, scratch, states);
  // Weight 0 lies at step kHalf of the rotated path, right after weight 255:
  // the top bits of its window are the bits that close the circle.
  const int32_t seam = states[kHalf] >> scratch.R;
  pass(fixed, kTileWeights, seam, seam, scratch, states);
}

void search_tiles(TrellisPassFn pass, const float* target, int32_t* states, int64_t k,
                  int64_t tile_begin, int64_t tile_end, SearchScratch& scratch) {
  const int64_t tiles_per_row = k / 16;
  for (int64_t t = tile_begin; t < tile_end; ++t) {
    const int64_t corner = 16 * (t / tiles_per_row) * k + 16 * (t % tiles_per_row);
    float tile[kTileWeights];
    for (int i = 0; i < kTileWeights; ++i) {
      tile[i] = target[corner + tile_weight_row(i) * k + tile_weight_col(i)];
    }
    uint16_t found[kTileWeights];
    search_tile(pass, tile, scratch, found);
    for (int i = 0; i < kTileWeights; ++i) {
      states[corner + tile_weight_row(i) * k + tile_weight_col(i)] = found[i];
    }
  }
}

}  // namespace zor_cpu
