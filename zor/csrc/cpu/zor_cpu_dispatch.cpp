// Decode tables, the table of tiers, tier selection and the batch limit.
// Built for baseline x86-64: this unit runs before any processor check.
#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "zor_trellis_cpu.h"

namespace zor_cpu {

alignas(64) uint16_t g_lut16[65536];
alignas(64) float g_lut32[65536];

const Kernels* g_tier_tables[TIER_COUNT] = {nullptr, nullptr, nullptr, nullptr};
const char* const g_tier_names[TIER_COUNT] = {"scalar", "avx2", "avx512", "avx512fp16"};
std::atomic<DecodeVariant> g_decode_variant{DECODE_AUTO};

namespace {

std::atomic<int> g_active{-1};  // -1: not resolved yet

void ensure_tables() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_lut();
    g_tier_tables[TIER_SCALAR] = scalar_kernels();
    g_tier_tables[TIER_AVX2] = avx2_kernels();
    g_tier_tables[TIER_AVX512] = avx512_kernels();
    g_tier_tables[TIER_AVX512FP16] = avx512fp16_kernels();
  });
}

uint64_t read_xcr0() {
  uint32_t lo, hi;
  // Spelled as an instruction so that this unit needs no XSAVE target flag.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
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
    }
  });
}

CpuFeatures probe_cpu_features() {
  CpuFeatures f{0, 0, 0, 0};
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d)) f.leaf1_ecx = c;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.leaf7_ebx = b;
    f.leaf7_edx = d;
  }
  if (f.leaf1_ecx & kLeaf1EcxOsxsave) f.xcr0 = read_xcr0();
  return f;
}

bool tier_supported_by(unsigned t, const CpuFeatures& f) {
  // A feature counts only if the operating system saves its registers.
  const auto has = [](uint64_t word, uint64_t bits) { return (word & bits) == bits; };
  const bool os_ymm = has(f.leaf1_ecx, kLeaf1EcxOsxsave) && has(f.xcr0, kXcr0Ymm);
  const bool os_zmm = os_ymm && has(f.xcr0, kXcr0Zmm);
  const bool avx512 = os_zmm && has(f.leaf7_ebx, kLeaf7EbxAvx512f | kLeaf7EbxAvx512bw | kLeaf7EbxAvx512vl);
  switch (t) {
    case TIER_SCALAR:
      return true;
    case TIER_AVX2:
      return os_ymm && has(f.leaf7_ebx, kLeaf7EbxAvx2) && has(f.leaf1_ecx, kLeaf1EcxFma | kLeaf1EcxF16c);
    case TIER_AVX512:
      return avx512;
    case TIER_AVX512FP16:
      return avx512 && has(f.leaf7_edx, kLeaf7EdxAvx512fp16);
    default:
      return false;
  }
}

bool tier_cpu_supported(unsigned t) {
  static const CpuFeatures features = probe_cpu_features();
  return tier_supported_by(t, features);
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
    throw std::runtime_error("unknown zor CPU isa tier: " + printable_name(name) +
                             " (want scalar|avx2|avx512|avx512fp16|auto)");
  }
  if (!tier_available(unsigned(t))) {
    throw std::runtime_error(std::string("zor CPU isa tier unavailable: ") + name);
  }
  g_active.exchange(t);
}

const Kernels& active() {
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
  return *g_tier_tables[g_active.load()];
}

const char* active_name() {
  active();
  return g_tier_names[g_active.load()];
}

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
