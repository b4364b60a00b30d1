#include "tensor/zor_products_cpu.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "kernels/zor_fht_cpu.h"
#include "tensor/zor_checks_cpu.h"

namespace zor_cpu {
namespace {

// A panel of decoded weights is read by the dense product while it is still
// in the core's own cache (L2), which this processor reports at run time.
// The product runs at full speed from about 256 rows of weights (its output
// columns) on: an fp32 panel takes 8 blocks of 32 rows and as many columns
// as then fill the L2 (a slice of them; the slices' products add up in
// fp32). A bf16 product must see all columns at once (it rounds its output
// once) and costs more per call: its panel takes as many blocks, up to 8,
// as fill twice the L2.
// A processor that reports no L2 size gets 1 MiB; a size outside what
// cores have (256 KiB to 4 MiB) is taken as a misreport (some virtual
// machines report a shared cache as the L2) and clamped.
constexpr int64_t kPanelBlocks = 8;
constexpr int64_t kFallbackL2Bytes = int64_t(1) << 20;
constexpr int64_t kFewestL2Bytes = int64_t(256) << 10;
constexpr int64_t kMostL2Bytes = int64_t(4) << 20;

int64_t l2_cache_bytes() {
  static const int64_t bytes = [] {
    const long reported = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return reported > 0 ? std::clamp<int64_t>(reported, kFewestL2Bytes, kMostL2Bytes) : kFallbackL2Bytes;
  }();
  return bytes;
}

struct PanelShape {
  int64_t blocks;   // 32-row blocks per panel
  int64_t columns;  // columns per slice, a multiple of 32
  // Elements per panel row: a cache line more than the columns, so that the
  // rows of a tile, written one after another, do not all fall into the same
  // cache set (slices are often powers of two wide).
  int64_t ld;
};

PanelShape panel_shape(int64_t k, DenseType dense) {
  const int64_t l2 = l2_cache_bytes();
  if (dense == DENSE_BF16) {
    const int64_t ld = k + 32;
    const int64_t bytes_per_block = 32 * ld * int64_t(sizeof(at::BFloat16));
    return {std::clamp<int64_t>(2 * l2 / bytes_per_block, 1, kPanelBlocks), k, ld};
  }
  const int64_t fit = l2 / (32 * kPanelBlocks * int64_t(sizeof(float))) / 32 * 32;
  const int64_t columns = std::clamp<int64_t>(fit, 32, k);
  return {kPanelBlocks, columns, columns + 16};
}

// One thread's panels, kept between calls so that a product does not fault
// fresh pages in on every call: at most three panels per thread, and for bf16
// the slab of the result before it is widened.
struct PanelBuffers {
  std::vector<float> w1, w2;
  std::vector<at::BFloat16> low, out;
};

PanelBuffers& thread_panels() {
  static thread_local PanelBuffers buffers;
  return buffers;
}

at::Tensor view_floats(float* data, int64_t rows, int64_t cols, int64_t ld) {
  return at::from_blob(data, {rows, cols}, {ld, 1}, at::dtype(at::kFloat));
}

// One stage's weights as the kernels read them.
struct StageWords {
  const uint16_t* words;
  int R;
};

// Above the batch limit: the weights decoded in panels of 32-row blocks and
// column slices straight into fp32 (every weight is an fp16 value, so these
// are the numbers decompression then conversion would give), the second
// stage folded in fp32 as a dense W1 + inv_rs2 * W2 would be, and each panel
// multiplied with all rows of x by the tensor library's dense product while
// it is in cache. Threads take disjoint row slabs.
void panel_product(const ProductSettings& settings, const float* x, int64_t B, int64_t m,
                   int64_t k, const StageWords& w1, const StageWords* w2, double inv_rs2,
                   float wscale, float* y) {
  const DenseType dense = settings.dense;
  const PanelShape shape = panel_shape(k, dense);
  const int64_t blocks = m / 32;
  // As many slabs as the panel size needs, rounded up to a multiple of the
  // threads and cut evenly, so that the threads get equal shares of blocks
  // (128 blocks in slabs of 7 would give one of 2 threads 70, the other 58).
  const int64_t threads = std::max<int64_t>(1, at::get_num_threads());
  const int64_t fewest = (blocks + shape.blocks - 1) / shape.blocks;
  const int64_t slabs = std::min(blocks, (fewest + threads - 1) / threads * threads);
  const Kernels& kern = *settings.kern;
  const at::Tensor x_all = view_floats(const_cast<float*>(x), B, k, k);
  const at::Tensor x_low = dense == DENSE_BF16 ? x_all.to(at::kBFloat16) : at::Tensor();
  at::parallel_for(0, slabs, 1, [&](int64_t s0, int64_t s1) {
    PanelBuffers& buf = thread_panels();
    const int64_t ld = shape.ld;
    const size_t panel_size = size_t(32 * shape.blocks * ld);
    const bool low = dense == DENSE_BF16;
    // One stage in bf16 is decoded straight to bf16; two are folded in fp32
    // first and rounded once.
    const bool fp32_panels = !low || w2 != nullptr;
    if (fp32_panels) buf.w1.resize(panel_size);
    if (w2 != nullptr) buf.w2.resize(panel_size);
    if (low) {
      buf.low.resize(panel_size);
      buf.out.resize(size_t(B * 32 * shape.blocks));
    }
    for (int64_t s = s0; s < s1; ++s) {
      const int64_t b0 = s * blocks / slabs, b1 = (s + 1) * blocks / slabs;
      const int64_t rows = 32 * (b1 - b0);
      at::Tensor y_slab = view_floats(y + 32 * b0, B, rows, m);
      for (int64_t c0 = 0; c0 < k; c0 += shape.columns) {
        const int64_t c1 = std::min(k, c0 + shape.columns), cols = c1 - c0;
        at::Tensor panel;
        if (fp32_panels) {
          kern.decode_panel(w1.words, buf.w1.data(), PANEL_F32, ld, m, k, w1.R, b0, b1, c0, c1);
          panel = view_floats(buf.w1.data(), rows, cols, ld);
        }
        if (w2 != nullptr) {
          kern.decode_panel(w2->words, buf.w2.data(), PANEL_F32, ld, m, k, w2->R, b0, b1, c0, c1);
          panel.add_(view_floats(buf.w2.data(), rows, cols, ld), inv_rs2);
        }
        if (low) {
          at::Tensor low_panel = at::from_blob(buf.low.data(), {rows, cols}, {ld, 1}, at::dtype(at::kBFloat16));
          if (panel.defined()) {
            low_panel.copy_(panel);
          } else {
            kern.decode_panel(w1.words, buf.low.data(), PANEL_BF16, ld, m, k, w1.R, b0, b1, c0, c1);
          }
          at::Tensor out = at::from_blob(buf.out.data(), {B, rows}, at::dtype(at::kBFloat16));
          at::mm_out(out, x_low, low_panel.t());
          y_slab.copy_(out);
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

int64_t available_memory() {
  // MemAvailable counts what the kernel can hand out without swapping,
  // reclaimable caches included.
  if (FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[128];
    long long kib = -1;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "MemAvailable: %lld kB", &kib) == 1) break;
    }
    std::fclose(f);
    if (kib >= 0) return int64_t(kib) * 1024;
  }
  return int64_t(sysconf(_SC_PHYS_PAGES)) * int64_t(sysconf(_SC_PAGESIZE));
}

}  // namespace

int64_t checked_product(int64_t a, int64_t b, int64_t c) {
  int64_t ab = 0, abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return -1;
  return abc;
}

int64_t checked_sum(std::initializer_list<int64_t> counts) {
  int64_t total = 0;
  for (const int64_t c : counts) {
    if (c < 0 || __builtin_add_overflow(total, c, &total)) return -1;
  }
  return total;
}

int64_t copy_bytes(const at::Tensor& t) {
  return t.is_contiguous() ? 0 : checked_product(t.numel(), int64_t(t.element_size()), 1);
}

ProductSettings product_settings(int64_t rows) {
  const int64_t limit = batch_max();
  return {&active(), limit, rows > limit ? dense_type() : DENSE_FP32};
}

namespace {

// Runs run(b0, b1) over the blocks [0, blocks) of a product of rows input
// rows, spread over the threads in chunks that each takes as it finishes
// the one before (blocks_per_chunk), so that a thread whose core is slow or
// busy holds up the call by the chunk it is on, not by a fixed share of the
// blocks. Inside a parallel region, or with one thread, one call takes them
// all.
template <typename Run>
void for_block_chunks(int64_t blocks, int64_t rows, const Run& run) {
  const int64_t threads = at::in_parallel_region() ? 1 : at::get_num_threads();
  const int64_t chunk = blocks_per_chunk(blocks, threads, rows);
  const int64_t chunks = (blocks + chunk - 1) / chunk;
  if (chunks <= 1) {
    run(0, blocks);
    return;
  }
  std::atomic<int64_t> next{0};
  at::parallel_for(0, std::min(threads, chunks), 1, [&](int64_t, int64_t) {
    for (int64_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      run(c * chunk, std::min(blocks, (c + 1) * chunk));
    }
  });
}

// What the matrix-vector product (B < 0: x and out are vectors) and the
// matrix product check and launch alike, once x itself has been checked.
at::Tensor kernel_product(const ProductSettings& settings, const at::Tensor& x_in, int64_t B,
                          const at::Tensor& packed_in, int64_t m, int64_t k, double wscale,
                          const std::optional<at::Tensor>& out_opt, bool accum) {
  const bool vector = B < 0;
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  check_packed(packed_in);
  const int R = check_packed_geometry(packed_in, m, k, /*allow_r1=*/accum);
  const std::vector<int64_t> shape = vector ? std::vector<int64_t>{m} : std::vector<int64_t>{B, m};
  at::Tensor out = out_opt.has_value() ? *out_opt : at::empty(shape, at::dtype(at::kFloat));
  TORCH_CHECK(out.is_contiguous() && out.sizes() == at::IntArrayRef(shape) &&
                  out.scalar_type() == at::kFloat && is_plain_cpu(out),
              vector ? "out must be a contiguous CPU (m,) fp32 tensor"
                     : "out must be a contiguous CPU (B, m) fp32 tensor");
  if (out_opt.has_value()) check_out(out, x_in, packed_in);
  const at::Tensor x = x_in.contiguous();
  const at::Tensor packed = packed_in.contiguous();
  if (out_opt.has_value()) mark_written(out);
  const Kernels& kern = *settings.kern;
  const uint16_t* pp = packed_words(packed);
  const float* xp = x.data_ptr<float>();
  float* yp = out.data_ptr<float>();
  const float ws = float(wscale);
  for_block_chunks(m / 32, vector ? 1 : B, [&](int64_t b0, int64_t b1) {
    if (vector) {
      kern.matvec(pp, xp, yp, m, k, R, ws, accum, b0, b1);
    } else {
      kern.matmul(pp, xp, yp, B, m, k, R, ws, accum, b0, b1);
    }
  });
  return out;
}

}  // namespace

at::Tensor checked_matvec(const ProductSettings& settings, const at::Tensor& x_in,
                          const at::Tensor& packed_in, int64_t m, int64_t k, double wscale,
                          const std::optional<at::Tensor>& out_opt, bool accum) {
  check_fp32_x(x_in);
  TORCH_CHECK(x_in.numel() == k, "x must have k elements, got ", x_in.numel());
  return kernel_product(settings, x_in, -1, packed_in, m, k, wscale, out_opt, accum);
}

at::Tensor checked_matmul(const ProductSettings& settings, const at::Tensor& x_in,
                          const at::Tensor& packed_in, int64_t m, int64_t k, double wscale,
                          const std::optional<at::Tensor>& out_opt, bool accum) {
  check_fp32_x(x_in);
  TORCH_CHECK(x_in.dim() == 2 && x_in.size(1) == k, "x must be (B, k)");
  const int64_t B = x_in.size(0);
  check_kernel_batch(B);
  return kernel_product(settings, x_in, B, packed_in, m, k, wscale, out_opt, accum);
}

at::Tensor trellis_product(const ProductSettings& settings, const at::Tensor& x,
                           const TrellisOperand& weights, int64_t m, int64_t k, double wscale) {
  const int64_t B = x.size(0);
  const at::Tensor& packed = *weights.packed;
  if (B > settings.batch_max) {
    // The checks decompression makes; stage 2 may use one bit per weight.
    check_packed(packed);
    const int R1 = check_packed_geometry(packed, m, k, /*allow_r1=*/false);
    at::Tensor p2;
    int R2 = 0;
    if (weights.packed2 != nullptr) {
      check_packed(*weights.packed2);
      R2 = check_packed_geometry(*weights.packed2, m, k, /*allow_r1=*/true);
      p2 = weights.packed2->contiguous();
    }
    const at::Tensor p1 = packed.contiguous();
      at::Tensor y = at::empty({B, m}, at::dtype(at::kFloat));
    const StageWords w1{packed_words(p1), R1};
    const StageWords w2{p2.defined() ? packed_words(p2) : nullptr, R2};
    panel_product(settings, x.data_ptr<float>(), B, m, k, w1, p2.defined() ? &w2 : nullptr,
                  weights.inv_rs2, float(wscale), y.data_ptr<float>());
    return y;
  }
  const double ws2 = wscale * weights.inv_rs2;
  if (B == 1) {
    const at::Tensor xv = x.view({k});
    at::Tensor y = checked_matvec(settings, xv, packed, m, k, wscale, std::nullopt, false);
    if (weights.packed2 != nullptr) checked_matvec(settings, xv, *weights.packed2, m, k, ws2, y, true);
    return y.view({1, m});
  }
  at::Tensor y = checked_matmul(settings, x, packed, m, k, wscale, std::nullopt, false);
  if (weights.packed2 != nullptr) checked_matmul(settings, x, *weights.packed2, m, k, ws2, y, true);
  return y;
}

namespace {

// The block transforms of every row of x (B rows of n), rows spread over the
// threads (each row's transform is the same sequence of operations wherever
// it runs).
void transform_rows(const Kernels& kern, float* x, int64_t B, int64_t n, const at::Tensor& meta) {
  const int32_t* table = meta.data_ptr<int32_t>();
  const int64_t nblocks = meta.size(0);
  // Enough rows per piece to be worth a thread.
  const int64_t grain = std::max<int64_t>(1, (int64_t(1) << 16) / std::max<int64_t>(n, 1));
  at::parallel_for(0, B, grain, [&](int64_t r0, int64_t r1) {
    blockdiag_fht_rows(x + r0 * n, r1 - r0, n, table, nblocks, kern.fht);
  });
}

}  // namespace

at::Tensor linear_bracket(const ProductSettings& settings, const at::Tensor& rows,
                          const at::Tensor& sv, const at::Tensor& su,
                          const TrellisOperand& weights, const at::Tensor& meta_n,
                          const at::Tensor& meta_m, int64_t m, int64_t k, double wscale) {
  const int64_t B = rows.size(0);
  // The vectors scale along each row: taken as 1-D so that they can only
  // broadcast across rows, whatever shape they arrive in.
  at::Tensor xr = (rows.to(at::kFloat) * sv.to(at::kFloat).reshape({k})).contiguous();
  transform_rows(*settings.kern, xr.data_ptr<float>(), B, k, meta_n);
  at::Tensor y = trellis_product(settings, xr, weights, m, k, wscale);
  transform_rows(*settings.kern, y.data_ptr<float>(), B, m, meta_m);
  y.mul_(su.to(at::kFloat).reshape({m}));
  return y;
}

int64_t bracket_bytes(const ProductSettings& settings, int64_t B, int64_t m, int64_t k,
                      bool two_stages) {
  int64_t rows_bytes = checked_product(B, k + m, int64_t(sizeof(float)));
  if (rows_bytes < 0 || B <= settings.batch_max) return rows_bytes;
  const PanelShape shape = panel_shape(k, settings.dense);
  const int64_t panel = 32 * shape.blocks * shape.ld;
  int64_t per_thread = panel * int64_t(sizeof(float)) * (two_stages ? 2 : 1);
  if (settings.dense == DENSE_BF16) {
    const int64_t out = checked_product(32 * shape.blocks, B, sizeof(at::BFloat16));
    if (out < 0) return -1;
    per_thread += panel * int64_t(sizeof(at::BFloat16)) + out;
    const int64_t rounded_rows = checked_product(B, k, int64_t(sizeof(at::BFloat16)));
    if (rounded_rows < 0 || __builtin_add_overflow(rows_bytes, rounded_rows, &rows_bytes)) return -1;
  }
  int64_t total = 0;
  if (__builtin_add_overflow(rows_bytes, per_thread * at::get_num_threads(), &total)) return -1;
  return total;
}

void check_working_memory(int64_t bytes, const std::string& call) {
  // Reading what is available costs a file read: only large calls ask.
  constexpr int64_t kAlwaysFits = int64_t(64) << 20;
  if (bytes >= 0 && bytes <= kAlwaysFits) return;
  const int64_t available = available_memory();
  TORCH_CHECK(bytes >= 0 && bytes <= available, call, " needs ",
              bytes < 0 ? std::string("more than 2^63") : std::to_string(bytes),
              " bytes of working memory, more than the ", available, " bytes available");
}

void parallel_decompress(const Kernels& kern, const uint16_t* packed, uint16_t* W, int64_t m,
                         int64_t k, int R) {
  at::parallel_for(0, m / 32, 1, [&](int64_t b0, int64_t b1) {
    kern.decompress(packed, W, m, k, R, b0, b1);
  });
}

}  // namespace zor_cpu
