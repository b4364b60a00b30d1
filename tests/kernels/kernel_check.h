// What the files of the kernel tests share: the CHECK macro and its counts,
// the row of the tier table of a name, and the test of the processor
// features of the architecture the tests are built for (its own file).
#pragma once

#include <cstdio>
#include <cstring>

#include "kernels/zor_trellis_cpu.h"

inline int g_failures = 0;
inline int g_checks = 0;

// Counts a check, and prints the first 50 that fail with their context.
#define CHECK(cond, ...)                                                         \
  do {                                                                           \
    ++g_checks;                                                                  \
    if (!(cond)) {                                                               \
      if (++g_failures <= 50) {                                                  \
        std::fprintf(stderr, "%s:%d: failed: %s | ", __FILE__, __LINE__, #cond); \
        std::fprintf(stderr, __VA_ARGS__);                                       \
        std::fputc('\n', stderr);                                                \
      }                                                                          \
    }                                                                            \
  } while (0)

// The row of the tier table named name, or tier_count() if none is.
inline unsigned tier_named(const char* name) {
  unsigned t = 0;
  while (t < zor_cpu::tier_count() && std::strcmp(zor_cpu::tier_entry(t).name, name) != 0) ++t;
  return t;
}

// The architecture's rows of the tier table, their processor checks and
// their choices among their decode's formulations.
void test_processor_features();
