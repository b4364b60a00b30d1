// The AArch64 processor probe. Built for baseline ARMv8-A: it runs before any
// tier is chosen.
#include "kernels/arm/zor_cpu_arm.h"

#include <sys/auxv.h>

namespace zor_cpu {

bool arm_hwcap_meets(uint64_t hwcap, uint64_t need) { return (hwcap & need) == need; }

bool arm_cpu_meets(uint64_t need) {
  static const uint64_t hwcap = getauxval(AT_HWCAP);
  return arm_hwcap_meets(hwcap, need);
}

}  // namespace zor_cpu
