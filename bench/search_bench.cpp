// Search benchmark, torch-free: the trellis search of every tier this
// processor runs, one thread, in tiles per second, at each bit width, on
// Gaussian targets at the code's scale (the quantizer's) or on targets read
// from a file; and a digest of the states it finds, for holding one build's
// states against another's (bench/search_ab.py builds this file against an
// older tree too).
//
// A round searches every tile once, one call of search_tiles; the rate is
// the best round's (what a core of its own gives) beside the median round's.
//
//     search_bench [--tiers=avx2,scalar] [--bits=1,2,3,4] [--tiles=256] [--rounds=5]
//                  [--targets=FILE --cols=K]     (FILE: raw fp32, row-major, K columns)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels/zor_trellis_cpu.h"
#include "kernels/zor_trellis_search.h"

using namespace zor_cpu;

// What search_tiles takes for tier t. Trees before the tile search was a
// function of its own drove it with the tier's pass: bench/search_ab.py
// builds this file against them with ZOR_SEARCH_BY_PASS defined.
#ifdef ZOR_SEARCH_BY_PASS
#define TIER_SEARCH(t) trellis_pass_for_tier(t)
#else
#define TIER_SEARCH(t) (trellis_search_for_tier(t) ? trellis_search_for_tier(t)->tile : nullptr)
#endif

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> items;
  size_t pos = 0;
  while (pos <= list.size()) {
    const size_t comma = std::min(list.find(',', pos), list.size());
    if (comma > pos) items.push_back(list.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return items;
}

// Gaussian targets at the code's standard deviation (1.24), from a fixed
// seed: a row-major (16 * rows) x 512 matrix, 32 tiles to a tile row.
std::vector<float> gaussian_targets(int64_t tiles) {
  const int64_t n = (tiles + 31) / 32 * 32 * 256;
  std::vector<float> t(static_cast<size_t>(n));
  uint64_t s = 0x9E3779B97F4A7C15ull;
  const auto uniform = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (double(s >> 11) + 0.5) * 0x1p-53;
  };
  for (int64_t i = 0; i < n; i += 2) {  // Box-Muller
    const double r = std::sqrt(-2.0 * std::log(uniform())), a = 6.283185307179586 * uniform();
    t[size_t(i)] = float(1.24 * r * std::cos(a));
    t[size_t(i + 1)] = float(1.24 * r * std::sin(a));
  }
  return t;
}

// FNV-1a over the states, row by row.
uint64_t digest(const std::vector<int32_t>& states) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (int32_t v : states) {
    for (int b = 0; b < 4; ++b) h = (h ^ ((uint32_t(v) >> (8 * b)) & 0xFF)) * 0x100000001B3ull;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> tiers;
  std::vector<int> bits = {1, 2, 3, 4};
  int64_t tiles = 256, cols = 512;
  int rounds = 5;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--tiers=", 0) == 0) {
      tiers = split_list(a.substr(8));
    } else if (a.rfind("--bits=", 0) == 0) {
      bits.clear();
      for (const std::string& b : split_list(a.substr(7))) bits.push_back(std::atoi(b.c_str()));
    } else if (a.rfind("--tiles=", 0) == 0) {
      tiles = std::max<int64_t>(1, std::atoll(a.c_str() + 8));
    } else if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--targets=", 0) == 0) {
      file = a.substr(10);
    } else if (a.rfind("--cols=", 0) == 0) {
      cols = std::atoll(a.c_str() + 7);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--tiers=a,b] [--bits=1,2,3,4] [--tiles=N] [--rounds=N] [--targets=FILE --cols=K]\n",
                   argv[0]);
      return 2;
    }
  }
  std::vector<float> target;
  if (file.empty()) {
    target = gaussian_targets(tiles);
  } else {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot open %s\n", file.c_str());
      return 2;
    }
    float v;
    while (std::fread(&v, sizeof v, 1, f) == 1) target.push_back(v);
    std::fclose(f);
    if (cols <= 0 || cols % 16 != 0 || target.empty() || int64_t(target.size()) % (16 * cols) != 0) {
      std::fprintf(stderr, "%s: %zu floats are no whole tile rows of %lld columns\n", file.c_str(),
                   target.size(), static_cast<long long>(cols));
      return 2;
    }
  }
  const int64_t k = cols, count = int64_t(target.size()) / 256;
  init_lut();
  std::printf("%lld tiles (%s), one thread, %d rounds: tiles/s of the best round and the median one\n",
              static_cast<long long>(count), file.empty() ? "Gaussian, sd 1.24" : file.c_str(), rounds);
  for (unsigned t = 0; t < tier_count(); ++t) {
    const char* name = tier_entry(t).name;
    if (!tiers.empty() && std::find(tiers.begin(), tiers.end(), name) == tiers.end()) continue;
    const auto search = TIER_SEARCH(t);
    if (search == nullptr) {
      std::printf("%-11s skipped: this processor lacks it\n", name);
      continue;
    }
    for (int R : bits) {
      if (R < 1 || R > 4) continue;
      SearchScratch scratch(R);
      std::vector<int32_t> states(target.size());
      std::vector<double> seconds;
      for (int r = 0; r < rounds; ++r) {
        const double t0 = now();
        search_tiles(search, target.data(), states.data(), k, 0, count, scratch);
        seconds.push_back(now() - t0);
      }
      std::sort(seconds.begin(), seconds.end());
      std::printf("%-11s R=%d | best %8.1f tiles/s | median %8.1f tiles/s | states %016llx\n", name, R,
                  double(count) / seconds.front(), double(count) / seconds[seconds.size() / 2],
                  static_cast<unsigned long long>(digest(states)));
      std::fflush(stdout);
    }
  }
  return 0;
}
