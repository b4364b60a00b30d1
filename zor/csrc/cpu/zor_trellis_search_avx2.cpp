// The trellis search pass with 256-bit vectors. Built with the AVX2 tier's
// flags; entered only after its processor check.
#include "zor_trellis_search_pass.h"

namespace zor_cpu {

// Returns a function's address: no vector instruction runs here.
TrellisPassFn avx2_trellis_pass() { return &trellis_pass<8>; }

}  // namespace zor_cpu
