// Block-diagonal fast Walsh-Hadamard transforms of fp32 rows.
//
// A block table ("meta") is nblocks records {offset, bs, log_bs, pad} of
// int32; block b of every row is the bs elements from offset. Only offset
// and bs are read. Blocks are applied in table order; elements in no block
// stay as they are.
#pragma once

#include <cstdint>

namespace zor_cpu {

// Orthonormal Walsh-Hadamard transform (natural order) of x[0..n), in place,
// for n a power of two: butterflies, then a division by sqrt(n) rounded to
// fp32. Each element sees the same operations in the same order however the
// loops are vectorised, so results are reproducible bit for bit.
void fht_inplace(float* x, int64_t n);

// A transform of one block with fht_inplace's results: fht_inplace itself,
// or a tier's vectorised copy of it.
using BlockTransformFn = void (*)(float* x, int64_t n);

// Applies the block transform (fht_inplace unless a tier's is given) to
// every block of every row of a row-major (rows, n) buffer. The table must
// be valid for n (see below).
void blockdiag_fht_rows(float* x, int64_t rows, int64_t n, const int32_t* meta, int64_t nblocks,
                        BlockTransformFn transform = fht_inplace);

// Index of the first block that would reach outside a row of n elements, or
// -1 if every block is safe: a block with bs > 0 needs offset >= 0, bs a
// power of two and offset + bs <= n; a block with bs <= 0 touches nothing.
int64_t first_invalid_block(const int32_t* meta, int64_t nblocks, int64_t n);

}  // namespace zor_cpu
