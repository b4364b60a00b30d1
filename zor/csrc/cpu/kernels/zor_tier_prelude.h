// What a vector tier's unit includes before its target section (the code
// compiled for the tier's instruction set): the standard headers and the
// declarations its kernels and search pass use. Whatever these define is
// then built for baseline x86-64: an inline function of a standard header
// compiled for a vector set could be the one copy the linker keeps for the
// baseline callers too.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "kernels/zor_fht_cpu.h"
#include "kernels/zor_trellis_cpu.h"
#include "kernels/zor_trellis_search.h"
