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

const TrellisSearch* trellis_search_for_tier(unsigned t) {
  return tier_available(t) ? tier_entry(t).search() : nullptr;
}

const TrellisSearch& active_trellis_search() { return *tier_entry(active_tier()).search(); }

bool search_tile(TrellisTileFn tile, const float* target, SearchScratch& scratch, uint16_t* states) {
  int16_t fixed[kTileWeights];
  for (int i = 0; i < kTileWeights; ++i) fixed[i] = target_fixed12(target[i]);
  return tile(fixed, scratch, states);
}

void search_tiles(TrellisTileFn tile, const float* target, int32_t* states, int64_t k,
                  int64_t tile_begin, int64_t tile_end, SearchScratch& scratch) {
  const int64_t tiles_per_row = k / 16;
  for (int64_t t = tile_begin; t < tile_end; ++t) {
    const int64_t corner = 16 * (t / tiles_per_row) * k + 16 * (t % tiles_per_row);
    float own[kTileWeights];
    for (int i = 0; i < kTileWeights; ++i) {
      own[i] = target[corner + tile_weight_row(i) * k + tile_weight_col(i)];
    }
    uint16_t found[kTileWeights];
    search_tile(tile, own, scratch, found);
    for (int i = 0; i < kTileWeights; ++i) {
      states[corner + tile_weight_row(i) * k + tile_weight_col(i)] = found[i];
    }
  }
}

}  // namespace zor_cpu
