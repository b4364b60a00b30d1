// The AArch64 rows of the tier table: their names and order, the capability
// bits against the kernel's numbering, and the neon tier's choice of its
// decode by the processor's half-precision arithmetic.
#include <cstdio>
#include <cstring>

#include "kernel_check.h"
#include "kernels/arm/zor_cpu_arm.h"
#include "kernels/zor_trellis_cpu.h"

using namespace zor_cpu;

void test_processor_features() {
  // The names against the kernel's asm/hwcap.h.
  static_assert(kHwcapAsimd == 1u << 1 && kHwcapFphp == 1u << 9 && kHwcapAsimdhp == 1u << 10, "AT_HWCAP");
  CHECK(tier_named("neon") < tier_count(), "no neon row");
  const uint64_t fp16 = kHwcapAsimd | kHwcapFphp | kHwcapAsimdhp;
  const struct {
    uint64_t hwcap;
    bool simd, half;
  } cases[] = {
      {0, false, false},
      {kHwcapAsimd | 1u, true, false},                      // FP and Advanced SIMD (cortex-a53)
      {0x8fb, true, false},                                 // cortex-a72 under qemu
      {0x119ffb, true, true},                               // neoverse-n1 under qemu
      {kHwcapAsimd | kHwcapFphp, true, false},              // scalar half precision only
      {kHwcapAsimd | kHwcapAsimdhp, true, false},           // vector half precision only
      {kHwcapFphp | kHwcapAsimdhp, false, false},           // no Advanced SIMD
  };
  for (const auto& c : cases) {
    CHECK(arm_hwcap_meets(c.hwcap, kHwcapAsimd) == c.simd && arm_hwcap_meets(c.hwcap, fp16) == c.half,
          "hwcap %llx", (unsigned long long)c.hwcap);
  }
  const TierEntry& neon = tier_entry(tier_named("neon"));
  CHECK(neon.cpu_supported() == arm_cpu_meets(kHwcapAsimd), "neon: processor check");
  // The half-precision decode is offered, and run, exactly where the
  // processor has half-precision arithmetic.
  const bool half = arm_cpu_meets(fp16);
  const KernelProbes& probes = *neon.probes();
  const char* runs = "none";
  for (int f = 0; f < probes.form_count; ++f) {
    if (probes.forms[f].kernels == neon.kernels()) runs = probes.forms[f].name;
  }
  CHECK(probes.form_count == (half ? 2 : 1), "neon offers %d formulations", probes.form_count);
  CHECK(std::strcmp(runs, half ? "fp16-sum" : "fp32-sum") == 0, "neon runs %s on this processor", runs);
  std::printf("neon: half-precision arithmetic %s, decode %s\n", half ? "present" : "absent", runs);
}
