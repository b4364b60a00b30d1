// The x86 processor probe. Built for baseline x86-64: it runs before any
// tier is chosen.
#include "kernels/x86/zor_cpu_x86.h"

#include <cpuid.h>

#include <cstring>

namespace zor_cpu {
namespace {

uint64_t read_xcr0() {
  uint32_t lo, hi;
  // Spelled as an instruction so that this unit needs no XSAVE target flag.
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

X86Features probe() {
  X86Features f{0, 0, 0, 0};
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d)) f.leaf1_ecx = c;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.leaf7_ebx = b;
    f.leaf7_edx = d;
  }
  if (f.leaf1_ecx & kLeaf1EcxOsxsave) f.xcr0 = read_xcr0();
  return f;
}

}  // namespace

bool x86_features_meet(const X86Features& have, const X86Features& need) {
  const auto has = [](uint64_t word, uint64_t bits) { return (word & bits) == bits; };
  return has(have.leaf1_ecx, need.leaf1_ecx) && has(have.leaf7_ebx, need.leaf7_ebx) &&
         has(have.leaf7_edx, need.leaf7_edx) && has(have.xcr0, need.xcr0);
}

bool x86_cpu_meets(const X86Features& need) {
  static const X86Features features = probe();
  return x86_features_meet(features, need);
}

bool x86_vendor_cheap_mul32(const char* vendor) {
  return std::strcmp(vendor, "AuthenticAMD") == 0 || std::strcmp(vendor, "HygonGenuine") == 0;
}

bool x86_cheap_mul32() {
  static const bool cheap = [] {
    unsigned a = 0, words[3] = {0, 0, 0};
    __get_cpuid(0, &a, &words[0], &words[2], &words[1]);  // EBX, EDX, ECX spell the name
    char vendor[13] = {};
    std::memcpy(vendor, words, 12);
    return x86_vendor_cheap_mul32(vendor);
  }();
  return cheap;
}

}  // namespace zor_cpu
