// What the x86 tiers share to decide whether this processor runs them: the
// CPUID and XCR0 words a requirement is stated in, and the probe. Built for
// baseline x86-64; tiers of other processors never include it.
#pragma once

#include <cstdint>

namespace zor_cpu {

// CPUID leaf 1 ECX, leaf 7 (subleaf 0) EBX and EDX, and the register states
// XCR0 must show saved.
constexpr uint32_t kLeaf1EcxFma = 1u << 12;
constexpr uint32_t kLeaf1EcxOsxsave = 1u << 27;  // XGETBV usable
constexpr uint32_t kLeaf1EcxF16c = 1u << 29;
constexpr uint32_t kLeaf7EbxAvx2 = 1u << 5;
constexpr uint32_t kLeaf7EbxAvx512f = 1u << 16;
constexpr uint32_t kLeaf7EbxAvx512bw = 1u << 30;
constexpr uint32_t kLeaf7EbxAvx512vl = 1u << 31;
constexpr uint32_t kLeaf7EdxAvx512fp16 = 1u << 23;
constexpr uint64_t kXcr0Ymm = 0x6;   // SSE and AVX state
constexpr uint64_t kXcr0Zmm = 0xE6;  // also opmask and both ZMM halves

// The processor words a tier is decided from; as a requirement, the bits
// that must all be set in each.
struct X86Features {
  uint32_t leaf1_ecx;
  uint32_t leaf7_ebx;
  uint32_t leaf7_edx;
  uint64_t xcr0;  // 0 when OSXSAVE is clear (XGETBV unusable)
};

// The AVX-512 foundation both 512-bit tiers are built on. Each tier states
// its requirement in its own unit, beside the instruction sets its target
// section names.
constexpr uint32_t kAvx512Ebx = kLeaf7EbxAvx512f | kLeaf7EbxAvx512bw | kLeaf7EbxAvx512vl;

// Whether a processor with the words `have` meets `need` (pure; testable).
bool x86_features_meet(const X86Features& have, const X86Features& need);
// The same for this processor, probed once per process.
bool x86_cpu_meets(const X86Features& need);

// Whether the maker named by CPUID leaf 0 (its 12 characters, as EBX, EDX,
// ECX spell them) builds cores that multiply 32-bit vector elements as fast
// as 16-bit ones: AMD's (and Hygon's, of AMD's design) run a 32-bit multiply
// as one operation of a few cycles, Intel's as two of ten. The AVX-512 tier
// takes its decode's 32-bit step where this holds, its 16-bit step
// elsewhere; both give the same bits. Pure; testable.
bool x86_vendor_cheap_mul32(const char* vendor);
// The same for this processor, probed once per process.
bool x86_cheap_mul32();

}  // namespace zor_cpu
