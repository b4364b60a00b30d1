// The error feedback of the calibrated quantizer (see the header). Built for
// baseline x86-64 without contraction of multiplies into adds (as every
// unit): the compiler vectorises the inner loop over columns, and a column's
// arithmetic is the same whether it falls in a vector or in the tail.
#include "zor_error_feedback.h"

namespace zor_cpu {

void add_error_feedback(float* target, int64_t k, const float* difference, int64_t width,
                        const float* feedback, int64_t column, int64_t row_begin, int64_t row_end) {
  const int64_t first = column + width;
  for (int64_t i = row_begin; i < row_end; ++i) {
    float* row = target + i * k;
    for (int64_t j = 0; j < width; ++j) {
      const float error = difference[i * width + j];
      const float* gain = feedback + (column + j) * k;
      for (int64_t c = first; c < k; ++c) {
        const float step = error * gain[c];
        row[c] += step;
      }
    }
  }
}

}  // namespace zor_cpu
