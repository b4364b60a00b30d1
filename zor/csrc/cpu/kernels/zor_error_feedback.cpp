// The trellis search with error feedback (see the header). Built for
// baseline x86-64 without contraction of multiplies into adds (as every
// unit): the products of the feedback are rounded before they are added,
// whether they fall in a vector or not.
#include "kernels/zor_error_feedback.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/zor_trellis_search.h"

namespace zor_cpu {
namespace {

constexpr int64_t kLanes = 16;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
// Columns one sweep of the rows covers: a block's gains over them
// (kFeedbackBlock x kColumnSpan fp32, 128 KiB) stay in the cache while every
// row goes through them.
constexpr int64_t kColumnSpan = 256;
static_assert(kColumnSpan % kLanes == 0 && kFeedbackBlock % 16 == 0, "spans and blocks are whole strips");

// Columns [c_begin, c_end) (multiples of 16) of each of rows rows of target
// (k to a row) get the sum over j < width of error[i][j] * gains[j][c], one
// product at a time in the order of j; error holds kFeedbackBlock to a row,
// gains k.
void add_products(float* target, int64_t k, int64_t rows, const float* error, int64_t width,
                  const float* gains, int64_t c_begin, int64_t c_end) {
  for (int64_t span = c_begin; span < c_end; span += kColumnSpan) {
    const int64_t span_end = std::min(c_end, span + kColumnSpan);
    for (int64_t i = 0; i < rows; ++i) {
      float* row = target + i * k;
      const float* row_error = error + i * kFeedbackBlock;
      for (int64_t c = span; c < span_end; c += kLanes) {
        // Loaded and stored by memcpy, not by helpers taking or returning the
        // vector: a 64-byte vector crosses calls differently with and without
        // AVX-512, which the compiler warns of in a baseline unit.
        Lanes sum, gain;
        std::memcpy(&sum, row + c, sizeof sum);
        for (int64_t j = 0; j < width; ++j) {
          std::memcpy(&gain, gains + j * k + c, sizeof gain);
          sum += row_error[j] * gain;
        }
        std::memcpy(row + c, &sum, sizeof sum);
      }
    }
  }
}

}  // namespace

bool search_with_feedback(TrellisTileFn tile, float* target, int32_t* states, int64_t k,
                          const float* feedback, int64_t tile_row_begin, int64_t tile_row_end,
                          SearchScratch& scratch) {
  const int64_t rows = 16 * (tile_row_end - tile_row_begin);
  float* own = target + 16 * tile_row_begin * k;
  int32_t* own_states = states + 16 * tile_row_begin * k;
  // The errors of the block's coded strips, kFeedbackBlock to a row.
  std::vector<float> error(size_t(rows * kFeedbackBlock));
  for (int64_t block = 0; block < k; block += kFeedbackBlock) {
    const int64_t block_end = std::min(k, block + kFeedbackBlock);
    for (int64_t column = block; column < block_end; column += 16) {
      for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < 16; ++j) {
          if (!std::isfinite(own[i * k + column + j])) return false;
        }
      }
      for (int64_t tile_row = 0; tile_row < rows / 16; ++tile_row) {
        const int64_t index = tile_row * (k / 16) + column / 16;
        search_tiles(tile, own, own_states, k, index, index + 1, scratch);
      }
      for (int64_t i = 0; i < rows; ++i) {
        for (int64_t j = 0; j < 16; ++j) {
          const int64_t at = i * k + column + j;
          error[size_t(i * kFeedbackBlock + column - block + j)] = g_lut32[own_states[at]] - own[at];
        }
      }
      add_products(own, k, rows, error.data() + (column - block), 16, feedback + column * k, column + 16,
                   block_end);
    }
    add_products(own, k, rows, error.data(), block_end - block, feedback + block * k, block_end, k);
  }
  return true;
}

}  // namespace zor_cpu
