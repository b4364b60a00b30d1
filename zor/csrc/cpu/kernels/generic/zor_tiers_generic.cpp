// The tier table of a processor that has no folder of tiers: the scalar row
// alone.
#include "kernels/zor_trellis_cpu.h"

namespace zor_cpu {

TierRows arch_tier_rows() { return {nullptr, 0}; }

}  // namespace zor_cpu
