// The trellis search pass with 512-bit vectors. Built with the AVX-512
// tier's flags (F, BW, VL); entered only after its processor check.
#include "zor_trellis_search_pass.h"

namespace zor_cpu {

// Returns a function's address: no vector instruction runs here.
TrellisPassFn avx512_trellis_pass() { return &trellis_pass<16>; }

}  // namespace zor_cpu
