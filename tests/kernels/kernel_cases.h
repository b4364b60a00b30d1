// Named geometries shared by the kernel tests and the kernel benchmark: the
// edge cases of the visiting order and the shapes of LLM layers.
#pragma once

#include <cstdint>

namespace zor_cpu {

struct KernelGeometry {
  const char* name;
  int64_t m, k;
};

// Every branch of the visiting order: k = 64 is two groups taken by warp
// index 0 alone; k = 128 a partial pass only; k = 2112 one full pass and a
// partial one; k = 4160 full passes and the two extra steps of warp index 0;
// k = 4096 full passes only.
constexpr KernelGeometry kEdgeGeometries[] = {
    {"two groups", 32, 64},
    {"partial pass", 64, 128},
    {"pass + partial", 96, 2112},
    {"passes + extra", 64, 4160},
    {"full passes", 256, 4096},
};

// Weight matrices of a 7-8B model's attention and MLP projections.
constexpr KernelGeometry kLlmGeometries[] = {
    {"4096x4096", 4096, 4096},
    {"14336x4096", 14336, 4096},
    {"4096x14336", 4096, 14336},
};

}  // namespace zor_cpu
