// Decode tables, the table of tiers, tier selection and the batch limit.
// Built for baseline x86-64: this unit runs before any processor check.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "kernels/zor_trellis_cpu.h"

namespace zor_cpu {

// What each tier's unit exports for its row.
bool scalar_cpu_supported();
const Kernels* scalar_kernels();
const KernelProbes* scalar_probes();
TrellisPassFn scalar_trellis_pass();
bool avx2_cpu_supported();
const Kernels* avx2_kernels();
const KernelProbes* avx2_probes();
TrellisPassFn avx2_trellis_pass();
bool avx512_cpu_supported();
const Kernels* avx512_kernels();
const KernelProbes* avx512_probes();
TrellisPassFn avx512_trellis_pass();
bool avx512fp16_cpu_supported();
const Kernels* avx512fp16_kernels();
const KernelProbes* avx512fp16_probes();

namespace {

// Every tier of the library, one row each, in Tier order: the automatic
// choice is the last row the processor runs.
constexpr TierEntry kTierEntries[] = {
    {"scalar", scalar_cpu_supported, scalar_kernels, scalar_probes, scalar_trellis_pass},
    {"avx2", avx2_cpu_supported, avx2_kernels, avx2_probes, avx2_trellis_pass},
    {"avx512", avx512_cpu_supported, avx512_kernels, avx512_probes, avx512_trellis_pass},
    // Path costs are 16-bit integers: half-precision arithmetic has nothing
    // to add to the AVX-512 pass.
    {"avx512fp16", avx512fp16_cpu_supported, avx512fp16_kernels, avx512fp16_probes,
     avx512_trellis_pass},
};
static_assert(sizeof kTierEntries / sizeof kTierEntries[0] == TIER_COUNT,
              "one row per Tier enumerator");

template <size_t... T>
constexpr std::array<const char*, TIER_COUNT> names_of_rows(std::index_sequence<T...>) {
  return {{kTierEntries[T].name...}};
}

// "scalar|avx2|...": the names an unknown name is answered with.
std::string tier_name_list() {
  std::string list;
  for (const TierEntry& tier : kTierEntries) list += std::string(tier.name) + "|";
  return list + "auto";
}

}  // namespace

alignas(64) uint16_t g_lut16[65536];
alignas(64) float g_lut32[65536];
alignas(64) int16_t g_lut_fixed12[65536];

const Kernels* g_tier_tables[TIER_COUNT] = {};
const std::array<const char*, TIER_COUNT> g_tier_names =
    names_of_rows(std::make_index_sequence<TIER_COUNT>{});
std::atomic<DecodeVariant> g_decode_variant{DECODE_AUTO};

const TierEntry& tier_entry(unsigned t) { return kTierEntries[t]; }

namespace {

std::atomic<int> g_active{-1};  // -1: not resolved yet

void ensure_tables() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_lut();
    for (unsigned t = 0; t < TIER_COUNT; ++t) g_tier_tables[t] = kTierEntries[t].kernels();
  });
}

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
      g_lut_fixed12[s] = int16_t(std::floor(g_lut32[s] * 4096.0f + 0.5f));  // exact in fp32
    }
  });
}

bool tier_cpu_supported(unsigned t) {
  return t < TIER_COUNT && kTierEntries[t].cpu_supported();
}

bool tier_available(unsigned t) {
  ensure_tables();
  return t < TIER_COUNT && g_tier_tables[t] != nullptr && tier_cpu_supported(t);
}

Tier resolve_auto() {
  for (int t = TIER_COUNT - 1; t >= 0; --t) {
    if (tier_available(unsigned(t))) return Tier(t);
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
  for (int i = 0; i < int(TIER_COUNT); ++i) {
    if (std::strcmp(name, g_tier_names[i]) == 0) t = i;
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

const Kernels& active() { return *g_tier_tables[active_tier()]; }

const char* active_name() { return g_tier_names[active_tier()]; }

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
