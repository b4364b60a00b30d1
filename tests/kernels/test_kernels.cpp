// Kernel-layer tests, run on the kernel entries directly (no tensors):
// half-precision helpers, decode tables, tier conditions, the batch-limit
// variable, the kernel contract of every tier this processor can run, and
// the trellis search of every tier.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_cases.h"
#include "kernel_check.h"
#include "kernels/zor_trellis_cpu.h"
#include "kernels/zor_trellis_layout.h"
#include "kernels/zor_trellis_pack.h"
#include "kernels/zor_trellis_search.h"

using namespace zor_cpu;

namespace {

// The reduced table of cases (--reduced), for runs under emulation: every
// tier and formulation, every bit width and every edge geometry, with fewer
// repetitions of what the full table checks many times over.
bool g_reduced = false;

uint32_t f2u(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float u2f(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Deterministic test data.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  float normal_ish() {  // sum of uniforms, spread over several binades
    float v = 0;
    for (int i = 0; i < 4; ++i) v += float(next() % 2001) / 1000.0f - 1.0f;
    return std::ldexp(v, int(next() % 9) - 4);
  }
};

// ------------------------------------------------------ half precision ----

void test_half_to_float() {
  const struct {
    uint16_t h;
    uint32_t f;
  } cases[] = {
      {0x0000, 0x00000000}, {0x8000, 0x80000000}, {0x0001, 0x33800000},  // 2^-24
      {0x03FF, 0x387FC000}, {0x0400, 0x38800000}, {0x3C00, 0x3F800000},
      {0x7BFF, 0x477FE000}, {0xFBFF, 0xC77FE000}, {0x7C00, 0x7F800000},
      {0xFC00, 0xFF800000}, {0x7E00, 0x7FC00000}, {0x7C01, 0x7F802000},
  };
  for (const auto& c : cases) {
    CHECK(f2u(half_to_float(c.h)) == c.f, "h=%04x got %08x want %08x", c.h,
          f2u(half_to_float(c.h)), c.f);
  }
  // Every finite pattern against its value computed from the fields.
  for (uint32_t h = 0; h < 65536; ++h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    if (e == 31) continue;
    const double mag = e == 0 ? std::ldexp(double(m), -24) : std::ldexp(double(1024 + m), e - 25);
    const double want = (h & 0x8000) ? -mag : mag;
    CHECK(double(half_to_float(uint16_t(h))) == want && std::signbit(half_to_float(uint16_t(h))) == bool(h & 0x8000),
          "h=%04x", h);
  }
}

void test_float_to_half_rn() {
  const struct {
    uint32_t f;
    uint16_t h;
  } cases[] = {
      {f2u(65504.0f), 0x7BFF}, {f2u(65519.0f), 0x7BFF},  {f2u(65520.0f), 0x7C00},
      {f2u(65536.0f), 0x7C00}, {0x7F800000, 0x7C00},      {0xFF800000, 0xFC00},
      {0x7FC00001, 0x7E00},    {0xFFC00000, 0xFE00},      {0x7F800001, 0x7E00},
      {f2u(0x1p-14f), 0x0400}, {f2u(0x1p-15f), 0x0000},   {f2u(-0x1p-15f), 0x8000},
      {f2u(0x1p-30f), 0x0000}, {0x80000000, 0x8000},      {f2u(1.0f), 0x3C00},
      {f2u(1.0f + 0x1p-11f), 0x3C00},      // tie, even pattern kept
      {f2u(1.0f + 3 * 0x1p-11f), 0x3C02},  // tie, odd pattern rounds up
      {f2u(1.0f + 0x1p-11f + 0x1p-20f), 0x3C01},
      {f2u(2.0f - 0x1p-12f), 0x4000},      // carry into the exponent
  };
  for (const auto& c : cases) {
    CHECK(float_to_half_rn(u2f(c.f)) == c.h, "f=%08x got %04x want %04x", c.f,
          float_to_half_rn(u2f(c.f)), c.h);
  }
  // Normal halves, zeros and infinities survive the round trip.
  for (uint32_t h = 0; h < 65536; ++h) {
    const int e = (h >> 10) & 31, m = h & 1023;
    if ((e == 0 && m != 0) || (e == 31 && m != 0)) continue;
    CHECK(float_to_half_rn(half_to_float(uint16_t(h))) == h, "h=%04x", h);
  }
}

void test_tables() {
  init_lut();
  init_lut();  // a second call changes nothing
  int zeros = 0;
  for (uint32_t s = 0; s < 65536; ++s) {
    CHECK(f2u(g_lut32[s]) == f2u(half_to_float(g_lut16[s])), "s=%u", s);
    CHECK(g_lut_fixed12[fixed12_index(s)] == std::floor(std::ldexp(double(g_lut32[s]), 12) + 0.5), "s=%u: fixed-point value", s);
    zeros += g_lut16[s] == 0;
  }
  CHECK(zeros == 9, "zeros=%d", zeros);
  CHECK(g_lut16[0] == 0x3A25 && g_lut16[2] == 0x3B74 && g_lut16[13433] == 0x43F2,
        "%04x %04x %04x", g_lut16[0], g_lut16[2], g_lut16[13433]);
}

// --------------------------------------------------------- tier choice ----

void test_tier_conditions() {
  // Every row's kernels are one of its decode's formulations.
  for (unsigned t = 0; t < tier_count(); ++t) {
    const KernelProbes& probes = *tier_entry(t).probes();
    bool runs_one = false;
    for (int f = 0; f < probes.form_count; ++f) runs_one |= probes.forms[f].kernels == tier_entry(t).kernels();
    CHECK(runs_one, "tier %s runs none of its formulations", tier_entry(t).name);
  }
  CHECK(std::strcmp(tier_entry(TIER_SCALAR).name, "scalar") == 0, "the first row is %s", tier_entry(0).name);
  CHECK(tier_cpu_supported(TIER_SCALAR) && tier_available(TIER_SCALAR), "scalar must always be available");
  CHECK(!tier_cpu_supported(tier_count()) && !tier_cpu_supported(100), "out-of-range tier");
  CHECK(tier_available(resolve_auto()), "auto must pick an available tier");
  for (unsigned t = resolve_auto() + 1; t < tier_count(); ++t) {
    CHECK(!tier_available(t), "auto skipped available tier %s", tier_entry(t).name);
  }
  test_processor_features();
}

// batch_max() in a fresh child process with the variable set (nullptr: unset).
int64_t batch_max_in_child(const char* value) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (value) setenv("ZOR_TRELLIS_CPU_BATCH_MAX", value, 1);
    else unsetenv("ZOR_TRELLIS_CPU_BATCH_MAX");
    int64_t v = batch_max();
    setenv("ZOR_TRELLIS_CPU_BATCH_MAX", "3", 1);  // read once: no effect now
    if (batch_max() != v) v = -2;
    if (write(fds[1], &v, sizeof v) != sizeof v) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  int64_t v = -1;
  if (read(fds[0], &v, sizeof v) != sizeof v) v = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return v;
}

void test_batch_limit() {
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {nullptr, 8}, {"16", 16}, {"1", 1}, {"0", 1}, {"-3", 1}, {"abc", 1}, {"", 1},
      {"12abc", 12}, {" 5", 5}, {"+7", 7}, {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", 1},
  };
  for (const auto& c : cases) {
    if (c.text) CHECK(parse_batch_max(c.text) == c.want, "text '%s'", c.text);
    const int64_t got = batch_max_in_child(c.text);
    CHECK(got == c.want, "env '%s': got %lld want %lld", c.text ? c.text : "(unset)",
          (long long)got, (long long)c.want);
  }
}

void test_dense_type_names() {
  const struct {
    const char* text;
    bool known;
    DenseType type;
  } cases[] = {{"", true, DENSE_FP32},     {"fp32", true, DENSE_FP32}, {"bf16", true, DENSE_BF16},
               {"BF16", false, DENSE_FP32}, {"fp16", false, DENSE_FP32}, {" bf16", false, DENSE_FP32},
               {"bf16 ", false, DENSE_FP32}};
  for (const auto& c : cases) {
    DenseType type = DenseType(99);
    const bool known = parse_dense_type(c.text, &type);
    CHECK(known == c.known && (!known || type == c.type), "dense type '%s'", c.text);
  }
}

// ----------------------------------------------------- kernel contract ----

struct Problem {
  int64_t m, k;
  int R;
  std::vector<uint16_t> packed;
  std::vector<float> x;  // kMaxKernelBatch rows of k
};

Problem make_problem(int64_t m, int64_t k, int R, uint64_t seed) {
  Problem p{m, k, R, {}, {}};
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
  p.packed.resize(size_t(m / 16) * size_t(k / 16) * 16 * R);
  for (auto& w : p.packed) w = uint16_t(rng.next());
  p.x.resize(size_t(kMaxKernelBatch * k));
  for (auto& v : p.x) v = rng.normal_ish();
  return p;
}

constexpr uint32_t kSentinel = 0x7FC0BEEF;  // a NaN no kernel produces

// The scalar tier's kernels, which every processor runs.
const Kernels& scalar_tier() {
  init_lut();
  return *tier_entry(TIER_SCALAR).kernels();
}

// The bf16 pattern nearest to a finite w, ties to the even pattern, chosen
// between the two bf16 values that bracket it by their distance to w.
uint16_t bf16_nearest_even(float w) {
  const uint32_t bits = f2u(w);
  const uint32_t down = bits & 0xFFFF0000u, up = down + 0x10000u;
  const double lo = double(u2f(down)), hi = double(u2f(up)), x = double(w);
  const double d_lo = std::fabs(x - lo), d_hi = std::fabs(hi - x);
  const uint32_t pick = d_lo < d_hi ? down : d_hi < d_lo ? up : ((down >> 16) & 1u ? up : down);
  return uint16_t(pick >> 16);
}

std::vector<float> sentinel(size_t n) { return std::vector<float>(n, u2f(kSentinel)); }

bool same_bits(float a, float b) { return f2u(a) == f2u(b); }

std::vector<float> run_matvec(const Kernels& kern, const Problem& p, const float* x, int R,
                              float wscale) {
  std::vector<float> y = sentinel(size_t(p.m));
  kern.matvec(p.packed.data(), x, y.data(), p.m, p.k, R, wscale, false, 0, p.m / 32);
  return y;
}

std::vector<uint16_t> run_decompress(const Kernels& kern, const Problem& p, int R) {
  std::vector<uint16_t> W(size_t(p.m * p.k), 0xFFFF);  // a NaN pattern no state decodes to
  kern.decompress(p.packed.data(), W.data(), p.m, p.k, R, 0, p.m / 32);
  return W;
}

void check_contract(const char* tier, const Kernels& kern, const Kernels& scalar, const Problem& p) {
  const int64_t m = p.m, k = p.k, blocks = m / 32;
  const int R = p.R;
  char ctx[128];
  std::snprintf(ctx, sizeof ctx, "%s R=%d m=%lld k=%lld variant=%u", tier, R, (long long)m,
                (long long)k, unsigned(g_decode_variant.load()));

  // Decompression: every element written, equal to the scalar tier's.
  const std::vector<uint16_t> W = run_decompress(kern, p, R);
  const std::vector<uint16_t> W_ref = run_decompress(scalar, p, R);
  CHECK(W == W_ref, "%s: decompress differs from scalar", ctx);
  for (uint16_t w : W) CHECK(w != 0xFFFF, "%s: element not written", ctx);

  // Panels: the weights of a block range and a column range, as fp32 and as
  // bf16, and nothing beyond them (the panel is wider than the range by one
  // pair).
  const int64_t pairs = k / 32;
  const int64_t panels[][4] = {{0, blocks, 0, pairs}, {blocks / 2, blocks, pairs / 2, pairs},
                               {0, 1, pairs - 1, pairs}, {blocks - 1, blocks, 0, 1}};
  for (const auto& pn : panels) {
    const int64_t b0 = pn[0], b1 = pn[1], c0 = 32 * pn[2], c1 = 32 * pn[3];
    const int64_t ld = c1 - c0 + 32, rows = 32 * (b1 - b0);
    std::vector<float> panel = sentinel(size_t(rows * ld));
    std::vector<uint16_t> low(size_t(rows * ld), 0xFFFF);  // a NaN pattern no weight rounds to
    kern.decode_panel(p.packed.data(), panel.data(), PANEL_F32, ld, m, k, R, b0, b1, c0, c1);
    kern.decode_panel(p.packed.data(), low.data(), PANEL_BF16, ld, m, k, R, b0, b1, c0, c1);
    int wrong = 0, wrong_low = 0;
    for (int64_t r = 0; r < rows; ++r) {
      for (int64_t c = 0; c < ld; ++c) {
        const size_t at = size_t(r * ld + c);
        if (c < c1 - c0) {
          const float w = half_to_float(W_ref[size_t((32 * b0 + r) * k + c0 + c)]);
          wrong += f2u(panel[at]) != f2u(w);
          wrong_low += low[at] != bf16_nearest_even(w);
        } else {
          wrong += f2u(panel[at]) != kSentinel;
          wrong_low += low[at] != 0xFFFF;
        }
      }
    }
    CHECK(wrong == 0 && wrong_low == 0,
          "%s: panel blocks [%lld,%lld) columns [%lld,%lld): %d fp32, %d bf16 wrong", ctx,
          (long long)b0, (long long)b1, (long long)c0, (long long)c1, wrong, wrong_low);
  }

  // Matvec over the whole range, accum false into a sentinel-filled y.
  const std::vector<float> full = run_matvec(kern, p, p.x.data(), R, 1.0f);
  for (int64_t r = 0; r < m; ++r) CHECK(std::isfinite(full[r]), "%s: row %lld", ctx, (long long)r);

  // wscale multiplies the finished sum once.
  const float ws = 0.3f;
  const std::vector<float> scaled = run_matvec(kern, p, p.x.data(), R, ws);
  for (int64_t r = 0; r < m; ++r) {
    CHECK(same_bits(scaled[r], full[r] * ws), "%s: wscale row %lld", ctx, (long long)r);
  }

  // R outside 1..4 behaves as 4.
  if (R == 4) {
    for (int bad_r : {0, 5}) {
      CHECK(run_decompress(kern, p, bad_r) == W, "%s: decompress R=%d", ctx, bad_r);
      const std::vector<float> y = run_matvec(kern, p, p.x.data(), bad_r, 1.0f);
      CHECK(std::memcmp(y.data(), full.data(), 4 * size_t(m)) == 0, "%s: matvec R=%d", ctx, bad_r);
      std::vector<float> Y4(size_t(3 * m)), Y(size_t(3 * m));
      kern.matmul(p.packed.data(), p.x.data(), Y4.data(), 3, m, k, 4, 1.0f, false, 0, blocks);
      kern.matmul(p.packed.data(), p.x.data(), Y.data(), 3, m, k, bad_r, 1.0f, false, 0, blocks);
      CHECK(std::memcmp(Y.data(), Y4.data(), 4 * Y.size()) == 0, "%s: matmul R=%d", ctx, bad_r);
    }
  }

  // Block ranges write exactly their rows; an empty range writes nothing.
  const int64_t ranges[][2] = {{0, 0}, {blocks - 1, blocks}, {2, 5}, {0, 1}, {blocks / 2, blocks / 2},
                               {0, blocks}};
  for (const auto& rg : ranges) {
    if (g_reduced && &rg - ranges >= 3) break;
    const int64_t b0 = rg[0], b1 = rg[1];
    if (b0 < 0 || b1 > blocks || b0 > b1) continue;
    std::vector<float> y = sentinel(size_t(m));
    kern.matvec(p.packed.data(), p.x.data(), y.data(), m, k, R, 1.0f, false, b0, b1);
    std::vector<uint16_t> part(size_t(m * k), 0xFFFF);
    kern.decompress(p.packed.data(), part.data(), m, k, R, b0, b1);
    for (int64_t r = 0; r < m; ++r) {
      const bool inside = r >= 32 * b0 && r < 32 * b1;
      CHECK(inside ? same_bits(y[r], full[r]) : f2u(y[r]) == kSentinel,
            "%s: matvec range [%lld,%lld) row %lld", ctx, (long long)b0, (long long)b1, (long long)r);
      const auto first = part.begin() + r * k;
      CHECK(inside ? std::equal(first, first + k, W.begin() + r * k)
                   : std::all_of(first, first + k, [](uint16_t w) { return w == 0xFFFF; }),
            "%s: decompress range [%lld,%lld) row %lld", ctx, (long long)b0, (long long)b1,
            (long long)r);
    }
    // Accumulate adds to what is there, in the range only.
    std::vector<float> acc(static_cast<size_t>(m));
    for (int64_t r = 0; r < m; ++r) acc[r] = float(r % 7) - 3.25f;
    const std::vector<float> before = acc;
    kern.matvec(p.packed.data(), p.x.data(), acc.data(), m, k, R, 1.0f, true, b0, b1);
    for (int64_t r = 0; r < m; ++r) {
      const bool inside = r >= 32 * b0 && r < 32 * b1;
      CHECK(same_bits(acc[r], inside ? before[r] + full[r] : before[r]),
            "%s: accumulate range [%lld,%lld) row %lld", ctx, (long long)b0, (long long)b1,
            (long long)r);
    }
  }

  // Matmul: row b equals matvec of row b bit for bit, for every B, in a
  // block range; nothing outside the range or beyond row B-1 is written.
  std::vector<std::vector<float>> rows;
  for (int64_t b = 0; b < kMaxKernelBatch; ++b) {
    rows.push_back(run_matvec(kern, p, p.x.data() + b * k, R, 0.5f));
  }
  for (int64_t B = 1; B <= kMaxKernelBatch; ++B) {
    // One row, the fewest and the most of the rows the kernels hold.
    if (g_reduced && B != 1 && B != 2 && B != 5 && B != kMaxKernelBatch) continue;
    const int64_t b0 = blocks > 2 ? 1 : 0, b1 = blocks;
    std::vector<float> Y = sentinel(size_t((kMaxKernelBatch + 1) * m));
    kern.matmul(p.packed.data(), p.x.data(), Y.data(), B, m, k, R, 0.5f, false, b0, b1);
    for (int64_t b = 0; b <= kMaxKernelBatch; ++b) {
      for (int64_t r = 0; r < m; ++r) {
        const bool inside = b < B && r >= 32 * b0 && r < 32 * b1;
        CHECK(inside ? same_bits(Y[b * m + r], rows[b][r]) : f2u(Y[b * m + r]) == kSentinel,
              "%s: matmul B=%lld row %lld col %lld", ctx, (long long)B, (long long)b, (long long)r);
      }
    }
    std::vector<float> A(size_t(B * m), 1.5f);
    kern.matmul(p.packed.data(), p.x.data(), A.data(), B, m, k, R, 0.5f, true, 0, blocks);
    for (int64_t b = 0; b < B; ++b) {
      for (int64_t r = 0; r < m; ++r) {
        CHECK(same_bits(A[b * m + r], 1.5f + rows[b][r]), "%s: matmul accumulate B=%lld", ctx,
              (long long)B);
      }
    }
    std::vector<float> E = sentinel(size_t(B * m));
    kern.matmul(p.packed.data(), p.x.data(), E.data(), B, m, k, R, 0.5f, false, b1, b1);
    for (float v : E) CHECK(f2u(v) == kSentinel, "%s: empty matmul range wrote", ctx);
  }
}

// The weights of a packed matrix as fp32, row-major, from the scalar tier's
// decompression (which the contract checks against every other tier).
std::vector<float> dense_weights(const Problem& p) {
  const std::vector<uint16_t> W = run_decompress(scalar_tier(), p, p.R);
  std::vector<float> out(W.size());
  for (size_t i = 0; i < W.size(); ++i) out[i] = half_to_float(W[i]);
  return out;
}

// The k-tiles of a block in the visiting order.
std::vector<int64_t> visiting_order(int64_t k) {
  const int64_t k_per_block = 2 * (k / 2048), warp_rem = ((k / 16) % 128) / 4;
  std::vector<int64_t> tiles;
  for (int64_t w = 0; w < 32; ++w) {
    for (int64_t ki = 0; ki < k_per_block + (w < warp_rem ? 2 : 0); ++ki) {
      const int64_t G = 64 * (ki / 2) + 2 * w + ki % 2;
      tiles.push_back(2 * G);
      tiles.push_back(2 * G + 1);
    }
  }
  return tiles;
}

// The vector tiers' order, replayed one fused multiply-add at a time: per
// row, four lane accumulators; lane t takes, per k-tile in visiting order,
// the columns 2t, 2t+1, 2t+8, 2t+9; the lanes are combined as
// (l0 + l1) + (l2 + l3) and wscale applied once.
std::vector<float> vector_order_replay(const std::vector<float>& W, const float* x, int64_t m,
                                       int64_t k, float wscale) {
  const std::vector<int64_t> order = visiting_order(k);
  std::vector<float> y(static_cast<size_t>(m));
  for (int64_t row = 0; row < m; ++row) {
    const float* w = W.data() + row * k;
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int64_t kt : order) {
      for (int t = 0; t < 4; ++t) {
        for (int c : {2 * t, 2 * t + 1, 2 * t + 8, 2 * t + 9}) {
          const int64_t col = 16 * kt + c;
          lane[t] = std::fma(w[col], x[col], lane[t]);
        }
      }
    }
    y[size_t(row)] = ((lane[0] + lane[1]) + (lane[2] + lane[3])) * wscale;
  }
  return y;
}

// fp32 rounding bound between two evaluations of one dot product (each
// within (k + 2) unit roundoffs of the sum of magnitudes, wscale included).
std::vector<double> dot_bounds(const std::vector<float>& W, const float* x, int64_t m, int64_t k,
                               float wscale) {
  std::vector<double> bound(static_cast<size_t>(m));
  for (int64_t row = 0; row < m; ++row) {
    double mag = 0.0;
    for (int64_t c = 0; c < k; ++c) mag += std::fabs(double(W[row * k + c]) * double(x[c]));
    bound[size_t(row)] = 2.0 * double(k + 2) * std::ldexp(1.0, -24) * mag * std::fabs(double(wscale)) +
                         1e-30;
  }
  return bound;
}

void test_kernel_contract() {
  const Kernels& scalar = scalar_tier();
  for (unsigned t = 0; t < tier_count(); ++t) {
    if (!tier_available(t)) {
      std::printf("SKIP tier %s: %s\n", tier_entry(t).name,
                  tier_entry(t).kernels() ? "this processor lacks it" : "not built into this library");
      continue;
    }
    const bool vector_tier = t != TIER_SCALAR;
    const KernelProbes& probes = *tier_entry(t).probes();
    for (int f = 0; f < probes.form_count; ++f) {
    const Kernels& kern = *probes.forms[f].kernels;
    char name[64];
    std::snprintf(name, sizeof name, "%s/%s", tier_entry(t).name, probes.forms[f].name);
    for (const auto& g : kEdgeGeometries) {
      for (int R = 1; R <= 4; ++R) {
        const Problem p = make_problem(g.m, g.k, R, uint64_t(g.m * 131 + g.k * 7 + R));
        const std::vector<float> W = dense_weights(p);
        const float ws = 0.375f;
        const DecodeVariant variants[] = {DECODE_ARITH, DECODE_LUT, DECODE_AUTO};
        for (DecodeVariant v : variants) {
          if (g_reduced && v == DECODE_AUTO) break;  // the arithmetic decode again
          g_decode_variant.store(v);
          check_contract(name, kern, scalar, p);
          // Every batch row of a vector tier replays the shared order bit for
          // bit; the scalar tier agrees within fp32 rounding.
          for (int64_t b = 0; b < kMaxKernelBatch; b += 3) {
            const float* xb = p.x.data() + b * p.k;
            const std::vector<float> y = run_matvec(kern, p, xb, R, ws);
            if (vector_tier) {
              const std::vector<float> want = vector_order_replay(W, xb, p.m, p.k, ws);
              CHECK(std::memcmp(y.data(), want.data(), 4 * y.size()) == 0,
                    "%s R=%d %s variant %u row %lld: matvec differs from the vector order",
                    name, R, g.name, unsigned(v), (long long)b);
            } else {
              const std::vector<float> vec = vector_order_replay(W, xb, p.m, p.k, ws);
              const std::vector<double> bound = dot_bounds(W, xb, p.m, p.k, ws);
              for (int64_t r = 0; r < p.m; ++r) {
                CHECK(std::fabs(double(y[r]) - double(vec[r])) <= bound[size_t(r)],
                      "scalar R=%d %s row %lld: %g vs %g beyond %g", R, g.name, (long long)r,
                      double(y[r]), double(vec[r]), bound[size_t(r)]);
              }
            }
          }
          if (!vector_tier) break;  // the scalar tier ignores the variant
        }
        g_decode_variant.store(DECODE_AUTO);
      }
    }
    std::printf("tier %s: contract checked\n", name);
    }
  }
}

// Every tier cuts the states of a group as the layout defines them, on
// random words and on words whose bits are all set or all clear.
void test_group_states() {
  Rng rng{12345};
  for (unsigned t = 0; t < tier_count(); ++t) {
    if (!tier_available(t)) continue;  // reported by the contract test
    for (int R = 1; R <= 4; ++R) {
      for (int trial = 0; trial < 20; ++trial) {
        std::vector<uint16_t> group(size_t(64 * R));
        for (auto& w : group) w = trial == 0 ? 0 : trial == 1 ? 0xFFFF : uint16_t(rng.next());
        uint32_t want[4][8][32], got[4][8][32];
        with_width(R, [&](auto r) { unpack_group_states<decltype(r)::value>(group.data(), want); });
        std::memset(got, 0xAB, sizeof got);
        tier_entry(t).probes()->group_states(group.data(), R, got);
        CHECK(std::memcmp(want, got, sizeof want) == 0, "%s R=%d trial %d: group states differ",
              tier_entry(t).name, R, trial);
      }
    }
  }
}

// Every tier's block transform gives fht_inplace's bits for every block size
// up to 2^14, infinities and signed zeros included, and writes nothing
// outside its block.
void test_block_transforms() {
  Rng rng{777};
  for (unsigned t = 0; t < tier_count(); ++t) {
    if (!tier_available(t)) continue;  // reported by the contract test
    for (int64_t n = 1; n <= (int64_t(1) << 14); n *= 2) {
      for (int trial = 0; trial < 3; ++trial) {
        const int64_t guard = 16;
        std::vector<float> want(size_t(n + 2 * guard));
        for (auto& v : want) v = rng.normal_ish();
        if (trial == 1) want[size_t(guard + int64_t(rng.next() % uint64_t(n)))] = INFINITY;
        if (trial == 2) want[size_t(guard + int64_t(rng.next() % uint64_t(n)))] = -0.0f;
        std::vector<float> got = want;
        fht_inplace(want.data() + guard, n);
        tier_entry(t).kernels()->fht(got.data() + guard, n);
        bool same = true;
        for (size_t i = 0; i < want.size(); ++i) same = same && same_bits(want[i], got[i]);
        CHECK(same, "%s n=%lld trial %d: block transform differs", tier_entry(t).name, (long long)n, trial);
      }
    }
  }
}

// Every trellis state through every tier's decoders. At R = 4 the weights
// (l, 0) and (l, 4) of a tile have disjoint 16-bit windows: the high and the
// low word of the lane's chunk. So in a packed tensor whose words count
// 0..65535, those weights enumerate every state once, at places fixed by the
// layout alone. The products see the same weights: with one-hot rows, row b
// of the result is column b of the matrix, exactly (the other products are
// zeros, and adding a zero to a nonzero sum changes nothing, in these
// rounding modes too). Every decoder fixes its own rounding, so the thread's
// rounding mode must not matter.
void test_every_state_decodes_as_the_table() {
  const int64_t m = 512, k = 512;  // 1024 tiles of 64 words
  std::vector<uint16_t> packed(65536);
  for (size_t n = 0; n < packed.size(); ++n) packed[n] = uint16_t(n);
  std::vector<uint16_t> W_scalar(size_t(m * k));
  scalar_tier().decompress(packed.data(), W_scalar.data(), m, k, 4, 0, m / 32);
  const struct {
    int mode;
    const char* name;
  } modes[] = {{FE_TONEAREST, "nearest"}, {FE_UPWARD, "upward"}, {FE_TOWARDZERO, "toward zero"}};
  for (const auto& mode : modes) {
    if (g_reduced && mode.mode == FE_TOWARDZERO) break;
    std::fesetround(mode.mode);
    for (unsigned t = 0; t < tier_count(); ++t) {
      if (!tier_available(t)) continue;  // reported by the contract test
      const KernelProbes& probes = *tier_entry(t).probes();
      for (int f = 0; f < probes.form_count; ++f) {
      for (DecodeVariant v : {DECODE_ARITH, DECODE_LUT}) {
        g_decode_variant.store(v);
        std::vector<uint16_t> W(size_t(m * k), 0xFFFF);
        probes.forms[f].kernels->decompress(packed.data(), W.data(), m, k, 4, 0, m / 32);
        int wrong = 0;
        for (uint32_t n = 0; n < 65536; ++n) {
          const uint32_t group = n / 256, word = n % 256, lane = word / 8, slot = (word % 8) / 2;
          const int64_t row = 32 * (group / (k / 32)) + 16 * (slot % 2) + lane / 4;
          const int64_t col = 32 * (group % (k / 32)) + 16 * (slot / 2) + 2 * (lane % 4) +
                              (n % 2 == 0 ? 8 : 0);  // the low word is weight (l, 4)
          wrong += W[size_t(row * k + col)] != g_lut16[n];
        }
        CHECK(wrong == 0, "%s/%s variant %u, rounding %s: %d states decode differently from the table",
              tier_entry(t).name, probes.forms[f].name, unsigned(v), mode.name, wrong);
        CHECK(W == W_scalar, "%s/%s variant %u, rounding %s: decompress differs from scalar",
              tier_entry(t).name, probes.forms[f].name, unsigned(v), mode.name);
        int wrong_products = 0;
        std::vector<float> x(size_t(kMaxKernelBatch * k)), y(size_t(kMaxKernelBatch * m));
        // The reduced cases take the products in one rounding mode.
        const int64_t columns = g_reduced && mode.mode != FE_TONEAREST ? 0 : k;
        for (int64_t c0 = 0; c0 < columns; c0 += kMaxKernelBatch) {
          std::fill(x.begin(), x.end(), 0.0f);
          for (int64_t b = 0; b < kMaxKernelBatch; ++b) x[size_t(b * k + c0 + b)] = 1.0f;
          probes.forms[f].kernels->matmul(packed.data(), x.data(), y.data(), kMaxKernelBatch, m, k, 4,
                                          1.0f, false, 0, m / 32);
          for (int64_t b = 0; b < kMaxKernelBatch; ++b) {
            for (int64_t r = 0; r < m; ++r) {
              wrong_products += f2u(y[size_t(b * m + r)]) != f2u(half_to_float(W_scalar[size_t(r * k + c0 + b)]));
            }
          }
        }
        CHECK(wrong_products == 0, "%s/%s variant %u, rounding %s: %d weights differ in the products",
              tier_entry(t).name, probes.forms[f].name, unsigned(v), mode.name, wrong_products);
        if (t == TIER_SCALAR) break;  // the scalar tier ignores the variant
      }
      }
    }
  }
  std::fesetround(FE_TONEAREST);
  g_decode_variant.store(DECODE_AUTO);
}


// ------------------------------------------------------- trellis search ----

// The search's integer cost of a decoded value x (fp32) for a target t,
// from its definition, in double: x and t in units of 2^-12 (rounded to the
// nearest, halves up; t clamped to +-16384), the squared difference in
// units of 2^-9, rounded to the nearest (halves up), capped at
// 65534 / (L + 2) with L = ceil((16 - R) / R).
int64_t reference_cost(float x, float t, int R) {
  const double X = std::floor(double(x) * 4096.0 + 0.5);
  const double T = std::floor(std::min(16384.0, std::max(-16384.0, double(t) * 4096.0)) + 0.5);
  const int L = (16 - R + R - 1) / R;
  return std::min(int64_t(std::floor((X - T) * (X - T) / 32768.0 + 0.5)), int64_t(65534 / (L + 2)));
}

// A Viterbi pass written from the definition: the full 65536 path costs of
// every step as exact integers (no renormalisation), each window's
// predecessors (s >> R) | v << (16-R) scanned v = 0, 1, ... keeping the
// first cheapest; at the end the cheapest allowed window, scanning suffixes,
// then top bits, in increasing order. It also holds the bound that lets the
// passes keep 16-bit costs: every candidate path cost, less what the passes
// have subtracted from it by then, stays below 65535.
std::vector<uint16_t> reference_pass(const std::vector<float>& target, int R, int32_t first,
                                     int32_t last) {
  const size_t n = target.size();
  const uint32_t suffix_mask = (1u << (16 - R)) - 1;
  const int64_t inf = INT64_MAX;
  std::vector<std::vector<int64_t>> cost(n, std::vector<int64_t>(65536));
  // The cheapest predecessor of window s: its predecessors depend on s >> R
  // alone, so their minimum is taken once per value of s >> R.
  std::vector<int64_t> cheapest(size_t(suffix_mask) + 1);
  // The passes subtract, from the costs of step i, the least cost of step
  // i - 1 once every suffix is reachable (i >= L): a candidate of step i is
  // its path cost less the least of step i - 2 from step L + 1 on.
  const size_t L = size_t(16 - R + R - 1) / R;
  std::vector<int64_t> least(n, inf);
  int64_t widest = 0;  // the largest candidate as the passes hold it
  for (size_t i = 0; i < n; ++i) {
    for (uint32_t q = 0; q <= suffix_mask; ++q) {
      if (i == 0) {
        cheapest[q] = first < 0 || int32_t(q) == first ? 0 : inf;
      } else {
        cheapest[q] = inf;
        for (uint32_t v = 0; v < (1u << R); ++v) {
          cheapest[q] = std::min(cheapest[q], cost[i - 1][q | v << (16 - R)]);
        }
      }
    }
    const int64_t subtracted = i >= L + 1 ? least[i - 2] : 0;
    for (uint32_t s = 0; s < 65536; ++s) {
      const int64_t before = cheapest[s >> R];
      cost[i][s] = before == inf ? inf : before + reference_cost(g_lut32[s], target[i], R);
      if (before != inf) widest = std::max(widest, cost[i][s] - subtracted);
      least[i] = std::min(least[i], cost[i][s]);
    }
  }
  CHECK(widest < 65535, "R=%d: a candidate path cost %lld reaches 65535", R, (long long)widest);
  uint32_t s = 0;
  bool seen = false;
  for (uint32_t q = 0; q <= suffix_mask; ++q) {
    if (last >= 0 && int32_t(q) != last) continue;
    for (uint32_t u = 0; u < (1u << R); ++u) {
      const uint32_t w = q | u << (16 - R);
      if (!seen || cost[n - 1][w] < cost[n - 1][s]) s = w;
      seen = true;
    }
  }
  std::vector<uint16_t> states(n);
  for (size_t i = n; i-- > 0;) {
    states[i] = uint16_t(s);
    if (i == 0) break;
    uint32_t pick = (s >> R);
    for (uint32_t v = 1; v < (1u << R); ++v) {
      const uint32_t p = (s >> R) | v << (16 - R);
      if (cost[i - 1][p] < cost[i - 1][pick]) pick = p;
    }
    s = pick;
  }
  return states;
}

// Whether consecutive states (and, circularly, the last and the first) are
// windows of one stream: each the one before shifted left by R bits.
bool chained(const uint16_t* s, int n, int R, bool circular) {
  for (int i = 0; i + 1 < n + (circular ? 1 : 0); ++i) {
    if (uint16_t(s[i] << R) >> R != s[(i + 1) % n] >> R) return false;
  }
  return true;
}

std::vector<float> gaussian_targets(Rng& rng, size_t n, float scale) {
  std::vector<float> t(n);
  for (auto& v : t) {
    float sum = 0.0f;  // sum of 12 uniforms: near-Gaussian, unit variance
    for (int j = 0; j < 12; ++j) sum += float(rng.next() % 65536) / 65536.0f;
    v = (sum - 6.0f) * scale;
  }
  return t;
}

void test_search_pass() {
  init_lut();
  CHECK(trellis_search_for_tier(tier_count()) == nullptr, "a tier beyond the table has a search");
  Rng rng{777};
  for (int R = 1; R <= 4; ++R) {
    SearchScratch scratch(R);
    const int32_t suffixes = int32_t(suffix_count(R));
    struct Case {
      const char* name;
      std::vector<float> target;
      int32_t first, last;
    };
    // Targets far beyond the code tie many paths: they clamp alike. Targets
    // that are table values give paths of cost 0. Targets at the code's
    // edges, of random signs, cost most windows the cap: the widest spread
    // of path costs. Targets halfway between units of 2^-12 (some beyond the clamp) test the rounding.
    std::vector<float> exact(29), far(30), edges(70), halves(40);
    for (auto& v : exact) v = g_lut32[rng.next() % 65536];
    for (auto& v : far) v = rng.next() % 2 ? 0x1p24f : -0x1p24f;
    for (auto& v : edges) v = rng.next() % 2 ? 3.99f : -3.99f;
    for (auto& v : halves) v = (float(int(rng.next() % 40000) - 20000) + 0.5f) * 0x1p-12f;
    const Case cases[] = {
        {"gaussian, free ends", gaussian_targets(rng, 64, 1.25f), -1, -1},
        {"gaussian, both ends fixed", gaussian_targets(rng, 41, 1.25f), int32_t(rng.next() % suffixes),
         int32_t(rng.next() % suffixes)},
        {"gaussian, first fixed", gaussian_targets(rng, 20, 3.0f), int32_t(rng.next() % suffixes), -1},
        {"zeros, last fixed", std::vector<float>(33, 0.0f), -1, int32_t(rng.next() % suffixes)},
        {"table values", exact, -1, -1},
        {"far targets, free ends", far, -1, -1},
        {"far targets, both ends fixed", far, int32_t(rng.next() % suffixes), int32_t(rng.next() % suffixes)},
        {"edges, free ends", edges, -1, -1},
        {"edges, both ends fixed", edges, int32_t(rng.next() % suffixes), int32_t(rng.next() % suffixes)},
        {"halfway targets", halves, -1, int32_t(rng.next() % suffixes)},
    };
    for (const Case& c : cases) {
      // The reduced cases: free and fixed ends, exact and halfway targets,
      // the widest spread of costs.
      const int i = int(&c - cases);
      if (g_reduced && i != 1 && i != 4 && i != 8 && i != 9) continue;
      const std::vector<uint16_t> want = reference_pass(c.target, R, c.first, c.last);
      const int n = int(c.target.size());
      CHECK(chained(want.data(), n, R, false), "R=%d %s: the reference path is no stream", R, c.name);
      for (unsigned t = 0; t < tier_count(); ++t) {
        const TrellisSearch* search = trellis_search_for_tier(t);
        CHECK((search != nullptr) == tier_available(t), "tier %s: search presence", tier_entry(t).name);
        if (search == nullptr) continue;
        std::vector<int16_t> fixed(c.target.size());
        for (size_t i = 0; i < fixed.size(); ++i) fixed[i] = target_fixed12(c.target[i]);
        std::vector<uint16_t> got(size_t(n), 0xBEEF);
        search->pass(fixed.data(), n, c.first, c.last, scratch, got.data());
        CHECK(got == want, "%s R=%d %s: the pass differs from the reference", tier_entry(t).name, R, c.name);
      }
      if (c.first >= 0) CHECK(int32_t(want[0] >> R) == c.first, "R=%d %s: first", R, c.name);
      if (c.last >= 0) CHECK(int32_t(want[size_t(n) - 1] & uint32_t(suffixes - 1)) == c.last, "R=%d %s: last", R, c.name);
    }
  }
}

// Row and column in its tile of stream weight i = 8*l + j, from the layout's
// table of lanes.
void tile_place(int i, int* row, int* col) {
  const int l = i / 8, j = i % 8;
  *row = l / 4 + (j == 2 || j == 3 || j == 6 || j == 7 ? 8 : 0);
  *col = 2 * (l % 4) + j % 2 + (j >= 4 ? 8 : 0);
}

void test_search_tiles() {
  init_lut();
  Rng rng{4242};
  const int64_t m = 32, k = 64;  // eight tiles, one tile group row
  const std::vector<float> target = gaussian_targets(rng, size_t(m * k), 1.25f);
  for (int R = 1; R <= 4; ++R) {
    SearchScratch scratch(R);
    // The fastest tier's search is checked below; every other tier must
    // give its states.
    std::vector<int32_t> checked;
    for (int t = int(tier_count()) - 1; t >= 0; --t) {
      const TrellisSearch* search = trellis_search_for_tier(unsigned(t));
      if (search == nullptr) continue;
      std::vector<int32_t> states(size_t(m * k), -1);
      // Two calls over parts of the range give the states of one call. The
      // reduced cases hold the other tiers to the first three tiles.
      const bool first_only = g_reduced && !checked.empty();
      search_tiles(search->tile, target.data(), states.data(), k, 0, 3, scratch);
      if (!first_only) search_tiles(search->tile, target.data(), states.data(), k, 3, (m / 16) * (k / 16), scratch);
      if (!checked.empty()) {
        bool same = true;
        for (int64_t r = 0; r < 16; ++r) {  // tiles 0..2 are columns 0..47 of the first 16 rows
          for (int64_t c = 0; c < (first_only ? 48 : k); ++c) same &= states[r * k + c] == checked[r * k + c];
        }
        CHECK(same && (first_only || states == checked), "%s R=%d: the tiers' searches differ", tier_entry(t).name, R);
        continue;
      }
      checked = states;

      // Each tile holds the search of its own targets, a circular stream.
      double squared = 0.0;
      for (int64_t tile = 0; tile < (m / 16) * (k / 16); ++tile) {
        const int64_t row0 = 16 * (tile / (k / 16)), col0 = 16 * (tile % (k / 16));
        float tile_target[kTileWeights];
        uint16_t tile_states[kTileWeights], found[kTileWeights];
        for (int i = 0; i < kTileWeights; ++i) {
          int r, c;
          tile_place(i, &r, &c);
          tile_target[i] = target[size_t((row0 + r) * k + col0 + c)];
          tile_states[i] = uint16_t(states[size_t((row0 + r) * k + col0 + c)]);
          const double d = double(g_lut32[tile_states[i]]) - double(tile_target[i]);
          squared += d * d;
        }
        search_tile(search->tile, tile_target, scratch, found);
        CHECK(std::memcmp(found, tile_states, sizeof found) == 0, "%s R=%d tile %lld: not its search",
              tier_entry(t).name, R, (long long)tile);
        CHECK(chained(found, kTileWeights, R, true), "%s R=%d tile %lld: the stream does not close",
              tier_entry(t).name, R, (long long)tile);
      }
      // The packer takes the states as they are: every tile one circular stream.
      std::vector<uint16_t> packed(size_t((m / 16) * (k / 16) * 16 * R));
      int32_t stream_state = 0;
      CHECK(pack_trellis_states(states.data(), packed.data(), k, R, 0, m / 32, &stream_state) < 0,
            "%s R=%d: the packer refuses the states", tier_entry(t).name, R);
      // A sound search of unit-variance targets scaled to the code (1.25)
      // errs by roughly 0.27, 0.069, 0.018 and 0.005 of their variance at
      // R = 1..4; twice that is far from what a broken search gives (1 and more).
      const double limit[] = {0.0, 0.55, 0.14, 0.04, 0.011};
      const double relative = squared / double(m * k) / (1.25 * 1.25);
      CHECK(relative < limit[R], "%s R=%d: relative squared error %g", tier_entry(t).name, R, relative);
    }
  }
}

// The tile search against its definition: pass 1 over the tile rotated by
// half its length (free ends), and pass 2 over the tile in order with both
// ends at the seam where pass 1's path crosses from weight 255 to weight 0,
// each a pass held against reference_pass above. The tile search runs pass 2
// only when its prolonged pass 1 does not close; the Gaussian tiles take both
// ways at every R, the others are the ties of test_search_pass.
void test_search_tile_passes() {
  init_lut();
  Rng rng{9001};
  constexpr int kHalf = kTileWeights / 2;
  for (int R = 1; R <= 4; ++R) {
    SearchScratch scratch(R);
    std::vector<std::vector<float>> tiles;
    std::vector<float> zeros(kTileWeights, 0.0f), far(kTileWeights), exact(kTileWeights), edges(kTileWeights);
    for (auto& v : far) v = rng.next() % 2 ? 0x1p24f : -0x1p24f;
    for (auto& v : exact) v = g_lut32[rng.next() % 65536];
    for (auto& v : edges) v = rng.next() % 2 ? 3.99f : -3.99f;
    for (const auto* special : {&zeros, &far, &exact, &edges}) tiles.push_back(*special);
    const size_t specials = tiles.size();
    for (int i = 0; i < 40; ++i) tiles.push_back(gaussian_targets(rng, kTileWeights, 1.25f));
    // Whether tile i is pass 1 and pass 2's, and whether it ran pass 2.
    const auto check = [&](const TrellisSearch& search, const char* name, size_t i) {
      int16_t fixed[kTileWeights], rotated[kTileWeights];
      for (int w = 0; w < kTileWeights; ++w) fixed[w] = target_fixed12(tiles[i][size_t(w)]);
      for (int w = 0; w < kTileWeights; ++w) rotated[w] = fixed[(w + kHalf) % kTileWeights];
      uint16_t want[kTileWeights], got[kTileWeights];
      search.pass(rotated, kTileWeights, -1, -1, scratch, want);
      const int32_t seam = want[kHalf] >> R;
      search.pass(fixed, kTileWeights, seam, seam, scratch, want);
      const bool second_pass = search.tile(fixed, scratch, got);
      CHECK(std::memcmp(got, want, sizeof got) == 0, "%s R=%d tile %zu: not the two passes' states", name, R, i);
      return second_pass;
    };
    // The fastest tier sees every tile (the reduced cases: the special ones
    // and the Gaussian ones until both ways are taken); the others (the
    // scalar tier's plain C++ lanes are slow) a tile of each way, the
    // special ones and, in the full cases, every fourth.
    std::vector<size_t> witnesses;
    for (int t = int(tier_count()) - 1; t >= 0; --t) {
      const TrellisSearch* search = trellis_search_for_tier(unsigned(t));
      if (search == nullptr) continue;
      const char* name = tier_entry(t).name;
      if (!witnesses.empty()) {
        for (size_t i : witnesses) check(*search, name, i);
        for (size_t i = specials; i < tiles.size() && !g_reduced; i += 4) check(*search, name, i);
        continue;
      }
      size_t with = 0, without = 0;
      for (size_t i = 0; i < tiles.size(); ++i) {
        if (g_reduced && i >= specials && with != 0 && without != 0) break;
        size_t& way = check(*search, name, i) ? with : without;
        if (way == 0 && i >= specials) way = i;
      }
      CHECK(with != 0 && without != 0, "%s R=%d: the Gaussian tiles do not take both ways", name, R);
      witnesses = {with, without};
      for (size_t i = 0; i < specials; ++i) witnesses.push_back(i);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    void (*run)();
  } tests[] = {
      {"half_to_float", test_half_to_float},
      {"float_to_half_rn", test_float_to_half_rn},
      {"tables", test_tables},
      {"tier_conditions", test_tier_conditions},
      {"batch_limit", test_batch_limit},
      {"dense_type_names", test_dense_type_names},
      {"group_states", test_group_states},
      {"block_transforms", test_block_transforms},
      {"kernel_contract", test_kernel_contract},
      {"every_state_decodes_as_the_table", test_every_state_decodes_as_the_table},
      {"search_pass", test_search_pass},
      {"search_tiles", test_search_tiles},
      {"search_tile_passes", test_search_tile_passes},
  };
  for (int a = 1; a < argc; ++a) {
    if (std::strcmp(argv[a], "--reduced") == 0) {
      g_reduced = true;
    } else {
      std::fprintf(stderr, "usage: %s [--reduced]\n", argv[0]);
      return 2;
    }
  }
  for (const auto& test : tests) {
    const auto start = std::chrono::steady_clock::now();
    test.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %.1f s\n", test.name, seconds);
    std::fflush(stdout);
  }
  std::printf("%d checks, %d failures%s\n", g_checks, g_failures, g_reduced ? " (reduced cases)" : "");
  return g_failures == 0 ? 0 : 1;
}
