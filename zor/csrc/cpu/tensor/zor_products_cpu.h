// The product driver of the tensor layer: the settings a call resolves once
// on its calling thread, the checked products, the choice among the matrix-
// vector kernel, the fused small-batch kernel and the panel product, and the
// linear bracket the fused layer and the experts share.
#pragma once

#include <ATen/core/Tensor.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "kernels/zor_trellis_cpu.h"

namespace zor_cpu {

// What a call takes from the process-wide settings, read once on the
// calling thread: workers never consult the environment or the active tier.
struct ProductSettings {
  const Kernels* kern;
  int64_t batch_max;
  DenseType dense;  // resolved only when the call has more rows than batch_max
};
// rows: the most rows any product of the call multiplies at once.
ProductSettings product_settings(int64_t rows);

// The weights of a product: stage 1 and an optional residual stage 2, whose
// weights count inv_rs2 times.
struct TrellisOperand {
  const at::Tensor* packed;
  const at::Tensor* packed2;  // nullptr: one stage
  double inv_rs2;
};

// The matrix-vector and matrix-matrix products with all their checks: the
// module's entry points, and the fused paths of the driver below.
at::Tensor checked_matvec(const ProductSettings& settings, const at::Tensor& x,
                          const at::Tensor& packed, int64_t m, int64_t k, double wscale,
                          const std::optional<at::Tensor>& out, bool accum);
at::Tensor checked_matmul(const ProductSettings& settings, const at::Tensor& x,
                          const at::Tensor& packed, int64_t m, int64_t k, double wscale,
                          const std::optional<at::Tensor>& out, bool accum);

// y (B, m) = wscale * x (B, k) (W1 + inv_rs2 * W2)^T for a contiguous fp32 x:
// one row takes the matrix-vector kernel, up to batch_max rows the fused
// small-batch kernel (stage 2 added in accumulate mode), more the panel
// product (stage 2 folded into the weights in fp32, wscale applied once).
// Products spread over threads unless called inside a parallel region.
at::Tensor trellis_product(const ProductSettings& settings, const at::Tensor& x,
                           const TrellisOperand& weights, int64_t m, int64_t k, double wscale);

// su * H_m(wscale * W * H_k(sv * row)) for every row of rows (B, k): the
// quantized linear map of the fused layer and of every expert. sv has k
// elements and su m; the block tables are checked and contiguous.
at::Tensor linear_bracket(const ProductSettings& settings, const at::Tensor& rows,
                          const at::Tensor& sv, const at::Tensor& su,
                          const TrellisOperand& weights, const at::Tensor& meta_n,
                          const at::Tensor& meta_m, int64_t m, int64_t k, double wscale);

// a * b * c, or -1 when it does not fit in 64 bits: a count of bytes.
int64_t checked_product(int64_t a, int64_t b, int64_t c);
// The sum of counts of bytes, or -1 when one of them is -1 or the sum does
// not fit in 64 bits.
int64_t checked_sum(std::initializer_list<int64_t> counts);
// Bytes that t.contiguous() allocates: none when t is contiguous already.
int64_t copy_bytes(const at::Tensor& t);

// Bytes a linear bracket of B rows over an m x k matrix allocates beyond
// its operands: the transformed rows, the result and, above the batch limit,
// a bounded number of panels per thread (and for bf16 a rounded copy of the
// rows). -1 when the count does not fit in 64 bits.
int64_t bracket_bytes(const ProductSettings& settings, int64_t B, int64_t m, int64_t k,
                      bool two_stages);

// Refuses, before anything is written, a call that needs more working
// memory than the machine can give: allocating it would fail midway or, with
// memory overcommitted, end in the out-of-memory killer. bytes < 0 stands
// for a count beyond 64 bits; call describes the call and its sizes.
void check_working_memory(int64_t bytes, const std::string& call);

// The fp16 weights of an m x k matrix, its blocks of rows over the threads.
void parallel_decompress(const Kernels& kern, const uint16_t* packed, uint16_t* W, int64_t m,
                         int64_t k, int R);

}  // namespace zor_cpu
