// Placeholder until this tier's kernels land: a null table makes the tier
// unavailable everywhere.
#include "zor_trellis_cpu.h"

namespace zor_cpu {

const Kernels* avx2_kernels() { return nullptr; }

}  // namespace zor_cpu
