// The product driver of the tensor layer: the settings a call resolves once
// on its calling thread, and the dense products that serve batches above the
// batch limit.
#pragma once

#include <torch/extension.h>

#include "zor_trellis_cpu.h"

namespace zor_cpu {

// What a product call takes from the process-wide settings, read once on
// the calling thread: workers never consult the environment or the active
// tier.
struct ProductSettings {
  const Kernels* kern;
  int64_t batch_max;
};
ProductSettings product_settings();

// One trellis-coded weight matrix: its packed words and bits per weight.
struct TrellisWeights {
  const uint16_t* words;
  int R;
};

// Working memory of panel_product beyond its operands: a bounded number of
// panels per thread, and for bf16 a rounded copy of the activations.
int64_t panel_working_bytes(int64_t B, int64_t k, DenseType dense, bool two_stages);

// y (B, m) = wscale * x (B, k) times (W1 + inv_rs2 * W2) transposed, W2
// optional; x and y contiguous fp32. The weights are decoded in panels of
// 32-row blocks and column slices straight into fp32, the second stage
// folded in fp32, and each panel multiplied with all rows of x by the
// tensor library's dense product while it is in cache; threads take
// disjoint row slabs (one thread inside a parallel region). With DENSE_BF16
// the panels and x are rounded to bf16 and multiplied by the bf16 product.
void panel_product(const ProductSettings& settings, DenseType dense, const float* x, int64_t B,
                   int64_t m, int64_t k, const TrellisWeights& w1, const TrellisWeights* w2,
                   double inv_rs2, float wscale, float* y);

// The fp16 weights of an m x k matrix, its blocks of rows over the threads.
void parallel_decompress(const Kernels& kern, const uint16_t* packed, uint16_t* W, int64_t m,
                         int64_t k, int R);

}  // namespace zor_cpu
