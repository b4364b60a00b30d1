// The AArch64 rows of the tier table, lowest first, after the scalar row: a
// new ARM tier is its unit, its row here and its line in this folder's
// CMakeLists.txt.
#include "kernels/zor_trellis_cpu.h"

namespace zor_cpu {

// What each ARM tier's unit exports for its row.
bool neon_cpu_supported();
const Kernels* neon_kernels();
const KernelProbes* neon_probes();
const TrellisSearch* neon_trellis_search();

namespace {

constexpr TierEntry kArmRows[] = {
    {"neon", neon_cpu_supported, neon_kernels, neon_probes, neon_trellis_search},
};

}  // namespace

TierRows arch_tier_rows() { return {kArmRows, sizeof kArmRows / sizeof kArmRows[0]}; }

}  // namespace zor_cpu
