// Shared declarations of the trellis kernel layer: half-precision helpers,
// the 3INST decode tables, the kernel record every tier fills, and tier
// dispatch. Nothing here depends on PyTorch.
//
// Every inline function in this header has internal linkage (static): the
// header is compiled into units built for different instruction sets, and a
// single merged copy could otherwise carry AVX-512 code into the baseline
// units that run on every processor.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "kernels/zor_fht_cpu.h"

namespace zor_cpu {

// ---------------------------------------------------------------- fp16 ----

// Exact widening of an IEEE binary16 bit pattern.
static inline float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t man = h & 0x3FFu;
  uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {
      // Subnormal: shift the leading one into the implicit position.
      exp = 113;  // 127 - 15 + 1
      while ((man & 0x400u) == 0) {
        man <<= 1;
        --exp;
      }
      bits = sign | (exp << 23) | ((man & 0x3FFu) << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (man << 13);
  } else {
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Nearest binary16, ties to even; NaNs become the quiet NaN of their sign and
// magnitudes below the smallest normal half flush to a signed zero.
static inline uint16_t float_to_half_rn(float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t a = x & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return uint16_t(sign | 0x7E00u);
  if (a >= 0x47800000u) return uint16_t(sign | 0x7C00u);
  if (a >= 0x38800000u) {
    uint32_t out = sign | (((a >> 23) - 112) << 10) | ((a >> 13) & 0x3FFu);
    const uint32_t rem = a & 0x1FFFu;
    // A carry out of the mantissa correctly bumps the exponent (up to inf).
    if (rem > 0x1000u || (rem == 0x1000u && (out & 1u))) ++out;
    return uint16_t(out);
  }
  return uint16_t(sign);
}

// ------------------------------------------------------- 3INST tables ----

constexpr uint32_t kLcgMul = 89226354u;
constexpr uint32_t kLcgAdd = 64248484u;
constexpr uint32_t kDecodeMask = 0x8FFF8FFFu;
constexpr uint32_t kDecodeXor = 0x3B603B60u;

// The halves of the decode without half-precision instructions. After the
// mask and xor a half has its sign, exponent field 0b011bb and ten fraction
// bits, where bb and the fraction are its 12 low bits: its fp32 pattern is
// sign << 31 | (124 + bb) << 23 | fraction << 13, that is
// sign << 31 | 124 << 23 | ((raw ^ xor) & 0xFFF) << 13 for the half raw as
// the step leaves it. With raw in the high 16 bits of a 32-bit word, an
// arithmetic shift right by 3 puts its sign at bit 31 and its 12 low bits
// at bits 24..13, and (shifted & kHalfKeep) ^ kHalfSet is the pattern.
static_assert(kDecodeMask == 0x8FFF8FFFu && kDecodeXor == 0x3B603B60u,
              "the halves' fp32 patterns below follow from this mask and xor");
constexpr uint32_t kHalfKeep = 0x80000000u | (0xFFFu << 13);
constexpr uint32_t kHalfSet = (124u << 23) | ((kDecodeXor & 0xFFFu) << 13);
// The sum of the two halves is exact in fp32 and has at most 15 significant
// bits. Its fp16 rounding without half-precision instructions: g = 8193 * sum
// rounded to nearest carries the sum rounded to 11 significant bits above
// 8192 * sum (whose multiple of the rounding unit is even, so ties go to the
// even fp16 pattern), and g - 8192 * sum, fused, is that rounding exactly.
constexpr float kSplitMul = 8193.0f;
constexpr float kSplitSub = -8192.0f;

extern uint16_t g_lut16[65536];  // fp16 decode of every trellis state
extern float g_lut32[65536];     // the same values widened to fp32
// The same values in units of 2^-12, rounded to the nearest (halves up),
// for the trellis search (all lie within +-16272): state s at
// g_lut_fixed12[fixed12_index(s)], in runs of kFixed12Run states, each
// followed by kFixed12Gap words that no state uses. A step of the search
// reads 2^R runs of states 2^(16-R) apart side by side: end to end, their
// addresses would lie a multiple of 8 KiB apart, all in one set of an
// 8-way first-level cache, where at R = 3 and 4 they evict each other
// before each line is used up; the gaps spread them over different sets.
constexpr int64_t kFixed12Run = 4096;
constexpr int64_t kFixed12Gap = 64;
constexpr int64_t fixed12_index(int64_t s) { return s + s / kFixed12Run * kFixed12Gap; }
extern int16_t g_lut_fixed12[fixed12_index(65536)];

// Fills the tables once per process; later calls return at once.
void init_lut();

// --------------------------------------------------------- kernel record ----

using DecompressFn = void (*)(const uint16_t* packed, uint16_t* W, int64_t m, int64_t k, int R,
                              int64_t blk_begin, int64_t blk_end);
using MatvecFn = void (*)(const uint16_t* packed, const float* x, float* y,
                          int64_t m, int64_t k, int R, float wscale, bool accum,
                          int64_t blk_begin, int64_t blk_end);
using MatmulFn = void (*)(const uint16_t* packed, const float* x, float* y,
                          int64_t B, int64_t m, int64_t k, int R, float wscale,
                          bool accum, int64_t blk_begin, int64_t blk_end);
// Element type of a decoded weight panel: fp32 (exact), or bf16 rounded to
// nearest even, for products that multiply in bf16.
enum PanelType : unsigned {
  PANEL_F32 = 0,
  PANEL_BF16 = 1,
};
using DecodePanelFn = void (*)(const uint16_t* packed, void* panel, PanelType type, int64_t ld,
                               int64_t m, int64_t k, int R, int64_t blk_begin, int64_t blk_end,
                               int64_t col_begin, int64_t col_end);

// The entry points of one tier. Callers guarantee m % 32 == 0,
// k % 64 == 0, 1 <= R <= 4, 1 <= B <= kMaxKernelBatch,
// 0 <= blk_begin <= blk_end <= m/32, matching buffers and a prior init_lut().
// A block is 32 output rows; a call writes exactly the rows of its blocks,
// and W and y point at row 0 of the whole output.
struct Kernels {
  DecompressFn decompress;
  MatvecFn matvec;
  MatmulFn matmul;
  // The weights of rows [32*blk_begin, 32*blk_end) and columns
  // [col_begin, col_end) (multiples of 32) into panel as fp32 or bf16,
  // row-major with ld elements per row, its row 0 being row 32*blk_begin;
  // for products that multiply decoded panels through a dense matrix
  // product.
  DecodePanelFn decode_panel;
  // The orthonormal Walsh-Hadamard transform of one block (fht_inplace's
  // bits, in the tier's vectors), for the layers' block transforms.
  BlockTransformFn fht;
};

// One formulation of a tier's decode.
struct DecodeForm {
  const char* name;
  const Kernels* kernels;
  // Decodes n weights from states held in registers, with one fused
  // multiply-add each and nothing else: the ceiling the benchmark holds the
  // products against. The result only keeps the work from being optimised
  // away.
  float (*decode_peak)(int64_t n);
};

// What a tier exposes to its tests and its benchmark only.
struct KernelProbes {
  // The trellis states of one tile group's 64*R words as the tier cuts them
  // (states[slot][j][lane]), to be held against the layout's definition.
  void (*group_states)(const uint16_t* group, int R, uint32_t states[4][8][32]);
  // The tier's exact formulations of the decode (one for most tiers), each
  // with its own kernel record; kernels() of the tier's row is one of them,
  // chosen once per process for this processor.
  const DecodeForm* forms;
  int form_count;
};


// Batch rows the matrix-product kernels hold accumulators for.
constexpr int64_t kMaxKernelBatch = 8;

// The 32-row blocks of one kernel call when threads share a product of
// rows input rows: the threads take chunks of this many blocks as they
// finish the one before, about eight per thread, so that a thread whose
// core is slow or busy leaves most of its share to the others. A chunk is
// one kernel call, which arranges the rows' activations anew: at least
// (rows + 1) / 2 blocks keep that within about 1% (one row) to 4% (eight
// rows of 14336 columns) of the chunk. Each block
// is computed the same way whatever the chunks, so the results do not
// depend on them.
static inline int64_t blocks_per_chunk(int64_t blocks, int64_t threads, int64_t rows) {
  constexpr int64_t kChunksPerThread = 8;
  const int64_t all = blocks > 1 ? blocks : 1;
  if (threads <= 1) return all;
  const int64_t fewest = (rows + 1) / 2;
  const int64_t even = blocks / (kChunksPerThread * threads);
  return even >= fewest ? even : fewest < all ? fewest : all;
}

// ------------------------------------------------------- trellis search ----

struct SearchScratch;  // zor_trellis_search.h

// One Viterbi pass over n <= 256 targets (in units of 2^-12, as
// target_fixed12 makes them) at scratch.R bits per weight: states[i] = the
// window of step i on the cheapest path, the cost of window s at step i
// being the integer cost of g_lut_fixed12[s] for target[i]
// (zor_trellis_search.h). first >= 0 restricts
// the first window's top 16 - R bits to first, last >= 0 the last window's
// low 16 - R bits to last (-1: free). Every tier gives the same bits: ties
// between equal path costs go to the predecessor with the smaller top bits,
// and at the end to the smaller suffix. Callers have run init_lut().
using TrellisPassFn = void (*)(const int16_t* target, int n, int32_t first, int32_t last,
                               SearchScratch& scratch, uint16_t* states);
// The tail-biting search of one tile (zor_trellis_search.h) for the 256
// targets of a tile in stream order (in units of 2^-12): states[i] for
// target[i], the windows of one circular stream. Returns whether it ran the
// second pass (the states do not depend on it).
using TrellisTileFn = bool (*)(const int16_t* target, SearchScratch& scratch, uint16_t* states);
// A tier's trellis search, written once over its 16-bit lanes
// (zor_trellis_search_pass.h) and built in its unit.
struct TrellisSearch {
  TrellisPassFn pass;
  TrellisTileFn tile;
};

// ----------------------------------------------------------------- tiers ----

// The index of a row of the tier table, lowest first: row 0 is the scalar
// tier, which every processor runs; the rows after it are the tiers of the
// architecture the library is built for, as its folder lists them.
using Tier = unsigned;
constexpr Tier TIER_SCALAR = 0;

// Everything the library knows of a tier. Each function is exported by the
// tier's own unit; none runs an instruction of the tier, so all are safe on
// every processor.
struct TierEntry {
  const char* name;                 // as ZOR_CPU_ISA and the module spell it
  bool (*cpu_supported)();          // this processor runs the tier's units
  const Kernels* (*kernels)();      // its kernel record
  const KernelProbes* (*probes)();  // its entries for tests and benchmarks
  const TrellisSearch* (*search)(); // its trellis search
};

// Rows of the tier table, lowest first.
struct TierRows {
  const TierEntry* rows;
  unsigned count;
};
// The architecture's own rows, after the scalar one: each architecture's
// folder defines them (a processor without a folder has none).
TierRows arch_tier_rows();

// The number of rows, and row t < tier_count().
unsigned tier_count();
const TierEntry& tier_entry(unsigned t);

enum DecodeVariant : unsigned {
  DECODE_AUTO = 0,   // each vector tier's default (arithmetic)
  DECODE_ARITH = 1,  // recompute the 3INST decode in vector registers
  DECODE_LUT = 2,    // gather from g_lut32
};

// Read once (relaxed) at the start of every vector-tier kernel call, so a
// change takes effect from the next call.
extern std::atomic<DecodeVariant> g_decode_variant;

// Calls body with a vector kernel's decode choice as a compile-time constant
// (std::true_type selects the arithmetic decoder), so that each instance of
// the kernel's loops carries no test and keeps its decode constants in
// registers.
template <typename Body>
static inline void with_decode_choice(bool arith, Body&& body) {
  if (arith) {
    body(std::true_type{});
  } else {
    body(std::false_type{});
  }
}

// Whether this processor runs tier t (false for t >= tier_count()).
bool tier_cpu_supported(unsigned t);
bool tier_available(unsigned t);
Tier resolve_auto();
// Names that arrive from outside (the environment, Python strings) as shown
// in messages: the name as it is when it is printable UTF-8; otherwise every
// byte that is not part of a well-formed character, and every control
// character (NUL included), is shown as \xHH. A message must stay valid
// text: Python decodes it as UTF-8, and a C string would end at a NUL.
std::string printable_name(const std::string& name);

// Makes the named tier active ("auto" picks the best); throws
// std::runtime_error for an unknown or unavailable name.
void set_tier_by_name(const char* name);
// The active tier; resolves ZOR_CPU_ISA on first use.
Tier active_tier();
// The active tier's kernels and name.
const Kernels& active();
const char* active_name();
// Batch rows that may take a fused product (ZOR_TRELLIS_CPU_BATCH_MAX).
int64_t batch_max();
// Parses a batch-limit text as the environment variable is parsed.
int64_t parse_batch_max(const char* text);

// Element type of the dense products that serve batches above the batch
// limit: fp32 (the exact weights), or bf16 for processors with fast bf16
// matrix units (ZOR_TRELLIS_CPU_DENSE_DTYPE).
enum DenseType : unsigned {
  DENSE_FP32 = 0,
  DENSE_BF16 = 1,
};
// The variable's choice, read once; throws std::runtime_error (on every
// call) for a value other than "fp32", "bf16" or empty.
DenseType dense_type();
// Parses a dense-type text as the variable is parsed; false if unknown.
bool parse_dense_type(const char* text, DenseType* out);

}  // namespace zor_cpu
