// Tensor-level operations of the _C_cpu module: validate, allocate, dispatch
// to the active tier's kernels.
#pragma once

#include <torch/extension.h>

#include <optional>

namespace zor_cpu {

// Bits per weight of a packed trellis tensor [(m/16)*(k/16), 16*R]; R = 1 is
// accepted only when allow_r1 is set.
int bits_from_packed(const at::Tensor& packed, bool allow_r1);
// Whether the kernels accept an m x k weight geometry.
bool kernel_supported(int64_t m, int64_t k);

at::Tensor decompress_trellis_3inst_cpu(const at::Tensor& packed, int64_t m, int64_t k,
                                        bool allow_r1);
at::Tensor lut_cpu();
at::Tensor matvec_trellis_3inst_cpu(const at::Tensor& x, const at::Tensor& packed, int64_t m,
                                    int64_t k, double wscale,
                                    const std::optional<at::Tensor>& out_opt, bool accum);
at::Tensor matmul_trellis_3inst_cpu(const at::Tensor& x, const at::Tensor& packed, int64_t m,
                                    int64_t k, double wscale,
                                    const std::optional<at::Tensor>& out_opt, bool accum);

// Registration hook for bindings supplied by another library; the module
// calls it once while it initialises.
void register_gdn_bindings(pybind11::module_& module);

}  // namespace zor_cpu
