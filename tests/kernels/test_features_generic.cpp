// A processor without tiers of its own: the tier table is the scalar row.
#include "kernel_check.h"
#include "kernels/zor_trellis_cpu.h"

void test_processor_features() {
  CHECK(zor_cpu::tier_count() == 1, "%u rows on a processor without tiers of its own", zor_cpu::tier_count());
}
