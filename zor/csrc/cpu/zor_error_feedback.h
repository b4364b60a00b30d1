// Error feedback of the calibrated quantizer: after a block of columns has
// been coded, the coding error of each row, carried forward into the
// targets of the columns not yet coded.
//
// Nothing here depends on PyTorch.
#pragma once

#include <cstdint>

namespace zor_cpu {

// For rows [row_begin, row_end) of a row-major (rows, k) target matrix and
// the coding error of its columns [column, column + width) (difference, a
// row-major (rows, width) matrix), adds to every later column c
//
//     target[i][c] += sum over j of difference[i][j] * feedback[column + j][c]
//
// with feedback a row-major (k, k) matrix. Each sum is taken in fp32 in the
// order j = 0, 1, ..., every product rounded before it is added, so a row's
// result depends on that row alone: rows split over threads or into ranges
// in separate calls give the same bits.
void add_error_feedback(float* target, int64_t k, const float* difference, int64_t width,
                        const float* feedback, int64_t column, int64_t row_begin, int64_t row_end);

}  // namespace zor_cpu
