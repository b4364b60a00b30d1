// The trellis search pass for baseline x86-64, the tier every processor
// runs: four lanes of SSE2, which every x86-64 processor has.
#include "zor_trellis_search_pass.h"

namespace zor_cpu {

// Returns a function's address: no instruction of the pass runs here.
TrellisPassFn scalar_trellis_pass() { return &trellis_pass<4>; }

}  // namespace zor_cpu
