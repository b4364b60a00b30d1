// The _C_cpu module: the registration of the tensor entry points under
// their Python names and the control functions of the tiers.
#include <torch/python.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/zor_trellis_cpu.h"
#include "tensor/zor_ops_cpu.h"
#include "tensor/zor_products_cpu.h"

namespace py = pybind11;

namespace zor_cpu {
namespace {

// Defines zor_fused_moe_trellis_3inst_cpu on the module.
void register_moe_bindings(py::module_& module) {
  module.def("zor_fused_moe_trellis_3inst_cpu", &fused_moe_trellis_3inst_cpu, py::arg("x"),
             py::arg("topk_ids"), py::arg("topk_weights"), py::arg("w13_trellis_packed"),
             py::arg("w13_SU"), py::arg("w13_SV"), py::arg("w13_Wscale"),
             py::arg("w2_trellis_packed"), py::arg("w2_SU"), py::arg("w2_SV"),
             py::arg("w2_Wscale"), py::arg("hidden_size"), py::arg("intermediate_size"),
             py::arg("w13_out_features"), py::arg("blocks_n_w13_meta"),
             py::arg("blocks_m_w13_meta"), py::arg("blocks_n_w2_meta"),
             py::arg("blocks_m_w2_meta"), py::arg("activation_type"));
}

}  // namespace

// Registration hook for bindings supplied by another library, called once
// while the module initialises; without such a library linked in it
// registers nothing.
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
        for (unsigned t = 0; t < tier_count(); ++t) {
          if (name == tier_entry(t).name) return tier_available(t);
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

  // Not part of the module's interface: the names of the tier table's rows,
  // lowest first, which the package publishes as zor.TIERS.
  module.def("_tier_names", [] {
    std::vector<std::string> names;
    for (unsigned t = 0; t < tier_count(); ++t) names.emplace_back(tier_entry(t).name);
    return names;
  });
  // Not part of the module's interface either: the guard the entry points run
  // before they allocate, for the package's own large allocations (the
  // quantizer's).
  module.def("_check_working_memory", &check_working_memory, py::arg("bytes"), py::arg("call"));
  // Not part of the module's interface either: the calibrated quantizer's
  // search with error feedback (moving target in place).
  module.def("_search_trellis_feedback_", &search_trellis_feedback_cpu, py::arg("target"), py::arg("R"),
             py::arg("feedback"));
}
