// The fused mixture-of-experts block, in steps: check the arguments, build
// the two projections, group the routing slots by expert, run the experts'
// gated networks on their tokens, combine the outputs with the routing
// weights.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/core/grad_mode.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels/zor_trellis_cpu.h"
#include "kernels/zor_trellis_layout.h"
#include "tensor/zor_ops_cpu.h"
#include "tensor/zor_products_cpu.h"

namespace zor_cpu {
namespace {

// Bits per weight of a stacked packed-expert tensor (E, tiles, 16*R).
int moe_bits(const at::Tensor& packed) {
  TORCH_CHECK(packed.dim() == 3, "packed MoE weights must be (E, tiles, 16*R)");
  const int R = int(packed.size(2) / packed_cols(1));
  TORCH_CHECK(2 <= R && R <= 4 && packed.size(2) == packed_cols(R),
              "trellis CPU MoE supports R (bits/weight) 2-4, got ", double(packed.size(2)) / 16);
  return R;
}

int64_t leading_size(const at::Tensor& t) { return t.dim() > 0 ? t.size(0) : -1; }

// The kernels read (m/16)*(k/16)*16*R words of every expert's slice, so the
// stacked tensor must hold exactly that many per expert.
void check_expert_tiles(const at::Tensor& packed, int64_t m, int64_t k, const char* name,
                        const char* geometry) {
  int64_t rows = 0;
  TORCH_CHECK(packed_rows(m, k, &rows) && packed.size(1) == rows, name, " must be (E, ", geometry,
              ", 16*R) = (", packed.size(0), ", ", rows, ", ", packed.size(2), "), got ",
              packed.sizes());
}

void check_expert_vectors(const at::Tensor& su, int64_t E, int64_t width, const char* name,
                          const char* width_name) {
  TORCH_CHECK(su.dim() == 2 && su.size(1) == width, name, " must be (E, ", width_name, ") = (", E,
              ", ", width, "), got ", su.sizes());
}

// Every check of the block's arguments, in order, before anything is
// converted or written; returns the number of experts E.
int64_t check_arguments(const at::Tensor& x, const at::Tensor& topk_ids,
                        const at::Tensor& topk_weights, const at::Tensor& w13_packed,
                        const at::Tensor& w13_SU, const at::Tensor& w13_SV,
                        const at::Tensor& w13_Wscale, const at::Tensor& w2_packed,
                        const at::Tensor& w2_SU, const at::Tensor& w2_SV,
                        const at::Tensor& w2_Wscale, int64_t hidden, int64_t inter,
                        int64_t w13_out, int64_t activation) {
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
  moe_bits(w13_packed);
  moe_bits(w2_packed);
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
  return E;
}

// What the experts of one projection (w13 or w2) share, resolved on the
// calling thread: the workers then touch only plain CPU tensors the call owns
// and raw words, never anything that could call back into Python while the
// calling thread holds the interpreter lock.
struct Projection {
  int64_t m, k;        // output and input features of every expert
  at::Tensor sv;       // fp32 (k), shared by the experts
  at::Tensor su;       // fp32 (E, m)
  at::Tensor wscale;   // fp32 (E)
  at::Tensor packed;   // int16 (E, tiles, 16*R), contiguous
  at::Tensor meta_n;   // block table for rows of k, contiguous
  at::Tensor meta_m;   // block table for rows of m, contiguous
};

Projection build_projection(int64_t E, int64_t m, int64_t k, const at::Tensor& packed,
                            const at::Tensor& su, const at::Tensor& sv, const at::Tensor& wscale,
                            const at::Tensor& meta_n, const at::Tensor& meta_m,
                            const char* meta_n_name, const char* meta_m_name) {
  return {m,
          k,
          sv.to(at::kFloat).reshape({k}),
          su.to(at::kFloat).contiguous(),
          wscale.to(at::kFloat).reshape({E}).contiguous(),
          packed.contiguous(),
          checked_block_table(meta_n, k, meta_n_name),
          checked_block_table(meta_m, m, meta_m_name)};
}

// One expert's quantized linear map on its rows:
// su_e * H_m(wscale_e * W_e * H_k(rows * sv)).
at::Tensor expert_bracket(const ProductSettings& settings, const at::Tensor& rows,
                          const Projection& pr, int64_t e) {
  const at::Tensor packed_e = pr.packed.select(0, e);
  const TrellisOperand weights{&packed_e, nullptr, 0.0};
  const double wscale = pr.wscale.data_ptr<float>()[e];
  return linear_bracket(settings, rows, pr.sv, pr.su.select(0, e), weights, pr.meta_n, pr.meta_m,
                        pr.m, pr.k, wscale);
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

// The routing slots r = t*top_k + j grouped by expert, ascending; the
// call's own copy of the weights, with the ignored slots' cleared.
struct Routing {
  std::vector<std::vector<int64_t>> by_expert;
  std::vector<int64_t> used;  // experts with at least one slot, ascending
  at::Tensor weights;         // fp32 (T, top_k)
  int64_t most_rows = 0;      // slots of the busiest expert
};

Routing group_by_expert(const at::Tensor& topk_ids, const at::Tensor& topk_weights, int64_t E) {
  Routing g;
  const at::Tensor ids = topk_ids.to(at::kLong).contiguous();
  g.weights = at::empty(topk_ids.sizes(), at::dtype(at::kFloat));
  g.weights.copy_(topk_weights);
  // A slot whose id is outside [0, E) keeps a zero row and contributes
  // nothing: its weight is cleared, since an inf or NaN weight times a zero
  // row would still spoil the token.
  const int64_t* idp = ids.data_ptr<int64_t>();
  float* wp = g.weights.data_ptr<float>();
  g.by_expert.resize(static_cast<size_t>(E));
  for (int64_t r = 0; r < ids.numel(); ++r) {
    const int64_t e = idp[r];
    if (e >= 0 && e < E) {
      g.by_expert[size_t(e)].push_back(r);
    } else {
      wp[r] = 0.0f;
    }
  }
  for (int64_t e = 0; e < E; ++e) {
    const int64_t n = int64_t(g.by_expert[size_t(e)].size());
    if (n > 0) g.used.push_back(e);
    g.most_rows = std::max(g.most_rows, n);
  }
  return g;
}

// The gated network of every used expert on its rows of xf, each writing its
// slots' rows of expert_out (routings, hidden). Experts with more rows than
// the batch limit run one after another, each product spread over the
// threads; the others run one per thread when there are at least as many as
// threads, else one after another too.
void run_experts(const ProductSettings& settings, const at::Tensor& xf, const Routing& routing,
                 const Projection& w13, const Projection& w2, int64_t topk, int64_t activation,
                 at::Tensor& expert_out) {
  const int64_t hidden = w2.m, inter = w2.k;
  auto run_expert = [&](int64_t e) {
    const at::NoGradGuard no_grad;  // grad mode is per thread, and this may run on a worker
    const std::vector<int64_t>& rs = routing.by_expert[size_t(e)];
    const int64_t n = int64_t(rs.size());
    at::Tensor sel = at::empty({n}, at::dtype(at::kLong));
    int64_t* selp = sel.data_ptr<int64_t>();
    for (int64_t i = 0; i < n; ++i) selp[i] = rs[size_t(i)] / topk;
    at::Tensor rows = at::empty({n, hidden}, at::dtype(at::kFloat));
    at::index_select_out(rows, xf, 0, sel);  // a token routed twice is gathered twice
    const at::Tensor h = expert_bracket(settings, rows, w13, e);
    const at::Tensor act = apply_gated_activation(h, inter, activation).contiguous();
    const at::Tensor z = expert_bracket(settings, act, w2, e).contiguous();
    // Every slot belongs to one expert: rows written by different experts
    // never overlap.
    float* out = expert_out.data_ptr<float>();
    const float* zp = z.data_ptr<float>();
    for (int64_t i = 0; i < n; ++i) {
      std::memcpy(out + rs[size_t(i)] * hidden, zp + i * hidden, sizeof(float) * size_t(hidden));
    }
  };
  std::vector<int64_t> small;
  for (int64_t e : routing.used) {
    if (int64_t(routing.by_expert[size_t(e)].size()) > settings.batch_max) {
      run_expert(e);
    } else {
      small.push_back(e);
    }
  }
  if (int64_t(small.size()) >= at::get_num_threads()) {
    // Grad mode is thread-local and the workers do not inherit it: without
    // the caller's, a routed row that requires grad would be refused by
    // index_select_out under torch.no_grad() on every thread but this one.
    const bool grad_mode = at::GradMode::is_enabled();
    at::parallel_for(0, int64_t(small.size()), 1, [&](int64_t i0, int64_t i1) {
      const at::AutoGradMode same_grad_mode(grad_mode);
      for (int64_t i = i0; i < i1; ++i) run_expert(small[size_t(i)]);
    });
  } else {
    for (int64_t e : small) run_expert(e);
  }
}

// Bytes the block allocates whatever its routing: the fp32 tokens, the
// routing's own copies and the experts' outputs per slot. -1 when the count
// does not fit in 64 bits.
int64_t routing_bytes(int64_t T, int64_t topk, int64_t hidden) {
  const int64_t slots = checked_product(T, topk, 1);
  if (slots < 0) return -1;
  // Per slot an output row, an id and a weight; per token an fp32 row.
  const int64_t per_slot = checked_product(slots, hidden + 3, sizeof(float));
  const int64_t per_token = checked_product(T, hidden, sizeof(float));
  int64_t total = 0;
  if (per_slot < 0 || per_token < 0 || __builtin_add_overflow(per_slot, per_token, &total)) return -1;
  return total;
}

// The same plus, per expert running at once, its rows, gated activations and
// two brackets.
int64_t moe_bytes(const ProductSettings& settings, const Routing& routing, int64_t T,
                  int64_t topk, const Projection& w13, const Projection& w2) {
  const int64_t hidden = w2.m, inter = w2.k, n = routing.most_rows;
  const int64_t fixed = routing_bytes(T, topk, hidden);
  const int64_t rows = checked_product(n, hidden + inter, sizeof(float));
  const int64_t b13 = bracket_bytes(settings, n, w13.m, w13.k, false);
  const int64_t b2 = bracket_bytes(settings, n, w2.m, w2.k, false);
  if (fixed < 0 || rows < 0 || b13 < 0 || b2 < 0) return -1;
  const int64_t at_once = n > settings.batch_max ? 1 : at::get_num_threads();
  const int64_t per_expert = checked_product(rows + b13 + b2, at_once, 1);
  int64_t total = 0;
  if (per_expert < 0 || __builtin_add_overflow(fixed, per_expert, &total)) return -1;
  return total;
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
  const int64_t E = check_arguments(x, topk_ids, topk_weights, w13_packed, w13_SU, w13_SV,
                                    w13_Wscale, w2_packed, w2_SU, w2_SV, w2_Wscale, hidden, inter,
                                    w13_out, activation);
  const Projection w13 = build_projection(E, w13_out, hidden, w13_packed, w13_SU, w13_SV, w13_Wscale,
                                          meta_n_w13, meta_m_w13, "blocks_n_w13_meta",
                                          "blocks_m_w13_meta");
  const Projection w2 = build_projection(E, hidden, inter, w2_packed, w2_SU, w2_SV, w2_Wscale,
                                         meta_n_w2, meta_m_w2, "blocks_n_w2_meta",
                                         "blocks_m_w2_meta");
  const int64_t T = x.size(0), topk = topk_ids.size(1);
  const std::string call = c10::str("a mixture-of-experts block of ", T, " tokens, top ", topk, ", ",
                                    hidden, " hidden and ", inter, " intermediate features");
  check_working_memory(routing_bytes(T, topk, hidden), call);
  const Routing routing = group_by_expert(topk_ids, topk_weights, E);
  const at::Tensor xf = x.to(at::kFloat).contiguous();
  at::Tensor expert_out = at::zeros({T * topk, hidden}, at::dtype(at::kFloat));
  // The tier and limits are looked up only when an expert runs: a call that
  // routes no token runs no kernel.
  if (!routing.used.empty()) {
    const ProductSettings settings = product_settings(routing.most_rows);
    check_working_memory(moe_bytes(settings, routing, T, topk, w13, w2), call);
      run_experts(settings, xf, routing, w13, w2, topk, activation, expert_out);
  }
  // The weighted sum over each token's slots.
  const at::Tensor grouped = expert_out.view({T, topk, hidden});
  return (grouped * routing.weights.view({T, topk, 1})).sum(1);
}

}  // namespace zor_cpu
