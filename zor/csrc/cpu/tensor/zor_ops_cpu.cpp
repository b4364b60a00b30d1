// The tensor entry points of the module and its operators: each checks its
// arguments before it touches anything the caller owns and hands the work
// to the product driver or a kernel of the active tier.
#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <cstring>
#include <optional>

#include "kernels/zor_fht_cpu.h"
#include "kernels/zor_trellis_cpu.h"
#include "tensor/zor_checks_cpu.h"
#include "tensor/zor_ops_cpu.h"
#include "tensor/zor_products_cpu.h"

namespace zor_cpu {

at::Tensor decompress_trellis_3inst_cpu(const at::Tensor& packed_in, int64_t m, int64_t k,
                                        bool allow_r1) {
  check_packed(packed_in);
  const int R = check_packed_geometry(packed_in, m, k, allow_r1);
  check_working_memory(checked_product(m, k, sizeof(uint16_t)),
                       c10::str("a decompression of a ", m, " x ", k, " matrix"));
  const at::Tensor packed = packed_in.contiguous();
  at::Tensor W = at::empty({m, k}, at::dtype(at::kHalf));
  parallel_decompress(active(), packed_words(packed),
                      reinterpret_cast<uint16_t*>(W.data_ptr<at::Half>()), m, k, R);
  return W;
}

at::Tensor lut_cpu() {
  init_lut();
  at::Tensor t = at::empty({65536}, at::dtype(at::kHalf));
  std::memcpy(t.data_ptr<at::Half>(), g_lut16, sizeof g_lut16);
  return t;
}

at::Tensor matvec_trellis_3inst_cpu(const at::Tensor& x, const at::Tensor& packed, int64_t m,
                                    int64_t k, double wscale,
                                    const std::optional<at::Tensor>& out, bool accum) {
  return checked_matvec(product_settings(0), x, packed, m, k, wscale, out, accum);
}

at::Tensor matmul_trellis_3inst_cpu(const at::Tensor& x, const at::Tensor& packed, int64_t m,
                                    int64_t k, double wscale,
                                    const std::optional<at::Tensor>& out, bool accum) {
  return checked_matmul(product_settings(0), x, packed, m, k, wscale, out, accum);
}

at::Tensor blockdiag_fht_cpu(const at::Tensor& x, const at::Tensor& meta) {
  check_fp32_x(x);
  TORCH_CHECK(x.dim() == 2, "x must be (rows, n)");
  const at::Tensor mc = checked_block_table(meta, x.size(1), "meta");
  at::Tensor out = x.clone(at::MemoryFormat::Contiguous);
  // The portable transform: the tiers' bits, and it runs whatever tier is
  // asked for (the layers take the active tier's).
  blockdiag_fht_rows(out.data_ptr<float>(), out.size(0), out.size(1), mc.data_ptr<int32_t>(),
                     mc.size(0));
  return out;
}

namespace {

// y = su * H_m(wscale * (W1 + inv_rs2 * W2) * H_n(sv * x)) for every row of x.
at::Tensor fused_linear_impl(const at::Tensor& x2d, const at::Tensor& sv, const at::Tensor& su,
                             const at::Tensor& packed, const std::optional<at::Tensor>& packed2,
                             double inv_rs2, const at::Tensor& meta_n, const at::Tensor& meta_m,
                             double wscale, int64_t in_features, int64_t out_features,
                             int64_t n_pad, int64_t m_pad) {
  // The transforms and kernels write raw memory autograd never sees: a
  // result with a graph (the dense path's, when x requires grad) would give
  // wrong gradients, so none is recorded on any path.
  const at::NoGradGuard no_grad;
  TORCH_CHECK(is_plain_cpu(x2d) && x2d.dim() == 2, "x must be a CPU (B, in) tensor");
  TORCH_CHECK(n_pad == in_features && m_pad == out_features,
              "trellis layers are unpadded; got n_pad ", n_pad, " != in ", in_features,
              " or m_pad ", m_pad, " != out ", out_features);
  TORCH_CHECK(sv.numel() == n_pad && su.numel() == m_pad, "sv/su size mismatch");
  const bool has_s2 = packed2.has_value() && packed2->numel() > 0;
  TORCH_CHECK(has_s2 ? !(inv_rs2 == 0.0) : inv_rs2 == 0.0,
              "trellis RVQ stage 2 is half-configured: packed2 is ", has_s2 ? "present" : "absent",
              " but inv_resid_scale2 = ", inv_rs2,
              ". Refusing rather than silently decoding stage 1 only.");
  // The packed tensors are checked by the products; the vectors are scaled
  // in by tensor operations, which would treat another device's tensor by
  // its own rules (a meta su multiplies nothing) and drop imaginary parts.
  check_plain_cpu(sv, "sv");
  check_plain_cpu(su, "su");
  // The second stage's device is checked here, under its own name (the
  // products' checks call every packed tensor trellis_packed).
  if (has_s2) check_plain_cpu(*packed2, "trellis_packed2");
  check_real(x2d, "x");
  check_real(sv, "sv");
  check_real(su, "su");
  const at::Tensor mn = checked_block_table(meta_n, n_pad, "blocks_n_meta");
  const at::Tensor mm = checked_block_table(meta_m, m_pad, "blocks_m_meta");
  const int64_t B = x2d.size(0);
  const ProductSettings settings = product_settings(B);
  check_working_memory(bracket_bytes(settings, B, m_pad, n_pad, has_s2),
                       c10::str("a linear layer of ", B, " rows by a ", m_pad, " x ", n_pad,
                                " matrix"));
  const TrellisOperand weights{&packed, has_s2 ? &*packed2 : nullptr, inv_rs2};
  return linear_bracket(settings, x2d, sv, su, weights, mn, mm, m_pad, n_pad, wscale);
}

}  // namespace

at::Tensor fused_linear_trellis_3inst_cpu(const at::Tensor& x2d, const at::Tensor& sv,
                                          const at::Tensor& su, const at::Tensor& packed,
                                          const at::Tensor& meta_n, const at::Tensor& meta_m,
                                          double wscale, int64_t in_features,
                                          int64_t out_features, int64_t n_pad, int64_t m_pad) {
  return fused_linear_impl(x2d, sv, su, packed, std::nullopt, 0.0, meta_n, meta_m, wscale,
                           in_features, out_features, n_pad, m_pad);
}

at::Tensor fused_linear_trellis_3inst_rvq2_cpu(const at::Tensor& x2d, const at::Tensor& sv,
                                               const at::Tensor& su, const at::Tensor& packed,
                                               const at::Tensor& packed2, const at::Tensor& meta_n,
                                               const at::Tensor& meta_m, double wscale,
                                               double inv_resid_scale2, int64_t in_features,
                                               int64_t out_features, int64_t n_pad,
                                               int64_t m_pad) {
  return fused_linear_impl(x2d, sv, su, packed, packed2, inv_resid_scale2, meta_n, meta_m, wscale,
                           in_features, out_features, n_pad, m_pad);
}

}  // namespace zor_cpu
