// The trellis search with error feedback, for the calibrated quantizer: the
// columns of a target matrix are coded a strip of 16 at a time, and after
// each strip the coding error of each row is carried forward into the
// targets of the columns not yet coded.
//
// Nothing here depends on PyTorch.
#pragma once

#include <cstdint>

#include "kernels/zor_trellis_cpu.h"

namespace zor_cpu {

// Columns whose strips' errors reach the columns after them together: within
// a block the errors go forward strip by strip, past it once per block, so
// the targets beyond are read and written once per block instead of once per
// strip.
constexpr int64_t kFeedbackBlock = 128;

// Codes rows [16 * tile_row_begin, 16 * tile_row_end) of a row-major (m, k)
// target matrix (k % 16 == 0) with the trellis search at scratch.R bits per
// weight, strip by strip: the states of the strip's tiles land in states (a
// row-major (m, k) matrix), and then every later column c of each row gets
//
//     target[i][c] += (g_lut32[states[i][s + j]] - target[i][s + j]) * feedback[s + j][c]
//
// for the strip's columns s + j, j = 0 to 15 (feedback: a row-major (k, k)
// matrix). Each target sums its products in fp32, one at a time, in the
// order of the columns they come from, every product rounded before it is
// added: a row's states and targets depend on that row alone, so rows split
// over threads or into ranges in separate calls give the same bits.
// Returns false, leaving the rows partly coded, when a target the feedback
// moved is no longer finite (the search takes finite targets only).
bool search_with_feedback(TrellisTileFn tile, float* target, int32_t* states, int64_t k,
                          const float* feedback, int64_t tile_row_begin, int64_t tile_row_end,
                          SearchScratch& scratch);

}  // namespace zor_cpu
