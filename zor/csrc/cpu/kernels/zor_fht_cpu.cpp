/*
 * Butterflies of doubling span transform each block in place, and one division scales it; the row
 * driver doesn't check its table, so first_invalid_block must have accepted it beforehand.
 */
#include "kernels/zor_fht_cpu.h"

#include <cmath>

namespace zor_cpu {

void fht_inplace(float* x, int64_t n) {
  for (int64_t h = 1; h < n; h *= 2) {
    for (int64_t i = 0; i < n; i += 2 * h) {
      float* lo = x + i;
      float* hi = x + i + h;
      for (int64_t j = 0; j < h; ++j) {
        // Both inputs are copied first because the store to lo[j] overwrites one: (3, 1) becomes
        // (4, 2).
        const float a = lo[j], b = hi[j];
        lo[j] = a + b;
        hi[j] = a - b;
      }
    }
  }
  // Table blocks with bs <= 0 end here untouched, before the root.
  if (n <= 0) return;
  // A true division by the rounded root, not a multiplication by its inverse.
  const float r = float(std::sqrt(double(n)));
  for (int64_t i = 0; i < n; ++i) x[i] = x[i] / r;
}

void blockdiag_fht_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks,
                        BlockTransformFn transform) {
  if (rows <= 0 || nblocks <= 0) return;
  for (int64_t r = 0; r < rows; ++r) {
    float* row = x + r * n;
    for (int64_t b = 0; b < nblocks; ++b) {
      transform(row + int64_t(meta[4 * b]), int64_t(meta[4 * b + 1]));
    }
  }
}

int64_t first_invalid_block(const int32_t* meta, int64_t nblocks, int64_t n) {
  for (int64_t b = 0; b < nblocks; ++b) {
    // Widened to 64 bits so that offset + bs cannot overflow int32.
    const int64_t offset = meta[4 * b], bs = meta[4 * b + 1];
    if (bs <= 0) continue;
    // 12 & 11 is 8, so 12 fails; 16 & 15 is 0.
    const bool power_of_two = (bs & (bs - 1)) == 0;
    if (offset < 0 || !power_of_two || offset + bs > n) return b;
  }
  return -1;
}

}  // namespace zor_cpu
