// The tensor entry points as operators of the `zor` namespace of PyTorch's
// dispatcher, so that torch.compile and torch.export can capture them and
// C++ callers find them by name. Each CPU kernel is the entry point itself,
// validation included; shapes for tracing come from the fake
// implementations of the Python package.
//
// Accumulate mode writes into the caller's tensor, so it is an operator of
// its own whose schema marks `out` as written; the functional products
// always return a new tensor. The entry point itself moves out's version,
// before it writes (an inference tensor outside inference mode is refused
// there with nothing written), so the operators need no kernel of their own
// for in-place bookkeeping.
#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>

#include "tensor/zor_ops_cpu.h"

namespace zor_cpu {
namespace {

at::Tensor decode_matvec(const at::Tensor& x, const at::Tensor& packed, int64_t m, int64_t k,
                         double wscale) {
  return matvec_trellis_3inst_cpu(x, packed, m, k, wscale, std::nullopt, false);
}

void decode_matvec_accum(const at::Tensor& out, const at::Tensor& x, const at::Tensor& packed,
                         int64_t m, int64_t k, double wscale) {
  matvec_trellis_3inst_cpu(x, packed, m, k, wscale, out, true);
}

at::Tensor decode_matmul(const at::Tensor& x, const at::Tensor& packed, int64_t m, int64_t k,
                         double wscale) {
  return matmul_trellis_3inst_cpu(x, packed, m, k, wscale, std::nullopt, false);
}

void decode_matmul_accum(const at::Tensor& out, const at::Tensor& x, const at::Tensor& packed,
                         int64_t m, int64_t k, double wscale) {
  matmul_trellis_3inst_cpu(x, packed, m, k, wscale, out, true);
}

// The operators have no backward. Rather than return results that silently
// carry no gradient, a call that autograd would record (grad mode on and an
// input that requires grad) is refused; under torch.no_grad() or
// torch.inference_mode() it passes through to the kernel.
void inference_only(const c10::OperatorHandle& op, c10::DispatchKeySet keys,
                    torch::jit::Stack* stack) {
  if (at::GradMode::is_enabled()) {
    const auto& args = op.schema().arguments();
    const size_t first = stack->size() - args.size();
    for (size_t i = 0; i < args.size(); ++i) {
      const c10::IValue& v = (*stack)[first + i];
      TORCH_CHECK(!(v.isTensor() && v.toTensor().requires_grad()), op.schema().name(),
                  " is inference-only (it has no backward) but its argument '", args[i].name(),
                  "' requires grad: call it under torch.no_grad() or torch.inference_mode()");
    }
  }
  at::AutoDispatchBelowAutograd guard;
  op.redispatchBoxed(keys & c10::after_autograd_keyset, stack);
}

const char* const kOperators[] = {
    "decompress_trellis_3inst",
    "decode_matvec_trellis_3inst",
    "decode_matvec_trellis_3inst_accum_",
    "decode_matmul_trellis_3inst",
    "decode_matmul_trellis_3inst_accum_",
    "blockdiag_fht",
    "fused_linear_trellis_3inst",
    "fused_linear_trellis_3inst_rvq2",
    "fused_moe_trellis_3inst",
    "unpack_trellis",
    "pack_trellis",
    "search_trellis",
};

}  // namespace
}  // namespace zor_cpu

TORCH_LIBRARY(zor, lib) {
  // Where tracing finds the operators' fake implementations.
  lib.set_python_module("zor.operators");
  lib.def("decompress_trellis_3inst(Tensor trellis_packed, int m, int k, bool allow_r1=False) "
          "-> Tensor");
  lib.def("decode_matvec_trellis_3inst(Tensor x, Tensor trellis_packed, int m, int k, "
          "float wscale=1.0) -> Tensor");
  lib.def("decode_matvec_trellis_3inst_accum_(Tensor(a!) out, Tensor x, Tensor trellis_packed, "
          "int m, int k, float wscale=1.0) -> ()");
  lib.def("decode_matmul_trellis_3inst(Tensor x, Tensor trellis_packed, int m, int k, "
          "float wscale=1.0) -> Tensor");
  lib.def("decode_matmul_trellis_3inst_accum_(Tensor(a!) out, Tensor x, Tensor trellis_packed, "
          "int m, int k, float wscale=1.0) -> ()");
  lib.def("blockdiag_fht(Tensor x, Tensor meta) -> Tensor");
  lib.def("fused_linear_trellis_3inst(Tensor x, Tensor sv, Tensor su, Tensor trellis_packed, "
          "Tensor blocks_n_meta, Tensor blocks_m_meta, float wscale, int in_features, "
          "int out_features, int n_pad, int m_pad) -> Tensor");
  lib.def("fused_linear_trellis_3inst_rvq2(Tensor x, Tensor sv, Tensor su, Tensor trellis_packed, "
          "Tensor trellis_packed2, Tensor blocks_n_meta, Tensor blocks_m_meta, float wscale, "
          "float inv_resid_scale2, int in_features, int out_features, int n_pad, int m_pad) "
          "-> Tensor");
  lib.def("fused_moe_trellis_3inst(Tensor x, Tensor topk_ids, Tensor topk_weights, "
          "Tensor w13_trellis_packed, Tensor w13_SU, Tensor w13_SV, Tensor w13_Wscale, "
          "Tensor w2_trellis_packed, Tensor w2_SU, Tensor w2_SV, Tensor w2_Wscale, "
          "int hidden_size, int intermediate_size, int w13_out_features, "
          "Tensor blocks_n_w13_meta, Tensor blocks_m_w13_meta, Tensor blocks_n_w2_meta, "
          "Tensor blocks_m_w2_meta, int activation_type) -> Tensor");
  lib.def("unpack_trellis(Tensor trellis_packed, int m, int k) -> Tensor");
  lib.def("pack_trellis(Tensor states, int R) -> Tensor");
  lib.def("search_trellis(Tensor target, int R) -> Tensor");
}

TORCH_LIBRARY_IMPL(zor, CPU, lib) {
  using namespace zor_cpu;
  lib.impl("decompress_trellis_3inst", &decompress_trellis_3inst_cpu);
  lib.impl("decode_matvec_trellis_3inst", &decode_matvec);
  lib.impl("decode_matvec_trellis_3inst_accum_", &decode_matvec_accum);
  lib.impl("decode_matmul_trellis_3inst", &decode_matmul);
  lib.impl("decode_matmul_trellis_3inst_accum_", &decode_matmul_accum);
  lib.impl("blockdiag_fht", &blockdiag_fht_cpu);
  lib.impl("fused_linear_trellis_3inst", &fused_linear_trellis_3inst_cpu);
  lib.impl("fused_linear_trellis_3inst_rvq2", &fused_linear_trellis_3inst_rvq2_cpu);
  lib.impl("fused_moe_trellis_3inst", &fused_moe_trellis_3inst_cpu);
  lib.impl("unpack_trellis", &unpack_trellis_cpu);
  lib.impl("pack_trellis", &pack_trellis_cpu);
  lib.impl("search_trellis", &search_trellis_cpu);
}

TORCH_LIBRARY_IMPL(zor, Autograd, lib) {
  for (const char* name : zor_cpu::kOperators) {
    lib.impl(name, torch::CppFunction::makeFromBoxedFunction<&zor_cpu::inference_only>());
  }
}
