// Decode tables, the table of tiers, tier selection and the batch limit.
// Built for the architecture's baseline: this unit runs before any processor
// check.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "kernels/zor_trellis_cpu.h"

namespace zor_cpu {

// What the scalar unit exports for its row.
bool scalar_cpu_supported();
const Kernels* scalar_kernels();
const KernelProbes* scalar_probes();
const TrellisSearch* scalar_trellis_search();

namespace {

// The first row of the tier table on every processor; the architecture's
// rows follow it, lowest first, so the automatic choice is the last row the
// processor runs.
constexpr TierEntry kScalarRow = {"scalar", scalar_cpu_supported, scalar_kernels, scalar_probes,
                                  scalar_trellis_search};

// "scalar|avx2|...": the names an unknown name is answered with.
std::string tier_name_list() {
  std::string list;
  for (unsigned t = 0; t < tier_count(); ++t) list += std::string(tier_entry(t).name) + "|";
  return list + "auto";
}

}  // namespace

alignas(64) uint16_t g_lut16[65536];
alignas(64) float g_lut32[65536];
alignas(64) int16_t g_lut_fixed12[fixed12_index(65536)];

std::atomic<DecodeVariant> g_decode_variant{DECODE_AUTO};

unsigned tier_count() { return 1 + arch_tier_rows().count; }

const TierEntry& tier_entry(unsigned t) {
  return t == TIER_SCALAR ? kScalarRow : arch_tier_rows().rows[t - 1];
}

namespace {

std::atomic<int> g_active{-1};  // -1: not resolved yet

// The decode tables every kernel reads, built before any tier is used.
void ensure_tables() { init_lut(); }

// Length of the well-formed UTF-8 character that starts at s (n bytes
// left), or 0 if none does: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
size_t utf8_length(const unsigned char* s, size_t n) {
  const unsigned c = s[0];
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || s[1] < lo || s[1] > hi) return 0;
  for (size_t j = 2; j < len; ++j) {
    if (s[j] < 0x80 || s[j] > 0xBF) return 0;
  }
  return len;
}

}  // namespace

std::string printable_name(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  std::string shown;
  for (size_t i = 0; i < name.size();) {
    const size_t len = utf8_length(s + i, name.size() - i);
    if (len == 0 || (len == 1 && (s[i] < 0x20 || s[i] == 0x7F))) {
      shown += "\\x";
      shown += kHex[s[i] >> 4];
      shown += kHex[s[i] & 0xF];
      ++i;
    } else {
      shown.append(name, i, len);
      i += len;
    }
  }
  return shown;
}

void init_lut() {
  static std::once_flag once;
  std::call_once(once, [] {
    uint32_t lcg = kLcgAdd;  // advanced by kLcgMul per state, modulo 2^32
    for (uint32_t s = 0; s < 65536; ++s, lcg += kLcgMul) {
      const uint32_t r = (lcg & kDecodeMask) ^ kDecodeXor;
      // Both halves are normal with magnitudes in [0.125, 2): the fp32 sum is
      // exact and the narrowing below is the code's only rounding.
      const float sum = half_to_float(uint16_t(r >> 16)) + half_to_float(uint16_t(r & 0xFFFFu));
      g_lut16[s] = float_to_half_rn(sum);
      g_lut32[s] = half_to_float(g_lut16[s]);
      g_lut_fixed12[fixed12_index(s)] = int16_t(std::floor(g_lut32[s] * 4096.0f + 0.5f));  // exact in fp32
    }
  });
}

bool tier_cpu_supported(unsigned t) { return t < tier_count() && tier_entry(t).cpu_supported(); }

bool tier_available(unsigned t) {
  ensure_tables();
  return t < tier_count() && tier_entry(t).kernels() != nullptr && tier_cpu_supported(t);
}

Tier resolve_auto() {
  for (unsigned t = tier_count(); t-- > 0;) {
    if (tier_available(t)) return t;
  }
  return TIER_SCALAR;
}

void set_tier_by_name(const char* name) {
  ensure_tables();
  if (std::strcmp(name, "auto") == 0) {
    g_active.exchange(int(resolve_auto()));
    return;
  }
  int t = -1;
  for (unsigned i = 0; i < tier_count(); ++i) {
    if (std::strcmp(name, tier_entry(i).name) == 0) t = int(i);
  }
  if (t < 0) {
    throw std::runtime_error("unknown zor CPU isa tier: " + printable_name(name) + " (want " +
                             tier_name_list() + ")");
  }
  if (!tier_available(unsigned(t))) {
    throw std::runtime_error(std::string("zor CPU isa tier unavailable: ") + name);
  }
  g_active.exchange(t);
}

Tier active_tier() {
  ensure_tables();
  if (g_active.load() < 0) {
    // Read on every call until a tier is set, so a bad value keeps failing
    // rather than silently falling back.
    const char* env = std::getenv("ZOR_CPU_ISA");
    if (env != nullptr && env[0] != '\0') {
      set_tier_by_name(env);
    } else {
      g_active.exchange(int(resolve_auto()));
    }
  }
  return Tier(g_active.load());
}

const Kernels& active() { return *tier_entry(active_tier()).kernels(); }

const char* active_name() { return tier_entry(active_tier()).name; }

int64_t parse_batch_max(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  return v > 0 ? int64_t(v) : 1;
}

int64_t batch_max() {
  static const int64_t limit = [] {
    const char* env = std::getenv("ZOR_TRELLIS_CPU_BATCH_MAX");
    return env == nullptr ? int64_t(8) : parse_batch_max(env);
  }();
  return limit;
}

bool parse_dense_type(const char* text, DenseType* out) {
  if (text[0] == '\0' || std::strcmp(text, "fp32") == 0) {
    *out = DENSE_FP32;
  } else if (std::strcmp(text, "bf16") == 0) {
    *out = DENSE_BF16;
  } else {
    return false;
  }
  return true;
}

DenseType dense_type() {
  // The text is read once; a bad value keeps failing rather than silently
  // choosing for the user.
  static const std::string text = [] {
    const char* env = std::getenv("ZOR_TRELLIS_CPU_DENSE_DTYPE");
    return std::string(env == nullptr ? "" : env);
  }();
  DenseType type;
  if (!parse_dense_type(text.c_str(), &type)) {
    throw std::runtime_error("unknown ZOR_TRELLIS_CPU_DENSE_DTYPE: " + printable_name(text) +
                             " (want fp32|bf16)");
  }
  return type;
}

}  // namespace zor_cpu
