// The argument checks the tensor layer's operations share. Each raises the
// tensor library's argument error (a RuntimeError in Python) with a fixed
// message; every operation runs them before it touches anything the caller
// owns.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace zor_cpu {

// A CPU tensor whose operations run in C++ alone and whose data pointer
// means what it says: strided, not on another device and not a Python tensor
// subclass (whose operations need the interpreter lock).
bool is_plain_cpu(const at::Tensor& t);
// Refuses an operand that is not a plain CPU tensor, naming it.
void check_plain_cpu(const at::Tensor& t, const char* name);
// Refuses a complex tensor where an operand is converted to fp32 (which
// would drop the imaginary part), naming it.
void check_real(const at::Tensor& t, const char* name);
// Refuses activations x that are not a plain CPU fp32 tensor.
void check_fp32_x(const at::Tensor& x);

// Whether the kernels accept an m x k weight geometry.
bool kernel_supported(int64_t m, int64_t k);
// Refuses an m x k geometry the kernels do not accept.
void check_kernel_geometry(int64_t m, int64_t k);
// Refuses a bit width outside lo to 4 bits per weight.
void check_bits(int64_t R, int lo);
// Refuses a batch the matrix-product kernels cannot hold (1 to 8 rows).
void check_kernel_batch(int64_t B);

// Bits per weight of a packed trellis tensor [(m/16)*(k/16), 16*R]; R = 1 is
// accepted only when allow_r1 is set.
int bits_from_packed(const at::Tensor& packed, bool allow_r1);
// Device and element type of a packed trellis tensor.
void check_packed(const at::Tensor& packed);
// Bit width, geometry and tile count of a packed tensor; returns R. Only
// sizes are read, so a wrongly sized view is refused before anything copies
// it.
int check_packed_geometry(const at::Tensor& packed, int64_t m, int64_t k, bool allow_r1);
// The words of a contiguous packed tensor.
const uint16_t* packed_words(const at::Tensor& packed);

// A caller's out, once its shape, type and device are right: it must share
// no memory with the operands the kernels read while they write it, and must
// not require grad (autograd cannot follow the write).
void check_out(const at::Tensor& out, const at::Tensor& x, const at::Tensor& packed);
// Moves the version of a caller's out about to be written, as any in-place
// write does, so that a graph that saved it refuses to back-propagate
// through the overwritten values. Called before the write: an inference
// tensor outside inference mode is refused (as PyTorch refuses in-place
// writes to it) with nothing written.
void mark_written(const at::Tensor& out);

// Checks that a Hadamard block table is a CPU int32 (nblocks, 4) tensor whose
// blocks all fit rows of n elements (name is the argument's name in
// messages); returns it contiguous.
at::Tensor checked_block_table(const at::Tensor& meta, int64_t n, const char* name);

}  // namespace zor_cpu
