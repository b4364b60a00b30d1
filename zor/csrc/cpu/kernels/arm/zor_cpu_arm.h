// What the AArch64 tiers share to decide whether this processor runs them:
// the hardware capability bits the kernel reports (getauxval(AT_HWCAP)), and
// the probe. Built for baseline ARMv8-A; tiers of other processors never
// include it.
#pragma once

#include <cstdint>

namespace zor_cpu {

// AT_HWCAP bits, as Linux numbers them for AArch64.
constexpr uint64_t kHwcapAsimd = 1u << 1;    // Advanced SIMD
constexpr uint64_t kHwcapFphp = 1u << 9;     // half-precision scalar arithmetic
constexpr uint64_t kHwcapAsimdhp = 1u << 10;  // half-precision vector arithmetic

// Whether a processor whose capabilities are hwcap has all of need (pure;
// testable).
bool arm_hwcap_meets(uint64_t hwcap, uint64_t need);
// The same for this processor, read once per process.
bool arm_cpu_meets(uint64_t need);

}  // namespace zor_cpu
