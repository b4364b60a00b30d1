// The _C_cpu module: control functions and the tensor entry points, which
// check their arguments before they touch anything the caller owns and hand
// the work to the product driver or a kernel of the active tier.
#include <ATen/ATen.h>
#include <torch/python.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "zor_checks_cpu.h"
#include "zor_fht_cpu.h"
#include "zor_ops_cpu.h"
#include "zor_products_cpu.h"
#include "zor_trellis_cpu.h"

namespace py = pybind11;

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

// Without another library linked in, the hook registers nothing.
__attribute__((weak)) void register_gdn_bindings(py::module_& /*module*/) {}

}  // namespace zor_cpu

PYBIND11_MODULE(_C_cpu, module) {
  using namespace zor_cpu;

  module.def("zor_decompress_trellis_3inst_cpu", &decompress_trellis_3inst_cpu,
             py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("allow_r1") = false);
  module.def("zor_trellis_3inst_lut_cpu", &lut_cpu);
  module.def("zor_trellis_cpu_kernel_supported", &kernel_supported, py::arg("m"), py::arg("k"));

  register_moe_bindings(module);
  register_gdn_bindings(module);

  module.def("zor_cpu_active_isa", [] { return std::string(active_name()); });
  module.def(
      "zor_cpu_isa_available",
      [](const std::string& name) {
        for (unsigned t = 0; t < TIER_COUNT; ++t) {
          if (name == g_tier_names[t]) return tier_available(t);
        }
        return false;
      },
      py::arg("name"));
  // The tier is looked up by C string, which would end at an embedded NUL and
  // select the tier its prefix names: a name that is not printable goes in
  // escaped, which names no tier.
  module.def(
      "zor_cpu_set_isa",
      [](const std::string& name) { set_tier_by_name(printable_name(name).c_str()); },
      py::arg("name"));

  module.def("zor_decode_matvec_trellis_3inst_cpu", &matvec_trellis_3inst_cpu, py::arg("x"),
             py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
             py::arg("out") = py::none(), py::arg("accum") = false);
  module.def("zor_blockdiag_fht_cpu", &blockdiag_fht_cpu, py::arg("x"), py::arg("meta"));
  module.def("zor_decode_matmul_trellis_3inst_cpu", &matmul_trellis_3inst_cpu, py::arg("x"),
             py::arg("trellis_packed"), py::arg("m"), py::arg("k"), py::arg("wscale") = 1.0,
             py::arg("out") = py::none(), py::arg("accum") = false);
  module.def("zor_fused_linear_trellis_3inst_cpu", &fused_linear_trellis_3inst_cpu, py::arg("x"),
             py::arg("sv"), py::arg("su"), py::arg("trellis_packed"), py::arg("blocks_n_meta"),
             py::arg("blocks_m_meta"), py::arg("wscale"), py::arg("in_features"),
             py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));
  module.def("zor_fused_linear_trellis_3inst_rvq2_cpu", &fused_linear_trellis_3inst_rvq2_cpu,
             py::arg("x"), py::arg("sv"), py::arg("su"), py::arg("trellis_packed"),
             py::arg("trellis_packed2"), py::arg("blocks_n_meta"), py::arg("blocks_m_meta"),
             py::arg("wscale"), py::arg("inv_resid_scale2"), py::arg("in_features"),
             py::arg("out_features"), py::arg("n_pad"), py::arg("m_pad"));

  module.def(
      "zor_cpu_set_decode_variant",
      [](const std::string& variant) {
        if (variant == "auto") {
          g_decode_variant.store(DECODE_AUTO, std::memory_order_relaxed);
        } else if (variant == "arith") {
          g_decode_variant.store(DECODE_ARITH, std::memory_order_relaxed);
        } else if (variant == "lut") {
          g_decode_variant.store(DECODE_LUT, std::memory_order_relaxed);
        } else {
          throw std::runtime_error("unknown decode variant: " + printable_name(variant) +
                                   " (want auto|arith|lut)");
        }
      },
      py::arg("variant"));

  // Not part of the module's interface: the guard the entry points run
  // before they allocate, for the package's own large allocations (the
  // quantizer's).
  module.def("_check_working_memory", &check_working_memory, py::arg("bytes"), py::arg("call"));
  // Not part of the module's interface either: the calibrated quantizer's
  // search with error feedback (moving target in place).
  module.def("_search_trellis_feedback_", &search_trellis_feedback_cpu, py::arg("target"), py::arg("R"),
             py::arg("feedback"));
}
