// The scalar tier: table lookups and plain fp32 arithmetic, one rounding per
// operation in a fixed order. Its products are the reference results the
// vector tiers are held to (within fp32 rounding), and it runs everywhere:
// plain C++ only, for any processor.
#include <cstring>
#include <vector>

#include "kernels/zor_trellis_cpu.h"
#include "kernels/zor_trellis_layout.h"
#include "kernels/zor_trellis_search_pass.h"

namespace zor_cpu {
namespace {

// Calls step(s, k_tile, submi, l) for every lane of every tile of the group
// at buf (left tile column k_tile0); s holds the lane's eight trellis states.
template <int R, typename Step>
void walk_group(const uint16_t* buf, int64_t k_tile0, Step&& step) {
  uint32_t chunks[4][32];
  for (int l = 0; l < 32; ++l) {
    uint32_t c4[4];
    lane_chunks<R>(buf, l, c4);
    for (int c = 0; c < 4; ++c) chunks[c][l] = c4[c];
  }
  for (int subki = 0; subki < 2; ++subki) {
    for (int submi = 0; submi < 2; ++submi) {
      const uint32_t* ch = chunks[kSlotMap[submi][subki]];
      for (int l = 0; l < 32; ++l) {
        uint16_t s[8];
        lane_states<R>(ch[l], lane_cont<R>(ch, l), s);
        step(s, k_tile0 + subki, submi, l);
      }
    }
  }
}

// The same for every group of block p, in the visiting order.
template <int R, typename Step>
void walk_block(const uint16_t* packed, const Geom& g, int64_t p, Step&& step) {
  for_each_group_in_block<R>(packed, g, p, [&](const uint16_t* buf, int64_t k_tile0) {
    walk_group<R>(buf, k_tile0, step);
  });
}

// Stores a lane's eight weights (looked up in table) at their places in a
// row-major matrix (ld per row) whose element (0, 0) is the first row and
// column of the lane's tile.
template <typename T>
void store_lane(const uint16_t* s, const T* table, T* tile, int64_t ld, int l) {
  for (int j = 0; j < 8; ++j) tile[lane_weight_row(l, j) * ld + lane_weight_col(l, j)] = table[s[j]];
}

template <int R>
void decompress_impl(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int64_t blk_begin,
                     int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    walk_block<R>(packed, g, p, [&](const uint16_t* s, int64_t k_tile, int submi, int l) {
      store_lane(s, g_lut16, W + 16 * (2 * p + submi) * k + 16 * k_tile, k, l);
    });
  }
}

// bf16 of a decoded weight, to nearest even (weights are finite).
inline uint16_t bf16_of(float w) {
  uint32_t u;
  std::memcpy(&u, &w, sizeof u);
  return uint16_t((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// g_lut32 rounded to bf16, built once.
const uint16_t* bf16_table() {
  static const std::vector<uint16_t> table = [] {
    std::vector<uint16_t> t(65536);
    for (size_t s = 0; s < t.size(); ++s) t[s] = bf16_of(g_lut32[s]);
    return t;
  }();
  return table.data();
}

template <int R, typename T>
void decode_panel_impl(const uint16_t* packed, T* panel, int64_t ld, int64_t k, int64_t blk_begin,
                       int64_t blk_end, int64_t col_begin, int64_t col_end, const T* table) {
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    for (int64_t G = col_begin / 32; G < col_end / 32; ++G) {
      walk_group<R>(group_words(packed, k, R, p, G), 2 * G, [&](const uint16_t* s, int64_t k_tile, int submi, int l) {
        T* tile = panel + (32 * (p - blk_begin) + 16 * submi) * ld + 16 * k_tile - col_begin;
        store_lane(s, table, tile, ld, l);
      });
    }
  }
}

// One lane's contribution to its two rows: each four-product partial sum is
// formed completely, then added to the row accumulator.
inline void accumulate_lane(const uint16_t* s, const float* xc, int l, float* arow) {
  for (int half = 0; half < 2; ++half) {
    const int* j = kLaneStates.j[half];
    float p[4];
    for (int q = 0; q < 4; ++q) p[q] = g_lut32[s[j[q]]] * xc[lane_weight_col(l, j[q])];
    float& row = arow[lane_weight_row(l, j[0])];
    row = row + (((p[0] + p[1]) + p[2]) + p[3]);
  }
}

inline void write_rows(const float* acc, float* y, float wscale, bool accum) {
  for (int r = 0; r < 32; ++r) {
    const float v = acc[r] * wscale;
    y[r] = accum ? y[r] + v : v;
  }
}

template <int R>
void matvec_impl(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k,
                 float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    float acc[32] = {};
    walk_block<R>(packed, g, p, [&](const uint16_t* s, int64_t k_tile, int submi, int l) {
      accumulate_lane(s, x + 16 * k_tile, l, acc + 16 * submi);
    });
    write_rows(acc, y + 32 * p, wscale, accum);
  }
}

template <int R>
void matmul_impl(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                 int64_t k, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  const Geom g = Geom::make(m, k, R);
  for (int64_t p = blk_begin; p < blk_end; ++p) {
    float acc[kMaxKernelBatch][32];
    for (int64_t b = 0; b < B; ++b) {
      for (int r = 0; r < 32; ++r) acc[b][r] = 0.0f;
    }
    walk_block<R>(packed, g, p, [&](const uint16_t* s, int64_t k_tile, int submi, int l) {
      for (int64_t b = 0; b < B; ++b) {
        accumulate_lane(s, x + b * k + 16 * k_tile, l, acc[b] + 16 * submi);
      }
    });
    for (int64_t b = 0; b < B; ++b) write_rows(acc[b], y + b * m + 32 * p, wscale, accum);
  }
}

void decompress_scalar(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R,
                       int64_t blk_begin, int64_t blk_end) {
  with_width(R, [&](auto r) {
    decompress_impl<decltype(r)::value>(packed, W, m, k, blk_begin, blk_end);
  });
}

void decode_panel_scalar(const uint16_t* packed, void* panel, PanelType type, int64_t ld,
                         int64_t m, int64_t k, int R, int64_t blk_begin, int64_t blk_end,
                         int64_t col_begin, int64_t col_end) {
  (void)m;
  with_width(R, [&](auto r) {
    constexpr int kR = decltype(r)::value;
    if (type == PANEL_BF16) {
      decode_panel_impl<kR>(packed, static_cast<uint16_t*>(panel), ld, k, blk_begin, blk_end,
                            col_begin, col_end, bf16_table());
    } else {
      decode_panel_impl<kR>(packed, static_cast<float*>(panel), ld, k, blk_begin, blk_end,
                            col_begin, col_end, g_lut32);
    }
  });
}

void matvec_scalar(const uint16_t* packed, const float* x, float* y, int64_t m, int64_t k,
                   int R, float wscale, bool accum, int64_t blk_begin, int64_t blk_end) {
  with_width(R, [&](auto r) {
    matvec_impl<decltype(r)::value>(packed, x, y, m, k, wscale, accum, blk_begin, blk_end);
  });
}

void matmul_scalar(const uint16_t* packed, const float* x, float* y, int64_t B, int64_t m,
                   int64_t k, int R, float wscale, bool accum, int64_t blk_begin,
                   int64_t blk_end) {
  with_width(R, [&](auto r) {
    matmul_impl<decltype(r)::value>(packed, x, y, B, m, k, wscale, accum, blk_begin, blk_end);
  });
}

void group_states_scalar(const uint16_t* group, int R, uint32_t states[4][8][32]) {
  with_width(R, [&](auto r) { unpack_group_states<decltype(r)::value>(group, states); });
}

// The table lookup and one multiply and add per weight, states advanced in
// registers by four independent counters.
float decode_peak_scalar(int64_t n) {
  uint32_t s[4] = {1, 7919, 104729, 1299709};
  float acc[4] = {};
  for (int64_t done = 0; done < n; done += 4) {
    for (int i = 0; i < 4; ++i) {
      s[i] = (s[i] + 0x3C6Du) & 0xFFFFu;
      acc[i] = acc[i] + g_lut32[s[i]] * 0.75f;
    }
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// ------------------------------------------------------- trellis search ----

// The search pass's lanes: eight 16-bit integers in plain C++, each
// operation a loop over the lanes. The same integer operations as every
// tier's lanes, so the same states; two to eight times slower than the
// SSE2 lanes it replaced (one x86 core), which a processor with a vector
// tier never runs unless asked to.
struct SearchLanesPortable {
  static constexpr int W = 8;
  static constexpr bool kMaskDecisions = false;
  struct alignas(16) Vec {
    uint16_t v[W];
  };
  static Vec load(const void* p) {
    Vec r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
  }
  static void store(void* p, Vec v) { std::memcpy(p, v.v, sizeof v.v); }
  static Vec splat(uint16_t x) {
    Vec r;
    for (int l = 0; l < W; ++l) r.v[l] = x;
    return r;
  }
  static Vec add(Vec a, Vec b) {
    for (int l = 0; l < W; ++l) a.v[l] = uint16_t(a.v[l] + b.v[l]);
    return a;
  }
  static Vec sub(Vec a, Vec b) {
    for (int l = 0; l < W; ++l) a.v[l] = uint16_t(a.v[l] - b.v[l]);
    return a;
  }
  // The lanes as int16: the square is at most 2^30, exact in int32.
  static Vec square_rounded(Vec d) {
    for (int l = 0; l < W; ++l) {
      const int32_t s = int16_t(d.v[l]);
      d.v[l] = uint16_t((s * s + (1 << 14)) >> 15);
    }
    return d;
  }
  static Vec shift_left(Vec a, int n) {
    for (int l = 0; l < W; ++l) a.v[l] = uint16_t(a.v[l] << n);
    return a;
  }
  static Vec bit_or(Vec a, Vec b) {
    for (int l = 0; l < W; ++l) a.v[l] = a.v[l] | b.v[l];
    return a;
  }
  static Vec add_saturated(Vec a, Vec b) {
    for (int l = 0; l < W; ++l) {
      const uint32_t sum = uint32_t(a.v[l]) + b.v[l];
      a.v[l] = uint16_t(sum > 65535u ? 65535u : sum);
    }
    return a;
  }
  static Vec min(Vec a, Vec b) {
    for (int l = 0; l < W; ++l) a.v[l] = b.v[l] < a.v[l] ? b.v[l] : a.v[l];
    return a;
  }
  // Without branches, which would follow the costs' random order: the
  // minimum, then a mask of the lanes it left as they were, the form the
  // compiler turns into vector instructions best (it has no unsigned
  // 16-bit comparison in baseline x86-64's SSE2, only the equality).
  static void keep_lower(Vec& low, Vec& arg, Vec c, Vec u) {
    const Vec lower = min(low, c);
    for (int l = 0; l < W; ++l) {
      const uint16_t keep = uint16_t(-uint16_t(lower.v[l] == low.v[l]));  // low <= c keeps arg
      arg.v[l] = uint16_t((arg.v[l] & keep) | (u.v[l] & ~keep));
    }
    low = lower;
  }
  template <int R>
  static Vec spread(const uint16_t* p) {
    Vec r;
    for (int l = 0; l < W; ++l) r.v[l] = p[l >> R];
    return r;
  }
  static uint16_t lowest(Vec v) {
    uint16_t low = v.v[0];
    for (int l = 1; l < W; ++l) low = v.v[l] < low ? v.v[l] : low;
    return low;
  }
};

constexpr Kernels kScalar = {decompress_scalar, matvec_scalar, matmul_scalar, decode_panel_scalar,
                             fht_inplace};
constexpr DecodeForm kScalarForms[] = {{"table", &kScalar, decode_peak_scalar}};
constexpr KernelProbes kScalarProbes = {group_states_scalar, kScalarForms, 1};

}  // namespace

bool scalar_cpu_supported() { return true; }
const Kernels* scalar_kernels() { return &kScalar; }
const KernelProbes* scalar_probes() { return &kScalarProbes; }
const TrellisSearch* scalar_trellis_search() { return &kTrellisSearch<SearchLanesPortable>; }

}  // namespace zor_cpu
