// The tensor entry points over trellis states: unpacking and packing them
// (blocks of 32 rows over the threads) and searching them for float targets
// (tiles over the threads, each thread with its own search memory; with the
// calibrated quantizer's error feedback, rows over the threads). Each
// validates, allocates and splits the work.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <atomic>
#include <vector>

#include "kernels/zor_error_feedback.h"
#include "kernels/zor_trellis_layout.h"
#include "kernels/zor_trellis_pack.h"
#include "kernels/zor_trellis_search.h"
#include "tensor/zor_ops_cpu.h"
#include "tensor/zor_products_cpu.h"

namespace zor_cpu {

at::Tensor unpack_trellis_cpu(const at::Tensor& packed_in, int64_t m, int64_t k) {
  check_packed(packed_in);
  // Residual stages may be stored at one bit per weight. Sizes alone are
  // read, so a wrongly sized view is refused before anything copies it.
  const int R = check_packed_geometry(packed_in, m, k, /*allow_r1=*/true);
  check_working_memory(checked_sum({copy_bytes(packed_in), checked_product(m, k, sizeof(int32_t))}),
                       c10::str("an unpacking of a ", m, " x ", k, " matrix"));
  const at::Tensor packed = packed_in.contiguous();
  at::Tensor states = at::empty({m, k}, at::dtype(at::kInt));
  const uint16_t* pp = reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
  int32_t* sp = states.data_ptr<int32_t>();
  at::parallel_for(0, m / 32, 1, [&](int64_t p0, int64_t p1) {
    unpack_trellis_states(pp, sp, k, R, p0, p1);
  });
  return states;
}

at::Tensor pack_trellis_cpu(const at::Tensor& states_in, int64_t R) {
  TORCH_CHECK(is_plain_cpu(states_in) && states_in.scalar_type() == at::kInt &&
                  states_in.dim() == 2,
              "states must be a CPU int32 (m, k) tensor");
  check_bits(R, 1);
  const int64_t m = states_in.size(0), k = states_in.size(1);
  check_kernel_geometry(m, k);
  int64_t rows = 0;
  packed_rows(m, k, &rows);  // fits: the states hold m * k elements
  // The states' copy and the packed words.
  check_working_memory(checked_sum({copy_bytes(states_in),
                                    checked_product(rows, packed_cols(int(R)), sizeof(uint16_t))}),
                       c10::str("a packing of a ", m, " x ", k, " matrix"));
  const at::Tensor states = states_in.contiguous();
  const auto [lo, hi] = at::aminmax(states);
  TORCH_CHECK(lo.item<int32_t>() >= 0 && hi.item<int32_t>() <= 0xFFFF,
              "trellis states are 16-bit: they must lie in [0, 65535], got [", lo.item<int32_t>(),
              ", ", hi.item<int32_t>(), "]");

  const int64_t blocks = m / 32;
  at::Tensor packed = at::empty({rows, packed_cols(int(R))}, at::dtype(at::kShort));
  const int32_t* sp = states.data_ptr<int32_t>();
  uint16_t* pp = reinterpret_cast<uint16_t*>(packed.data_ptr<int16_t>());
  // One slot per block for what its check found, so that the report names
  // the first refused weight whichever thread met it.
  std::vector<int64_t> bad(size_t(blocks), -1);
  std::vector<int32_t> stream_state(size_t(blocks), 0);
  at::parallel_for(0, blocks, 1, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      bad[size_t(p)] = pack_trellis_states(sp, pp, k, int(R), p, p + 1, &stream_state[size_t(p)]);
    }
  });
  for (int64_t p = 0; p < blocks; ++p) {
    const int64_t b = bad[size_t(p)];
    TORCH_CHECK(b < 0, "trellis states cannot come from one circular stream per 16 x 16 tile: ",
                "weight (", b / k, ", ", b % k, ") has state ", sp[b],
                ", but the stream its tile's states write at ", R,
                " bits per weight gives it state ", stream_state[size_t(p)]);
  }
  return packed;
}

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

  // Chosen once on the calling thread: workers never consult the tier.
  const TrellisTileFn tile = active_trellis_search().tile;
  at::Tensor states = at::empty({m, k}, at::dtype(at::kInt));
  const float* tp = target.data_ptr<float>();
  int32_t* sp = states.data_ptr<int32_t>();
  // Every tile costs the same, so an even split balances the threads; each
  // result depends on its tile alone, so the split does not change it.
  at::parallel_for(0, (m / 16) * (k / 16), 1, [&](int64_t t0, int64_t t1) {
    SearchScratch scratch(static_cast<int>(R));
    search_tiles(tile, tp, sp, k, t0, t1, scratch);
  });
  return states;
}

at::Tensor search_trellis_feedback_cpu(at::Tensor& target, int64_t R, const at::Tensor& feedback) {
  const auto fp32_matrix = [](const at::Tensor& t) {
    return is_plain_cpu(t) && t.scalar_type() == at::kFloat && t.dim() == 2 && t.is_contiguous();
  };
  TORCH_CHECK(fp32_matrix(target) && fp32_matrix(feedback),
              "target and feedback must be contiguous CPU fp32 matrices");
  check_bits(R, 1);
  const int64_t m = target.size(0), k = target.size(1);
  check_kernel_geometry(m, k);
  TORCH_CHECK(feedback.size(0) == k && feedback.size(1) == k,
              "the feedback of a target with ", k, " columns must be (", k, ", ", k, "), got (",
              feedback.size(0), ", ", feedback.size(1), ")");
  // The finiteness mask, the states and each thread's search memory and
  // block of errors (at most all the rows').
  check_working_memory(checked_sum({checked_product(m, k, sizeof(bool) + sizeof(int32_t)),
                                    checked_product(search_scratch_bytes(int(R)), at::get_num_threads(), 1),
                                    checked_product(m, kFeedbackBlock, sizeof(float))}),
                       c10::str("a trellis search with feedback of a ", m, " x ", k, " matrix"));
  TORCH_CHECK(at::isfinite(target).all().item<bool>(), "target must be finite, but it holds NaN or infinity");

  // Chosen once on the calling thread: workers never consult the tier.
  const TrellisTileFn tile = active_trellis_search().tile;
  at::Tensor states = at::empty({m, k}, at::dtype(at::kInt));
  float* tp = target.data_ptr<float>();
  const float* fp = feedback.data_ptr<float>();
  int32_t* sp = states.data_ptr<int32_t>();
  std::atomic<bool> finite{true};
  // Rows never depend on each other: each thread codes its own tile rows
  // through every column, meeting the others only at the end.
  at::parallel_for(0, m / 16, 1, [&](int64_t r0, int64_t r1) {
    SearchScratch scratch(static_cast<int>(R));
    if (!search_with_feedback(tile, tp, sp, k, fp, r0, r1, scratch)) finite = false;
  });
  TORCH_CHECK(finite.load(), "the error feedback moved a target beyond fp32's range");
  return states;
}

}  // namespace zor_cpu
