// Tensor-level trellis search: validate, then split the tiles of the target
// matrix over threads, each with its own search memory.
#include <ATen/Parallel.h>
#include <torch/extension.h>

#include "zor_error_feedback.h"
#include "zor_ops_cpu.h"
#include "zor_products_cpu.h"
#include "zor_trellis_cpu.h"
#include "zor_trellis_search.h"

namespace zor_cpu {

at::Tensor search_trellis_cpu(const at::Tensor& target_in, int64_t R) {
  TORCH_CHECK(is_plain_cpu(target_in) && target_in.scalar_type() == at::kFloat &&
                  target_in.dim() == 2,
              "target must be a CPU fp32 (m, k) tensor");
  check_bits(R, 1);
  const int64_t m = target_in.size(0), k = target_in.size(1);
  check_kernel_geometry(m, k);
  // The target's copy, the finiteness mask, the states and each thread's
  // search memory.
  check_working_memory(checked_sum({copy_bytes(target_in),
                                    checked_product(m, k, sizeof(bool) + sizeof(int32_t)),
                                    checked_product(search_scratch_bytes(int(R)),
                                                    at::get_num_threads(), 1)}),
                       c10::str("a trellis search of a ", m, " x ", k, " matrix"));
  const at::Tensor target = target_in.contiguous();
  TORCH_CHECK(at::isfinite(target).all().item<bool>(), "target must be finite, but it holds NaN or infinity");

  init_lut();
  // Chosen once on the calling thread: workers never consult the tier.
  const TrellisPassFn pass = active_trellis_pass();
  at::Tensor states = at::empty({m, k}, at::dtype(at::kInt));
  const float* tp = target.data_ptr<float>();
  int32_t* sp = states.data_ptr<int32_t>();
  // Every tile costs the same, so an even split balances the threads; each
  // result depends on its tile alone, so the split does not change it.
  at::parallel_for(0, (m / 16) * (k / 16), 1, [&](int64_t t0, int64_t t1) {
    SearchScratch scratch(static_cast<int>(R));
    search_tiles(pass, tp, sp, k, t0, t1, scratch);
  });
  return states;
}

void error_feedback_cpu(at::Tensor& target, const at::Tensor& difference,
                        const at::Tensor& feedback, int64_t column) {
  const auto fp32_matrix = [](const at::Tensor& t) {
    return is_plain_cpu(t) && t.scalar_type() == at::kFloat && t.dim() == 2 && t.is_contiguous();
  };
  TORCH_CHECK(fp32_matrix(target) && fp32_matrix(difference) && fp32_matrix(feedback),
              "target, difference and feedback must be contiguous CPU fp32 matrices");
  const int64_t m = target.size(0), k = target.size(1), width = difference.size(1);
  TORCH_CHECK(difference.size(0) == m && feedback.size(0) == k && feedback.size(1) == k &&
                  column >= 0 && width > 0 && column + width <= k,
              "error feedback needs target (m, k), difference (m, width), feedback (k, k) and "
              "0 <= column <= k - width");
  float* tp = target.data_ptr<float>();
  const float* dp = difference.data_ptr<float>();
  const float* fp = feedback.data_ptr<float>();
  // A row's result depends on that row alone, so any split is as good.
  at::parallel_for(0, m, 16, [&](int64_t r0, int64_t r1) {
    add_error_feedback(tp, k, dp, width, fp, column, r0, r1);
  });
}

}  // namespace zor_cpu
