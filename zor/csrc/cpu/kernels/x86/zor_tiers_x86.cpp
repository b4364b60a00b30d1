// The x86-64 rows of the tier table, lowest first, after the scalar row: a
// new x86 tier is its unit, its row here and its line in this folder's
// CMakeLists.txt.
#include "kernels/zor_trellis_cpu.h"

namespace zor_cpu {

// What each x86 tier's unit exports for its row.
bool avx2_cpu_supported();
const Kernels* avx2_kernels();
const KernelProbes* avx2_probes();
const TrellisSearch* avx2_trellis_search();
bool avx512_cpu_supported();
const Kernels* avx512_kernels();
const KernelProbes* avx512_probes();
const TrellisSearch* avx512_trellis_search();
bool avx512fp16_cpu_supported();
const Kernels* avx512fp16_kernels();
const KernelProbes* avx512fp16_probes();

namespace {

constexpr TierEntry kX86Rows[] = {
    {"avx2", avx2_cpu_supported, avx2_kernels, avx2_probes, avx2_trellis_search},
    {"avx512", avx512_cpu_supported, avx512_kernels, avx512_probes, avx512_trellis_search},
    // Path costs are 16-bit integers: half-precision arithmetic has nothing
    // to add to the AVX-512 pass.
    {"avx512fp16", avx512fp16_cpu_supported, avx512fp16_kernels, avx512fp16_probes,
     avx512_trellis_search},
};

}  // namespace

TierRows arch_tier_rows() { return {kX86Rows, sizeof kX86Rows / sizeof kX86Rows[0]}; }

}  // namespace zor_cpu
