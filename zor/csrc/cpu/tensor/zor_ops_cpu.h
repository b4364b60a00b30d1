// The tensor-level entry points of the module and its operators: validate,
// allocate, hand the work to the product driver or the kernels. The checks
// they share are in zor_checks_cpu.h.
#pragma once

#include <ATen/core/Tensor.h>

#include <optional>

#include "tensor/zor_checks_cpu.h"

namespace zor_cpu {

at::Tensor decompress_trellis_3inst_cpu(const at::Tensor& packed, int64_t m, int64_t k,
                                        bool allow_r1);
at::Tensor lut_cpu();
at::Tensor matvec_trellis_3inst_cpu(const at::Tensor& x, const at::Tensor& packed, int64_t m,
                                    int64_t k, double wscale,
                                    const std::optional<at::Tensor>& out_opt, bool accum);
at::Tensor matmul_trellis_3inst_cpu(const at::Tensor& x, const at::Tensor& packed, int64_t m,
                                    int64_t k, double wscale,
                                    const std::optional<at::Tensor>& out_opt, bool accum);

// A new contiguous fp32 copy of x (rows, n) with every row transformed.
at::Tensor blockdiag_fht_cpu(const at::Tensor& x, const at::Tensor& meta);

// A whole quantized linear layer, one stage or with a residual second stage.
at::Tensor fused_linear_trellis_3inst_cpu(const at::Tensor& x2d, const at::Tensor& sv,
                                          const at::Tensor& su, const at::Tensor& packed,
                                          const at::Tensor& meta_n, const at::Tensor& meta_m,
                                          double wscale, int64_t in_features,
                                          int64_t out_features, int64_t n_pad, int64_t m_pad);
at::Tensor fused_linear_trellis_3inst_rvq2_cpu(const at::Tensor& x2d, const at::Tensor& sv,
                                               const at::Tensor& su, const at::Tensor& packed,
                                               const at::Tensor& packed2, const at::Tensor& meta_n,
                                               const at::Tensor& meta_m, double wscale,
                                               double inv_resid_scale2, int64_t in_features,
                                               int64_t out_features, int64_t n_pad,
                                               int64_t m_pad);

// The routed, gated mixture-of-experts block: (T, hidden) fp32.
at::Tensor fused_moe_trellis_3inst_cpu(
    const at::Tensor& x, const at::Tensor& topk_ids, const at::Tensor& topk_weights,
    const at::Tensor& w13_packed, const at::Tensor& w13_SU, const at::Tensor& w13_SV,
    const at::Tensor& w13_Wscale, const at::Tensor& w2_packed, const at::Tensor& w2_SU,
    const at::Tensor& w2_SV, const at::Tensor& w2_Wscale, int64_t hidden, int64_t inter,
    int64_t w13_out, const at::Tensor& meta_n_w13, const at::Tensor& meta_m_w13,
    const at::Tensor& meta_n_w2, const at::Tensor& meta_m_w2, int64_t activation);

// The trellis state of every weight of a packed m x k matrix: int32 (m, k).
at::Tensor unpack_trellis_cpu(const at::Tensor& packed, int64_t m, int64_t k);
// The packed tensor [(m/16)*(k/16), 16*R] whose weights have the given
// int32 (m, k) states; refuses states that no packed tensor holds.
at::Tensor pack_trellis_cpu(const at::Tensor& states, int64_t R);
// For fp32 (m, k) targets, the int32 (m, k) trellis states of the circular
// stream of every 16 x 16 tile at R bits per weight (1 to 4) whose decoded
// weights come closest to them: what pack_trellis_cpu packs.
at::Tensor search_trellis_cpu(const at::Tensor& target, int64_t R);
// search_trellis_cpu with the calibrated quantizer's error feedback: the
// columns coded a strip of 16 at a time, each strip's error times its rows of
// the (k, k) fp32 feedback added to the later columns of target, in place
// (see zor_error_feedback.h); each row's states depend on that row alone.
at::Tensor search_trellis_feedback_cpu(at::Tensor& target, int64_t R, const at::Tensor& feedback);

}  // namespace zor_cpu
