// Trellis products above the batch limit, and decompression, split over the
// tensor library's threads.
#include "zor_products_cpu.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <vector>

namespace zor_cpu {
namespace {

// A panel of decoded fp32 weights stays within about 1 MiB, so that it is
// still in the core's cache when the dense product reads it: 32-row blocks
// times a slice of columns (all of them for bf16, whose product rounds its
// output once).
constexpr int64_t kPanelBytes = int64_t(1) << 20;
constexpr int64_t kSliceColumns = 2048;
constexpr int64_t kMaxPanelBlocks = 8;

struct PanelShape {
  int64_t blocks;   // 32-row blocks per panel
  int64_t columns;  // columns per slice, a multiple of 32
};

PanelShape panel_shape(int64_t k, DenseType dense) {
  const int64_t columns = dense == DENSE_BF16 ? k : std::min(k, kSliceColumns);
  const int64_t bytes_per_block = 32 * columns * int64_t(sizeof(float));
  return {std::clamp<int64_t>(kPanelBytes / bytes_per_block, 1, kMaxPanelBlocks), columns};
}

// One thread's panels, kept between calls so that a product does not fault
// fresh pages in on every call: at most three panels per thread.
struct PanelBuffers {
  std::vector<float> w1, w2;
  std::vector<at::BFloat16> low;
};

PanelBuffers& thread_panels() {
  static thread_local PanelBuffers buffers;
  return buffers;
}

at::Tensor view_floats(float* data, int64_t rows, int64_t cols, int64_t ld) {
  return at::from_blob(data, {rows, cols}, {ld, 1}, at::dtype(at::kFloat));
}

}  // namespace

ProductSettings product_settings() { return {&active(), batch_max()}; }

int64_t panel_working_bytes(int64_t B, int64_t k, DenseType dense, bool two_stages) {
  const PanelShape shape = panel_shape(k, dense);
  const int64_t panel = 32 * shape.blocks * shape.columns;
  int64_t per_thread = panel * int64_t(sizeof(float)) * (two_stages ? 2 : 1);
  int64_t shared = 0;
  if (dense == DENSE_BF16) {
    per_thread += panel * int64_t(sizeof(at::BFloat16));
    shared = B * k * int64_t(sizeof(at::BFloat16));  // the activations, rounded once
  }
  return per_thread * at::get_num_threads() + shared;
}

void panel_product(const ProductSettings& settings, DenseType dense, const float* x, int64_t B,
                   int64_t m, int64_t k, const TrellisWeights& w1, const TrellisWeights* w2,
                   double inv_rs2, float wscale, float* y) {
  const PanelShape shape = panel_shape(k, dense);
  const int64_t blocks = m / 32;
  const int64_t slabs = (blocks + shape.blocks - 1) / shape.blocks;
  const Kernels& kern = *settings.kern;
  const at::Tensor x_all = view_floats(const_cast<float*>(x), B, k, k);
  const at::Tensor x_low = dense == DENSE_BF16 ? x_all.to(at::kBFloat16) : at::Tensor();
  at::parallel_for(0, slabs, 1, [&](int64_t s0, int64_t s1) {
    PanelBuffers& buf = thread_panels();
    const size_t panel_size = size_t(32 * shape.blocks * shape.columns);
    buf.w1.resize(panel_size);
    if (w2 != nullptr) buf.w2.resize(panel_size);
    if (dense == DENSE_BF16) buf.low.resize(panel_size);
    for (int64_t s = s0; s < s1; ++s) {
      const int64_t b0 = s * shape.blocks, b1 = std::min(blocks, b0 + shape.blocks);
      const int64_t rows = 32 * (b1 - b0);
      at::Tensor y_slab = view_floats(y + 32 * b0, B, rows, m);
      for (int64_t c0 = 0; c0 < k; c0 += shape.columns) {
        const int64_t c1 = std::min(k, c0 + shape.columns), cols = c1 - c0;
        kern.decode_panel(w1.words, buf.w1.data(), cols, m, k, w1.R, b0, b1, c0, c1);
        at::Tensor panel = view_floats(buf.w1.data(), rows, cols, cols);
        if (w2 != nullptr) {
          // The second stage folded into the weights in fp32, as a dense
          // matrix W1 + inv_rs2 * W2 would be.
          kern.decode_panel(w2->words, buf.w2.data(), cols, m, k, w2->R, b0, b1, c0, c1);
          panel.add_(view_floats(buf.w2.data(), rows, cols, cols), inv_rs2);
        }
        if (dense == DENSE_BF16) {
          at::Tensor low = at::from_blob(buf.low.data(), {rows, cols}, at::dtype(at::kBFloat16));
          low.copy_(panel);
          y_slab.copy_(at::mm(x_low, low.t()));
        } else if (c0 == 0) {
          at::mm_out(y_slab, x_all.narrow(1, c0, cols), panel.t());
        } else {
          y_slab.addmm_(x_all.narrow(1, c0, cols), panel.t());
        }
      }
      y_slab.mul_(double(wscale));
    }
  });
}

void parallel_decompress(const Kernels& kern, const uint16_t* packed, uint16_t* W, int64_t m,
                         int64_t k, int R) {
  // Blocks of rows are independent sub-matrices: their words and their rows
  // are contiguous.
  const int64_t words_per_block = 2 * k * int64_t(R);
  at::parallel_for(0, m / 32, 1, [&](int64_t b0, int64_t b1) {
    kern.decompress(packed + b0 * words_per_block, W + 32 * b0 * k, 32 * (b1 - b0), k, R);
  });
}

}  // namespace zor_cpu
