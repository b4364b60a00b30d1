// Trellis states to packed words and back, for whole matrices.
//
// A state is the 16-bit window of its tile's circular bit stream that the
// kernels decode; the states of a tile overlap by 16 - R bits, so a tile's
// stream holds the top R bits of each of its 256 states in stream order.
// Both directions walk the tile groups of the blocks [p_begin, p_end) of a
// matrix of k columns (a block is 32 rows), so that callers can split the
// work over threads: different blocks never share a word. Nothing here
// depends on PyTorch. Callers guarantee k % 64 == 0 and 1 <= R <= 4.
#pragma once

#include <cstdint>

namespace zor_cpu {

// states[row * k + col] = the trellis state of every weight of the blocks.
void unpack_trellis_states(const uint16_t* packed, int32_t* states, int64_t k, int R,
                           int64_t p_begin, int64_t p_end);

// Packs the states (each 0..65535) of the blocks into their words, then reads
// every state back through the kernels' own extraction. Returns -1 when all
// of them come back, else the smallest index row * k + col of a weight whose
// state differs from the window its tile's stream gives there (a sequence in
// which some state is not its predecessor shifted left by R bits with R new
// bits, around the tile's circle); *stream_state then holds that window.
int64_t pack_trellis_states(const int32_t* states, uint16_t* packed, int64_t k, int R,
                            int64_t p_begin, int64_t p_end, int32_t* stream_state);

}  // namespace zor_cpu
