// The x86 rows of the tier table: their names and order, the processor
// check of each against the requirement the processor manual gives its
// instruction sets, and the AVX-512 tier's choice of step.
#include <cstring>

#include "kernel_check.h"
#include "kernels/x86/zor_cpu_x86.h"
#include "kernels/zor_trellis_cpu.h"

using namespace zor_cpu;

void test_processor_features() {
  constexpr uint32_t OSXSAVE = kLeaf1EcxOsxsave, FMA = kLeaf1EcxFma, F16C = kLeaf1EcxF16c;
  constexpr uint32_t AVX2 = kLeaf7EbxAvx2, F = kLeaf7EbxAvx512f, BW = kLeaf7EbxAvx512bw,
                     VL = kLeaf7EbxAvx512vl;
  constexpr uint32_t FP16 = kLeaf7EdxAvx512fp16;
  // The names against the processor manual's bit numbers.
  static_assert(OSXSAVE == 1u << 27 && FMA == 1u << 12 && F16C == 1u << 29, "leaf 1 ECX");
  static_assert(AVX2 == 1u << 5 && F == 1u << 16 && BW == 1u << 30 && VL == 1u << 31, "leaf 7 EBX");
  static_assert(FP16 == 1u << 23 && kXcr0Ymm == 0x6 && kXcr0Zmm == 0xE6, "leaf 7 EDX, XCR0");
  static_assert(kAvx512Ebx == (F | BW | VL), "the AVX-512 foundation");
  const uint32_t avx2_ecx = OSXSAVE | FMA | F16C, all_ebx = AVX2 | F | BW | VL;
  // The x86 rows in their order, each with what its instruction sets need:
  // the features, and the register state the operating system must save
  // (which needs OSXSAVE to be read at all).
  const struct {
    const char* name;
    X86Features needs;
  } x86_tiers[] = {{"avx2", {OSXSAVE | FMA | F16C, AVX2, 0, 0x6}},
                   {"avx512", {OSXSAVE, F | BW | VL, 0, 0xE6}},
                   {"avx512fp16", {OSXSAVE, F | BW | VL, FP16, 0xE6}}};
  // The x86 rows, lowest first, after the scalar row.
  unsigned previous = TIER_SCALAR;
  for (const auto& x : x86_tiers) {
    const unsigned t = tier_named(x.name);
    CHECK(t < tier_count() && t > previous, "tier %s is row %u, after row %u", x.name, t, previous);
    previous = t;
  }
  const struct {
    X86Features f;
    bool want[3];  // avx2, avx512, avx512fp16
  } cases[] = {
      {{0, 0, 0, 0}, {false, false, false}},
      {{avx2_ecx, AVX2, 0, 0x7}, {true, false, false}},
      {{avx2_ecx, all_ebx, FP16, 0xE7}, {true, true, true}},
      {{avx2_ecx, all_ebx, 0, 0xE7}, {true, true, false}},
      // the OS does not save ZMM state: no AVX-512 tier
      {{avx2_ecx, all_ebx, FP16, 0x67}, {true, false, false}},
      {{avx2_ecx, all_ebx, FP16, 0xA7}, {true, false, false}},
      // the OS does not save YMM state: nothing beyond scalar
      {{avx2_ecx, all_ebx, FP16, 0xE3}, {false, false, false}},
      // no OSXSAVE: XCR0 cannot be trusted
      {{FMA | F16C, all_ebx, FP16, 0xE7}, {false, false, false}},
      {{OSXSAVE | F16C, all_ebx, 0, 0xE7}, {false, true, false}},  // no FMA
      {{OSXSAVE | FMA, all_ebx, 0, 0xE7}, {false, true, false}},   // no F16C
      // AVX-512 needs F, BW and VL together, not AVX2
      {{avx2_ecx, F | BW | VL, FP16, 0xE7}, {false, true, true}},
      {{avx2_ecx, AVX2 | F | VL, FP16, 0xE7}, {true, false, false}},
      {{avx2_ecx, AVX2 | F | BW, FP16, 0xE7}, {true, false, false}},
      {{avx2_ecx, AVX2 | BW | VL, FP16, 0xE7}, {true, false, false}},
  };
  int i = 0;
  for (const auto& c : cases) {
    for (int x = 0; x < 3; ++x) {
      CHECK(x86_features_meet(c.f, x86_tiers[x].needs) == c.want[x], "case %d tier %s", i, x86_tiers[x].name);
    }
    ++i;
  }
  // Each x86 row asks what its instruction sets need of this processor.
  for (const auto& x : x86_tiers) {
    CHECK(tier_cpu_supported(tier_named(x.name)) == x86_cpu_meets(x.needs), "tier %s: processor check", x.name);
  }
  // The AVX-512 tier's step: the 32-bit multiply on the makers whose cores
  // run it in one operation, the 16-bit ones elsewhere.
  const struct {
    const char* vendor;
    bool cheap;
  } makers[] = {{"AuthenticAMD", true}, {"HygonGenuine", true}, {"GenuineIntel", false},
                {"CentaurHauls", false}, {"", false}, {"AuthenticAM", false}};
  for (const auto& maker : makers) {
    CHECK(x86_vendor_cheap_mul32(maker.vendor) == maker.cheap, "maker %s", maker.vendor);
  }
  const TierEntry& avx512 = tier_entry(tier_named("avx512"));
  const KernelProbes& probes = *avx512.probes();
  const char* runs = "none";
  for (int f = 0; f < probes.form_count; ++f) {
    if (probes.forms[f].kernels == avx512.kernels()) runs = probes.forms[f].name;
  }
  CHECK(std::strcmp(runs, x86_cheap_mul32() ? "step32" : "step16") == 0, "avx512 runs %s on this processor", runs);
}
