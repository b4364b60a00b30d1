#include "tensor/zor_checks_cpu.h"

#include <torch/csrc/autograd/variable.h>

#include <utility>

#include "kernels/zor_fht_cpu.h"
#include "kernels/zor_trellis_cpu.h"
#include "kernels/zor_trellis_layout.h"

namespace zor_cpu {
namespace {

// Whether two tensors' elements can share a byte: their address ranges
// intersect. Ranges rather than storages, since two storages can wrap the
// same memory (two numpy views, say).
bool memory_overlaps(const at::Tensor& a, const at::Tensor& b) {
  if (a.numel() == 0 || b.numel() == 0) return false;
  auto range = [](const at::Tensor& t) {
    int64_t last = 0;  // offset of the farthest element; strides are never negative
    for (int64_t d = 0; d < t.dim(); ++d) last += t.stride(d) * (t.size(d) - 1);
    const auto begin = reinterpret_cast<uintptr_t>(t.data_ptr());
    return std::pair<uintptr_t, uintptr_t>(begin, begin + uintptr_t(last + 1) * t.element_size());
  };
  const auto [a0, a1] = range(a);
  const auto [b0, b1] = range(b);
  return a0 < b1 && b0 < a1;
}

}  // namespace

bool is_plain_cpu(const at::Tensor& t) {
  return t.device().is_cpu() && t.layout() == at::kStrided &&
         !t.key_set().has(c10::DispatchKey::Python);
}

void check_plain_cpu(const at::Tensor& t, const char* name) {
  TORCH_CHECK(is_plain_cpu(t), name, " must be a plain CPU tensor");
}

void check_real(const at::Tensor& t, const char* name) {
  TORCH_CHECK(!t.is_complex(), name, " must be a real tensor, not complex");
}

void check_fp32_x(const at::Tensor& x) {
  TORCH_CHECK(is_plain_cpu(x) && x.scalar_type() == at::kFloat, "x must be a CPU fp32 tensor");
}

bool kernel_supported(int64_t m, int64_t k) {
  return m > 0 && k > 0 && m % 32 == 0 && k % 64 == 0;
}

void check_kernel_geometry(int64_t m, int64_t k) {
  TORCH_CHECK(kernel_supported(m, k),
              "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (", m, ", ", k, ")");
}

void check_bits(int64_t R, int lo) {
  TORCH_CHECK(lo <= R && R <= 4, "trellis CPU kernel supports R (bits/weight) ", lo, "-4, got ", R);
}


void check_kernel_batch(int64_t B) {
  TORCH_CHECK(1 <= B && B <= kMaxKernelBatch, "fused CPU GEMM handles B <= ", kMaxKernelBatch,
              " (got ", B, "); larger batches take the dense-transient path");
}

int bits_from_packed(const at::Tensor& packed, bool allow_r1) {
  TORCH_CHECK(packed.dim() == 2, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]");
  const int R = int(packed.size(1) / packed_cols(1));
  check_bits(R, allow_r1 ? 1 : 2);
  TORCH_CHECK(packed.size(1) == packed_cols(R), "trellis_packed columns must be a multiple of 16");
  return R;
}

void check_packed(const at::Tensor& packed) {
  TORCH_CHECK(is_plain_cpu(packed), "trellis_packed must be a CPU tensor");
  TORCH_CHECK(packed.scalar_type() == at::kShort, "trellis_packed must be int16");
}

int check_packed_geometry(const at::Tensor& packed, int64_t m, int64_t k, bool allow_r1) {
  const int R = bits_from_packed(packed, allow_r1);
  check_kernel_geometry(m, k);
  int64_t rows = 0;
  TORCH_CHECK(packed_rows(m, k, &rows) && packed.size(0) == rows, "trellis_packed rows ",
              packed.size(0), " != (m/16)*(k/16)");
  return R;
}

const uint16_t* packed_words(const at::Tensor& packed) {
  return reinterpret_cast<const uint16_t*>(packed.data_ptr<int16_t>());
}

void check_out(const at::Tensor& out, const at::Tensor& x, const at::Tensor& packed) {
  TORCH_CHECK(!out.requires_grad(),
              "out requires grad, but functions with out= arguments don't support automatic "
              "differentiation");
  TORCH_CHECK(!memory_overlaps(out, x), "out must not share memory with x");
  TORCH_CHECK(!memory_overlaps(out, packed), "out must not share memory with trellis_packed");
}

void mark_written(const at::Tensor& out) {
  // An inference tensor has no version: inside inference mode this does
  // nothing, outside it raises PyTorch's own refusal of an in-place write.
  torch::autograd::impl::bump_version(out);
}

at::Tensor checked_block_table(const at::Tensor& meta, int64_t n, const char* name) {
  TORCH_CHECK(is_plain_cpu(meta) && meta.scalar_type() == at::kInt && meta.dim() == 2 &&
                  meta.size(1) == 4,
              name, " must be CPU int32 (nblocks, 4) {offset, bs, log_bs, pad}");
  at::Tensor mc = meta.contiguous();
  const int32_t* rec = mc.data_ptr<int32_t>();
  // The table steers in-place writes into the caller's rows: a block that
  // does not fit a row is refused before anything is transformed.
  const int64_t bad = first_invalid_block(rec, mc.size(0), n);
  TORCH_CHECK(bad < 0, name, " block ", bad, " {offset ", rec[4 * bad], ", bs ", rec[4 * bad + 1],
              "} does not fit rows of ", n,
              " elements: a block needs offset >= 0, bs a power of two and offset + bs <= ", n);
  return mc;
}

}  // namespace zor_cpu
