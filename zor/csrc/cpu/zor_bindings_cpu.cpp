// The _C_cpu module: control functions and the tensor entry points.
// Every entry point checks its arguments before it touches anything the
// caller owns, then hands raw pointers to one kernel of the active tier.
#include <ATen/Parallel.h>
#include <torch/extension.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "zor_fht_cpu.h"
#include "zor_ops_cpu.h"
#include "zor_products_cpu.h"
#include "zor_trellis_cpu.h"

namespace py = pybind11;

namespace zor_cpu {

void check_packed(const at::Tensor& packed) {
  TORCH_CHECK(is_plain_cpu(packed), "trellis_packed must be a CPU tensor");
  TORCH_CHECK(packed.scalar_type() == at::kShort, "trellis_packed must be int16");
}

// Geometry and tile count of a packed tensor; returns R. Only sizes are
// read: a wrongly sized view is refused before anything copies it.
int check_packed_geometry(const at::Tensor& packed, int64_t m, int64_t k, bool allow_r1) {
  const int R = bits_from_packed(packed, allow_r1);
  TORCH_CHECK(kernel_supported(m, k),
              "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (", m, ", ", k, ")");
  int64_t tiles = 0;
  TORCH_CHECK(tile_count(m, k, &tiles) && packed.size(0) == tiles, "trellis_packed rows ",
              packed.size(0), " != (m/16)*(k/16)");
  return R;
}

namespace {

const uint16_t* packed_words(const at::Tensor& packed) {
  return reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
}

// Whether two tensors' elements can share a byte: their address ranges
// intersect. Ranges rather than storages, since two storages can wrap the
// same memory (two numpy views, say).
bool memory_overlaps(const at::Tensor& a, const at::Tensor& b) {
  if (a.numel() == 0 || b.numel() == 0) return false;
  auto range = [](const at::Tensor& t) {
    int64_t last = 0;  // offset of the farthest element; strides are never negative
    for (int64_t d = 0; d < t.dim(); ++d) last += t.stride(d) * (t.size(d) - 1);
    const auto begin = reinterpret_cast<uintptr_t>(t.data_ptr());
    return std::pair<uintptr_t, uintptr_t>(begin, begin + uintptr_t(last + 1) * t.element_size());
  };
  const auto [a0, a1] = range(a);
  const auto [b0, b1] = range(b);
  return a0 < b1 && b0 < a1;
}

// The caller's out, once its shape, type and device are right. The kernels
// write it while they read x and the packed words, so it must share no
// memory with them; autograd cannot follow the write, so it must not
// require grad.
void check_out(const at::Tensor& out, const at::Tensor& x, const at::Tensor& packed) {
  TORCH_CHECK(!out.requires_grad(),
              "out requires grad, but functions with out= arguments don't support automatic "
              "differentiation");
  TORCH_CHECK(!memory_overlaps(out, x), "out must not share memory with x");
  TORCH_CHECK(!memory_overlaps(out, packed), "out must not share memory with trellis_packed");
}

// Moves the version of a caller's out about to be written, as any in-place
// write does: a graph that saved it then refuses to back-propagate through
// the overwritten values. An inference tensor has no version (and no graph
// can have saved it).
void mark_written(const at::Tensor& out) {
  if (!out.is_inference()) torch::autograd::impl::bump_version(out);
}

}  // namespace

int bits_from_packed(const at::Tensor& packed, bool allow_r1) {
  TORCH_CHECK(packed.dim() == 2, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]");
  const int R = int(packed.size(1) / 16);
  const int lo = allow_r1 ? 1 : 2;
  TORCH_CHECK(lo <= R && R <= 4, "trellis CPU kernel supports R (bits/weight) ", lo, "-4, got ", R);
  TORCH_CHECK(packed.size(1) == 16 * R, "trellis_packed columns must be a multiple of 16");
  return R;
}

bool tile_count(int64_t m, int64_t k, int64_t* tiles) {
  return !__builtin_mul_overflow(m / 16, k / 16, tiles);
}

void check_kernel_batch(int64_t B) {
  TORCH_CHECK(1 <= B && B <= kMaxKernelBatch, "fused CPU GEMM handles B <= ", kMaxKernelBatch,
              " (got ", B, "); larger batches take the dense-transient path");
}

bool kernel_supported(int64_t m, int64_t k) {
  return m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0;
}

at::Tensor decompress_trellis_3inst_cpu(const at::Tensor& packed_in, int64_t m, int64_t k,
                                        bool allow_r1) {
  check_packed(packed_in);
  const int R = check_packed_geometry(packed_in, m, k, allow_r1);
  const at::Tensor packed = packed_in.contiguous();
  init_lut();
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

at::Tensor matvec_trellis_3inst_cpu(const at::Tensor& x_in, const at::Tensor& packed_in,
                                    int64_t m, int64_t k, double wscale,
                                    const std::optional<at::Tensor>& out_opt, bool accum) {
  TORCH_CHECK(is_plain_cpu(x_in) && x_in.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  TORCH_CHECK(x_in.numel() == k, "x must have k elements, got ", x_in.numel());
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  check_packed(packed_in);
  const int R = check_packed_geometry(packed_in, m, k, /*allow_r1=*/accum);
  init_lut();
  at::Tensor out = out_opt.has_value() ? *out_opt : at::empty({m}, at::dtype(at::kFloat));
  TORCH_CHECK(out.is_contiguous() && out.dim() == 1 && out.size(0) == m &&
                  out.scalar_type() == at::kFloat && is_plain_cpu(out),
              "out must be a contiguous CPU (m,) fp32 tensor");
  if (out_opt.has_value()) check_out(out, x_in, packed_in);
  const at::Tensor x = x_in.contiguous();
  const at::Tensor packed = packed_in.contiguous();
  const Kernels& kern = active();
  if (out_opt.has_value()) mark_written(out);
  const uint16_t* pp = packed_words(packed);
  const float* xp = x.data_ptr<float>();
  float* yp = out.data_ptr<float>();
  const float ws = float(wscale);
  at::parallel_for(0, m / 32, 1, [&](int64_t b0, int64_t b1) {
    kern.matvec(pp, xp, yp, m, k, R, ws, accum, b0, b1);
  });
  return out;
}

at::Tensor matmul_trellis_3inst_cpu(const at::Tensor& x_in, const at::Tensor& packed_in,
                                    int64_t m, int64_t k, double wscale,
                                    const std::optional<at::Tensor>& out_opt, bool accum) {
  TORCH_CHECK(is_plain_cpu(x_in) && x_in.scalar_type() == at::kFloat,
              "x must be a CPU fp32 tensor");
  TORCH_CHECK(x_in.dim() == 2 && x_in.size(1) == k, "x must be (B, k)");
  const int64_t B = x_in.size(0);
  check_kernel_batch(B);
  TORCH_CHECK(!accum || out_opt.has_value(),
              "accumulate mode needs the caller's `out` (stage 1 is the initializer)");
  check_packed(packed_in);
  const int R = check_packed_geometry(packed_in, m, k, /*allow_r1=*/accum);
  init_lut();
  at::Tensor out = out_opt.has_value() ? *out_opt : at::empty({B, m}, at::dtype(at::kFloat));
  TORCH_CHECK(out.is_contiguous() && out.dim() == 2 && out.size(0) == B && out.size(1) == m &&
                  out.scalar_type() == at::kFloat && is_plain_cpu(out),
              "out must be a contiguous CPU (B, m) fp32 tensor");
  if (out_opt.has_value()) check_out(out, x_in, packed_in);
  const at::Tensor x = x_in.contiguous();
  const at::Tensor packed = packed_in.contiguous();
  const Kernels& kern = active();
  if (out_opt.has_value()) mark_written(out);
  const uint16_t* pp = packed_words(packed);
  const float* xp = x.data_ptr<float>();
  float* yp = out.data_ptr<float>();
  const float ws = float(wscale);
  at::parallel_for(0, m / 32, 1, [&](int64_t b0, int64_t b1) {
    kern.matmul(pp, xp, yp, B, m, k, R, ws, accum, b0, b1);
  });
  return out;
}

bool is_plain_cpu(const at::Tensor& t) {
  return t.device().is_cpu() && t.layout() == at::kStrided &&
         !t.key_set().has(c10::DispatchKey::Python);
}

void check_plain_cpu(const at::Tensor& t, const char* name) {
  TORCH_CHECK(is_plain_cpu(t), name, " must be a plain CPU tensor");
}

void check_real(const at::Tensor& t, const char* name) {
  TORCH_CHECK(!t.is_complex(), name, " must be a real tensor, not complex");
}

at::Tensor checked_block_table(const at::Tensor& meta, int64_t n, const char* name) {
  TORCH_CHECK(is_plain_cpu(meta) && meta.scalar_type() == at::kInt && meta.dim() == 2 &&
                  meta.size(1) == 4,
              name, " must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  at::Tensor mc = meta.contiguous();
  const int32_t* rec = mc.data_ptr<int32_t>();
  // The table steers in-place writes into the caller's rows: a block that
  // does not fit a row is refused before anything is transformed.
  const int64_t bad = first_invalid_block(rec, mc.size(0), n);
  TORCH_CHECK(bad < 0, name, " block ", bad, " {offset ", rec[4 * bad], ", bs ", rec[4 * bad + 1],
              "} does not fit rows of ", n,
              " elements: a block needs offset >= 0, bs a power of two and offset + bs <= ", n);
  return mc;
}

at::Tensor blockdiag_fht_cpu(const at::Tensor& x, const at::Tensor& meta) {
  TORCH_CHECK(is_plain_cpu(x) && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
  TORCH_CHECK(x.dim() == 2, "x must be (rows, n)");
  const at::Tensor mc = checked_block_table(meta, x.size(1), "meta");
  at::Tensor out = x.clone(at::MemoryFormat::Contiguous);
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
  check_real(x2d, "x");
  check_real(sv, "sv");
  check_real(su, "su");
  const at::Tensor mn = checked_block_table(meta_n, n_pad, "blocks_n_meta");
  const at::Tensor mm = checked_block_table(meta_m, m_pad, "blocks_m_meta");
  init_lut();

  const int64_t B = x2d.size(0);
  // The vectors scale along each row: taken as 1-D so that they can only
  // broadcast across rows, whatever shape they arrive in.
  at::Tensor xr = (x2d.to(at::kFloat) * sv.to(at::kFloat).reshape({n_pad})).contiguous();
  blockdiag_fht_rows(xr.data_ptr<float>(), B, n_pad, mn.data_ptr<int32_t>(), mn.size(0));

  at::Tensor y;
  if (B > batch_max()) {
    const ProductSettings settings = product_settings();
    const DenseType dense = dense_type();
    check_packed(packed);
    const at::Tensor p1 = packed.contiguous();
    const int R1 = check_packed_geometry(p1, m_pad, n_pad, false);
    at::Tensor p2;
    int R2 = 0;
    if (has_s2) {
      check_packed(*packed2);
      p2 = packed2->contiguous();
      R2 = check_packed_geometry(p2, m_pad, n_pad, true);
    }
    y = at::empty({B, m_pad}, at::dtype(at::kFloat));
    const TrellisWeights w1{packed_words(p1), R1};
    const TrellisWeights w2{has_s2 ? packed_words(p2) : nullptr, R2};
    panel_product(settings, dense, xr.data_ptr<float>(), B, m_pad, n_pad, w1, has_s2 ? &w2 : nullptr,
                  inv_rs2, float(wscale), y.data_ptr<float>());
  } else if (B == 1) {
    const at::Tensor xv = xr.view({n_pad});
    y = matvec_trellis_3inst_cpu(xv, packed, m_pad, n_pad, wscale, std::nullopt, false);
    if (has_s2) {
      matvec_trellis_3inst_cpu(xv, *packed2, m_pad, n_pad, wscale * inv_rs2, y, true);
    }
    y = y.view({1, m_pad});
  } else {
    y = matmul_trellis_3inst_cpu(xr, packed, m_pad, n_pad, wscale, std::nullopt, false);
    if (has_s2) {
      matmul_trellis_3inst_cpu(xr, *packed2, m_pad, n_pad, wscale * inv_rs2, y, true);
    }
  }

  blockdiag_fht_rows(y.data_ptr<float>(), B, m_pad, mm.data_ptr<int32_t>(), mm.size(0));
  y.mul_(su.to(at::kFloat).reshape({m_pad}));
  return y;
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
}
