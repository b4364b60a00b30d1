// The fused mixture-of-experts block: tokens grouped by expert, each used
// expert's gated two-layer network run on its tokens, the outputs combined
// with the routing weights.
#include <ATen/Parallel.h>
#include <torch/extension.h>

#include <cstring>
#include <vector>

#include "zor_fht_cpu.h"
#include "zor_ops_cpu.h"
#include "zor_trellis_cpu.h"

namespace py = pybind11;

namespace zor_cpu {
namespace {

// Bits per weight of a stacked packed-expert tensor (E, tiles, 16*R).
int moe_bits(const at::Tensor& packed) {
  TORCH_CHECK(packed.dim() == 3, "packed MoE weights must be (E, tiles, 16*R)");
  const int R = int(packed.size(2) / 16);
  TORCH_CHECK(2 <= R && R <= 4 && packed.size(2) == 16 * R,
              "trellis CPU MoE supports R (bits/weight) 2-4, got ", double(packed.size(2)) / 16);
  return R;
}

int64_t leading_size(const at::Tensor& t) { return t.dim() > 0 ? t.size(0) : -1; }

// The kernels read (m/16)*(k/16)*16*R words of every expert's slice, so the
// stacked tensor must hold exactly that many per expert.
void check_expert_tiles(const at::Tensor& packed, int64_t m, int64_t k, const char* name,
                        const char* geometry) {
  int64_t tiles = 0;
  TORCH_CHECK(tile_count(m, k, &tiles) && packed.size(1) == tiles, name, " must be (E, ", geometry,
              ", 16*R) = (", packed.size(0), ", ", tiles, ", ", packed.size(2), "), got ",
              packed.sizes());
}

void check_expert_vectors(const at::Tensor& su, int64_t E, int64_t width, const char* name,
                          const char* width_name) {
  TORCH_CHECK(su.dim() == 2 && su.size(1) == width, name, " must be (E, ", width_name, ") = (", E,
              ", ", width, "), got ", su.sizes());
}

// What the experts of one projection (w13 or w2) share, resolved on the
// calling thread: the workers then touch only plain CPU tensors the call owns
// and raw words, never anything that could call back into Python while the
// calling thread holds the interpreter lock.
struct Projection {
  int64_t m, k;  // output and input features of every expert
  int R;
  at::Tensor sv;       // fp32 (k), shared by the experts
  at::Tensor su;       // fp32 (E, m)
  at::Tensor wscale;   // fp32 (E)
  at::Tensor packed;   // int16 (E, tiles, 16*R), contiguous
  at::Tensor meta_n;   // block table for rows of k, contiguous
  at::Tensor meta_m;   // block table for rows of m, contiguous
};

// One expert's quantized linear map on its rows:
// su_e * H_m(wscale_e * W_e * H_k(rows_in * sv)), with the product's
// parallelism over blocks of 32 output rows only when inner_parallel.
at::Tensor expert_bracket(const at::Tensor& rows_in, const Projection& pr, int64_t e,
                          bool inner_parallel) {
  const int64_t n = rows_in.size(0), m = pr.m, k = pr.k;
  const int R = pr.R;
  TORCH_CHECK(kernel_supported(m, k), "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (",
              m, ", ", k, ")");
  at::Tensor xr = (rows_in * pr.sv).contiguous();
  blockdiag_fht_rows(xr.data_ptr<float>(), n, k, pr.meta_n.data_ptr<int32_t>(), pr.meta_n.size(0));

  const Kernels& kern = active();
  const int64_t words_per_expert = (m / 16) * (k / 16) * 16 * R;
  const uint16_t* pp =
      reinterpret_cast<const uint16_t*>(pr.packed.data_ptr<int16_t>()) + e * words_per_expert;
  const float wscale = pr.wscale.data_ptr<float>()[e];
  const float* xp = xr.data_ptr<float>();
  const int64_t blocks = m / 32;
  at::Tensor y;
  auto over_blocks = [&](const auto& product) {
    if (inner_parallel) {
      at::parallel_for(0, blocks, 1, product);
    } else {
      product(0, blocks);
    }
  };
  if (n == 1) {
    y = at::empty({1, m}, at::dtype(at::kFloat));
    float* yp = y.data_ptr<float>();
    over_blocks([&](int64_t b0, int64_t b1) {
      kern.matvec(pp, xp, yp, m, k, R, wscale, false, b0, b1);
    });
  } else if (n <= batch_max()) {
    check_kernel_batch(n);
    y = at::empty({n, m}, at::dtype(at::kFloat));
    float* yp = y.data_ptr<float>();
    over_blocks([&](int64_t b0, int64_t b1) {
      kern.matmul(pp, xp, yp, n, m, k, R, wscale, false, b0, b1);
    });
  } else {
    // Dense path: decode once for all the expert's rows; never split.
    at::Tensor W = at::empty({m, k}, at::dtype(at::kHalf));
    kern.decompress(pp, reinterpret_cast<uint16_t*>(W.data_ptr<at::Half>()), m, k, R);
    y = at::matmul(xr, W.to(at::kFloat).t());
    y.mul_(double(wscale));
    y = y.contiguous();
  }

  blockdiag_fht_rows(y.data_ptr<float>(), n, m, pr.meta_m.data_ptr<int32_t>(), pr.meta_m.size(0));
  y.mul_(pr.su.select(0, e));
  return y;
}

// g(gate) * up, with gate and up the two halves of each row of y.
at::Tensor apply_gated_activation(const at::Tensor& y, int64_t inter, int64_t activation) {
  const at::Tensor gate = y.narrow(1, 0, inter);
  const at::Tensor up = y.narrow(1, inter, inter);
  switch (activation) {
    case 0:
      return at::silu(gate) * up;
    case 1:
      return at::gelu(gate, "tanh") * up;
    default:
      return at::pow(at::relu(gate), 2) * up;
  }
}

}  // namespace

at::Tensor fused_moe_trellis_3inst_cpu(
    const at::Tensor& x, const at::Tensor& topk_ids, const at::Tensor& topk_weights,
    const at::Tensor& w13_packed, const at::Tensor& w13_SU, const at::Tensor& w13_SV,
    const at::Tensor& w13_Wscale, const at::Tensor& w2_packed, const at::Tensor& w2_SU,
    const at::Tensor& w2_SV, const at::Tensor& w2_Wscale, int64_t hidden, int64_t inter,
    int64_t w13_out, const at::Tensor& meta_n_w13, const at::Tensor& meta_m_w13,
    const at::Tensor& meta_n_w2, const at::Tensor& meta_m_w2, int64_t activation) {
  // As in the fused layer, no graph is recorded: the experts' kernels write
  // raw memory autograd never sees.
  const at::NoGradGuard no_grad;
  TORCH_CHECK(x.device().is_cpu(), "x must be a CPU tensor");
  TORCH_CHECK(x.dim() == 2 && x.size(1) == hidden, "x must be (tokens, hidden)");
  TORCH_CHECK(topk_ids.dim() == 2 && topk_weights.sizes() == topk_ids.sizes(),
              "topk_ids and topk_weights must both be (tokens, top_k)");
  TORCH_CHECK(topk_ids.size(0) == x.size(0), "routing rows must match tokens");
  TORCH_CHECK(w13_out % 2 == 0 && w13_out / 2 == inter,
              "this entry is gated-only: w13_out must be 2*intermediate, got ", w13_out, " vs ",
              inter);
  TORCH_CHECK(activation >= 0 && activation <= 2,
              "activation must be 0 (silu), 1 (gelu-tanh) or 2 (relu^2); the *_no_mul variants "
              "have no gated fused path");
  const int64_t E = leading_size(w13_packed);
  TORCH_CHECK(leading_size(w2_packed) == E && leading_size(w13_SU) == E &&
                  leading_size(w2_SU) == E && w13_Wscale.numel() == E && w2_Wscale.numel() == E,
              "per-expert tensors disagree on the number of experts");
  TORCH_CHECK(w13_SV.numel() == hidden && w2_SV.numel() == inter,
              "SV is shared across experts and sized by the shard's INPUT dim");
  const int R13 = moe_bits(w13_packed);
  const int R2 = moe_bits(w2_packed);
  // Everything below guards what the experts read: the packed slices, the
  // per-expert vectors and the tables. Tensors must be plain CPU tensors: the
  // experts run on worker threads, where an operation dispatched to Python
  // (another device's kernels, a Python tensor subclass) would wait forever
  // for the interpreter lock the calling thread holds.
  struct Operand {
    const at::Tensor& tensor;
    const char* name;
    bool to_fp32;  // converted to fp32, so it must be real
  };
  const Operand operands[] = {
      {x, "x", true},
      {topk_ids, "topk_ids", false},
      {topk_weights, "topk_weights", true},
      {w13_packed, "w13_trellis_packed", false},
      {w13_SU, "w13_SU", true},
      {w13_SV, "w13_SV", true},
      {w13_Wscale, "w13_Wscale", true},
      {w2_packed, "w2_trellis_packed", false},
      {w2_SU, "w2_SU", true},
      {w2_SV, "w2_SV", true},
      {w2_Wscale, "w2_Wscale", true},
  };
  for (const Operand& o : operands) check_plain_cpu(o.tensor, o.name);
  // Element types, before anything is converted: ids are never rounded (a
  // routing of -0.5 is no expert, not expert 0), and packed weights meet
  // their type check even when no expert runs.
  TORCH_CHECK(at::isIntegralType(topk_ids.scalar_type(), /*includeBool=*/false),
              "topk_ids must be an integer tensor");
  TORCH_CHECK(w13_packed.scalar_type() == at::kShort, "w13_trellis_packed must be int16");
  TORCH_CHECK(w2_packed.scalar_type() == at::kShort, "w2_trellis_packed must be int16");
  for (const Operand& o : operands) {
    if (o.to_fp32) check_real(o.tensor, o.name);
  }
  check_expert_tiles(w13_packed, w13_out, hidden, "w13_trellis_packed", "(w13_out/16)*(hidden/16)");
  check_expert_tiles(w2_packed, hidden, inter, "w2_trellis_packed", "(hidden/16)*(inter/16)");
  check_expert_vectors(w13_SU, E, w13_out, "w13_SU", "w13_out");
  check_expert_vectors(w2_SU, E, hidden, "w2_SU", "hidden");
  const Projection w13{w13_out,
                       hidden,
                       R13,
                       w13_SV.to(at::kFloat).reshape({hidden}),
                       w13_SU.to(at::kFloat).contiguous(),
                       w13_Wscale.to(at::kFloat).reshape({E}).contiguous(),
                       w13_packed.contiguous(),
                       checked_block_table(meta_n_w13, hidden, "blocks_n_w13_meta"),
                       checked_block_table(meta_m_w13, w13_out, "blocks_m_w13_meta")};
  const Projection w2{hidden,
                      inter,
                      R2,
                      w2_SV.to(at::kFloat).reshape({inter}),
                      w2_SU.to(at::kFloat).contiguous(),
                      w2_Wscale.to(at::kFloat).reshape({E}).contiguous(),
                      w2_packed.contiguous(),
                      checked_block_table(meta_n_w2, inter, "blocks_n_w2_meta"),
                      checked_block_table(meta_m_w2, hidden, "blocks_m_w2_meta")};
  init_lut();

  const int64_t T = x.size(0);
  const int64_t topk = topk_ids.size(1);
  const int64_t routings = T * topk;
  const at::Tensor xf = x.to(at::kFloat).contiguous();
  const at::Tensor ids = topk_ids.to(at::kLong).contiguous();
  // The call's own copy: the weights of ignored slots are cleared below.
  at::Tensor wts = at::empty({T, topk}, at::dtype(at::kFloat));
  wts.copy_(topk_weights);

  // Slots of each expert in ascending order. A slot whose id is outside
  // [0, E) keeps a zero row and contributes nothing: its weight is cleared,
  // since an inf or NaN weight times a zero row would still spoil the token.
  const int64_t* idp = ids.data_ptr<int64_t>();
  float* wp = wts.data_ptr<float>();
  std::vector<std::vector<int64_t>> by_expert(static_cast<size_t>(E));
  for (int64_t r = 0; r < routings; ++r) {
    const int64_t e = idp[r];
    if (e >= 0 && e < E) {
      by_expert[size_t(e)].push_back(r);
    } else {
      wp[r] = 0.0f;
    }
  }
  at::Tensor expert_out = at::zeros({routings, hidden}, at::dtype(at::kFloat));
  std::vector<int64_t> used;
  for (int64_t e = 0; e < E; ++e) {
    if (!by_expert[size_t(e)].empty()) used.push_back(e);
  }

  auto run_expert = [&](int64_t e, bool inner_parallel) {
    const at::NoGradGuard no_grad;  // grad mode is per thread, and this may run on a worker
    const std::vector<int64_t>& rs = by_expert[size_t(e)];
    const int64_t n = int64_t(rs.size());
    at::Tensor sel = at::empty({n}, at::dtype(at::kLong));
    int64_t* selp = sel.data_ptr<int64_t>();
    for (int64_t i = 0; i < n; ++i) selp[i] = rs[size_t(i)] / topk;
    at::Tensor rows = at::empty({n, hidden}, at::dtype(at::kFloat));
    at::index_select_out(rows, xf, 0, sel);  // a token routed twice is gathered twice
    const at::Tensor h = expert_bracket(rows, w13, e, inner_parallel);
    const at::Tensor act = apply_gated_activation(h, inter, activation).contiguous();
    const at::Tensor z = expert_bracket(act, w2, e, inner_parallel).contiguous();
    // Every slot belongs to one expert: rows written by different experts
    // never overlap.
    float* out = expert_out.data_ptr<float>();
    const float* zp = z.data_ptr<float>();
    for (int64_t i = 0; i < n; ++i) {
      std::memcpy(out + rs[size_t(i)] * hidden, zp + i * hidden, sizeof(float) * size_t(hidden));
    }
  };

  // Many used experts: one worker per expert, kernels single-threaded.
  // Few: experts in turn, each product spread over its blocks.
  const bool expert_parallel = int64_t(used.size()) >= at::get_num_threads();
  if (expert_parallel) {
    // Grad mode is thread-local and the workers do not inherit it: without
    // the caller's, a routed row that requires grad would be refused by
    // index_select_out under torch.no_grad() on every thread but this one.
    const bool grad_mode = at::GradMode::is_enabled();
    at::parallel_for(0, int64_t(used.size()), 1, [&](int64_t i0, int64_t i1) {
      const at::AutoGradMode same_grad_mode(grad_mode);
      for (int64_t i = i0; i < i1; ++i) run_expert(used[size_t(i)], false);
    });
  } else {
    for (int64_t e : used) run_expert(e, true);
  }

  const at::Tensor grouped = expert_out.view({T, topk, hidden});
  return (grouped * wts.view({T, topk, 1})).sum(1);
}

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

}  // namespace zor_cpu
