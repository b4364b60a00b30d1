// Kernel benchmark, torch-free: the products of every tier this processor
// runs, straight through the kernel entries, in G weights per second per
// core, at 1, 2 (and on request more) threads, on hot weights (one matrix,
// reused) and cold weights (a new matrix every call, rotating over more
// packed words than any cache holds), beside each tier's decode-only
// ceiling and the rate of its Hadamard transform (beside the portable
// one's). Several threads share a call as the tensor layer shares it: its
// blocks in chunks that each thread takes as it finishes the one before.
// Beside each count of several threads, "busy" is what the cores give when
// that many of them are busy: every thread runs the whole one-thread
// product at once, each on its own output. On a shared or virtual machine
// cores slow down as others work (a shared clock budget, hyperthread
// siblings of other guests), so the split's per-core rate over the busy one
// is what the split itself loses, and the busy rate over one thread's what
// the processor does.
//
// Every figure is the median of interleaved rounds: in each round every
// variant (hot and cold, each thread count) runs once, one after the
// other, so a disturbance of the shared machine hits them alike.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_cases.h"
#include "kernels/zor_fht_cpu.h"
#include "kernels/zor_trellis_cpu.h"

using namespace zor_cpu;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Worker threads for the runs of several threads. Between the calls of one
// run they spin, as the tensor layer's OpenMP threads do, so that waking
// them costs no more than there; after about a millisecond without work
// they sleep, so that they do not disturb the single-thread runs.
class Pool {
 public:
  explicit Pool(int workers) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_.store(true);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Runs job on the calling thread and on threads - 1 workers at once;
  // returns when every one of them has finished it.
  void run(int threads, const std::function<void()>& job) {
    job_ = &job;
    running_.store(threads - 1);
    wanted_.store(threads - 1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      generation_.fetch_add(1);
    }
    cv_.notify_all();
    job();
    while (running_.load() > 0) std::this_thread::yield();
  }

 private:
  void loop() {
    uint64_t seen = 0;
    for (;;) {
      const auto spin_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      while (generation_.load() == seen && !stop_.load() && std::chrono::steady_clock::now() < spin_end) {
      }
      if (generation_.load() == seen && !stop_.load()) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_.load() || generation_.load() != seen; });
      }
      if (stop_.load()) return;
      seen = generation_.load();
      if (wanted_.fetch_sub(1) <= 0) continue;  // enough workers took this job
      (*job_)();
      running_.fetch_sub(1);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> wanted_{0}, running_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct Options {
  bool quick = false;                 // fewer rounds and cases
  bool lut = false;                   // also the table gather
  std::vector<int> bits = {1, 2, 3, 4};
  std::vector<int> rows = {1, 2, 4, 8};
  std::vector<std::string> tiers;     // empty: every available tier
  std::vector<int> threads = {1, 2};  // thread counts, the first the baseline of the ratios
  int rounds = 7;
};

uint64_t g_rng = 0x9E3779B97F4A7C15ull;
uint16_t random_word() {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return uint16_t(g_rng >> 32);
}

// Packed words for the cold runs: every word pattern is a valid packed
// tensor, so consecutive slices of one large random buffer are distinct
// matrices.
constexpr size_t kColdBytes = size_t(640) << 20;
std::vector<uint16_t>& cold_pool() {
  static std::vector<uint16_t> pool = [] {
    std::vector<uint16_t> p(kColdBytes / 2);
    for (auto& w : p) w = random_word();
    return p;
  }();
  return pool;
}

struct Case {
  const Kernels* kern;
  int64_t m, k, B;
  int R;
};

// One call of the product over blocks [b0, b1).
void product(const Case& c, const uint16_t* packed, const float* x, float* y, int64_t b0,
             int64_t b1) {
  if (c.B == 1) {
    c.kern->matvec(packed, x, y, c.m, c.k, c.R, 1.0f, false, b0, b1);
  } else {
    c.kern->matmul(packed, x, y, c.B, c.m, c.k, c.R, 1.0f, false, b0, b1);
  }
}

// Seconds per call over enough calls to last about 20 ms.
// With busy, every thread runs the whole product at once (its own output
// in y, which then holds threads outputs) instead of sharing it.
double time_calls(const Case& c, bool cold, int threads, bool busy, Pool& pool, const float* x, float* y,
                  const std::vector<uint16_t>& hot) {
  const size_t words = size_t(c.m / 16) * size_t(c.k / 16) * 16 * size_t(c.R);
  std::vector<uint16_t>& pool_words = cold_pool();
  static size_t offset = 0;
  auto weights = [&]() -> const uint16_t* {
    if (!cold) return hot.data();
    if (offset + words > pool_words.size()) offset = 0;
    const uint16_t* p = pool_words.data() + offset;
    offset += words;
    return p;
  };
  const int64_t blocks = c.m / 32;
  const int64_t chunk = blocks_per_chunk(blocks, threads, c.B);
  const int64_t chunks = (blocks + chunk - 1) / chunk;
  auto call = [&](const uint16_t* packed) {
    if (busy) {
      std::atomic<int64_t> next{0};
      pool.run(threads, [&] { product(c, packed, x, y + next.fetch_add(1) * c.B * c.m, 0, blocks); });
      return;
    }
    if (chunks == 1) {
      product(c, packed, x, y, 0, blocks);
      return;
    }
    std::atomic<int64_t> next{0};
    pool.run(int(std::min<int64_t>(threads, chunks)), [&] {
      for (int64_t i; (i = next.fetch_add(1)) < chunks;) {
        product(c, packed, x, y, i * chunk, std::min(blocks, (i + 1) * chunk));
      }
    });
  };
  const double weights_per_call = double(c.m) * double(c.k);
  const int calls = int(std::clamp(2e7 / (weights_per_call * double(c.B)) * 4 * (busy ? 1 : threads), 1.0, 20000.0));
  call(weights());  // warm the code and the arranged activations
  const double t0 = now();
  for (int i = 0; i < calls; ++i) call(weights());
  return (now() - t0) / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One way of running a tier's products: one of its decode formulations
// with the arithmetic decode, or with the table gather.
struct Variant {
  std::string label;
  const Kernels* kern;
  DecodeVariant decode;
};

// Every variant of one case, interleaved round by round; a row per variant,
// the later ones with the median over rounds of their speed relative to the
// first's (hot and cold, one thread).
void run_case(const char* tier, const std::vector<Variant>& variants, const Case& shape,
              const char* geometry, const Options& opt, Pool& pool) {
  const Case& c = shape;
  std::vector<uint16_t> hot(size_t(c.m / 16) * size_t(c.k / 16) * 16 * size_t(c.R));
  for (auto& w : hot) w = random_word();
  const int most = *std::max_element(opt.threads.begin(), opt.threads.end());
  std::vector<float> x(size_t(c.B * c.k)), y(size_t(c.B * c.m) * size_t(most));
  for (auto& v : x) v = float(int(random_word() % 2001) - 1000) / 1000.0f;
  const size_t n = variants.size(), nt = opt.threads.size();
  // Seconds of each round, [variant][cold][thread count]; busy[thread
  // count] of the first variant, hot.
  std::vector<std::vector<double>> t(n * 2 * nt), busy(nt);
  auto at = [&](size_t v, int cold, size_t i) -> std::vector<double>& { return t[(v * 2 + size_t(cold)) * nt + i]; };
  for (int round = 0; round < opt.rounds; ++round) {
    for (size_t v = 0; v < n; ++v) {
      g_decode_variant.store(variants[v].decode);
      Case cv = c;
      cv.kern = variants[v].kern;
      for (int cold = 0; cold < 2; ++cold) {
        for (size_t i = 0; i < nt; ++i) {
          at(v, cold, i).push_back(time_calls(cv, cold, opt.threads[i], false, pool, x.data(), y.data(), hot));
        }
      }
      for (size_t i = 0; v == 0 && i < nt; ++i) {
        if (opt.threads[i] > 1) busy[i].push_back(time_calls(cv, false, opt.threads[i], true, pool, x.data(), y.data(), hot));
      }
    }
  }
  g_decode_variant.store(DECODE_AUTO);
  const double w = double(c.m) * double(c.k);
  for (size_t v = 0; v < n; ++v) {
    std::printf("%-11s %-8s R=%d B=%d %-15s", tier, variants[v].label.c_str(), c.R, int(c.B), geometry);
    for (int cold = 0; cold < 2; ++cold) {
      std::printf(" |");
      for (size_t i = 0; i < nt; ++i) std::printf(" %6.2f", w / median(at(v, cold, i)) / 1e9 / opt.threads[i]);
    }
    std::printf(" |");
    for (size_t i = 0; i < nt; ++i) {
      if (opt.threads[i] == 1) continue;
      if (v == 0) std::printf(" %6.2f", w / median(busy[i]) / 1e9);
      else std::printf(" %6s", "");
    }
    if (v > 0) {
      std::printf(" |");
      for (int cold = 0; cold < 2; ++cold) {
        const std::vector<double>& first = at(0, cold, 0);
        const std::vector<double>& mine = at(v, cold, 0);
        std::vector<double> ratio;
        for (size_t r = 0; r < mine.size(); ++r) ratio.push_back(first[r] / mine[r]);
        std::printf(" x%.2f", median(ratio));
      }
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The decode-only ceiling of every formulation of a tier, interleaved:
// medians over rounds, G weights per second.
std::vector<double> decode_peak_rates(const KernelProbes& probes) {
  const int64_t n = int64_t(1) << 26;
  std::vector<std::vector<double>> rates(size_t(probes.form_count));
  volatile float sink = 0.0f;
  for (int round = 0; round < 7; ++round) {
    for (int f = 0; f < probes.form_count; ++f) {
      const double t0 = now();
      sink = sink + probes.forms[f].decode_peak(n);
      rates[size_t(f)].push_back(double(n) / (now() - t0) / 1e9);
    }
  }
  std::vector<double> out;
  for (auto& r : rates) out.push_back(median(r));
  return out;
}

// G elements per second of one thread transforming one block of n floats
// again and again (the transform is its own inverse, so values stay put).
double transform_rate(BlockTransformFn transform, int64_t n) {
  std::vector<float> x(static_cast<size_t>(n));
  for (auto& v : x) v = float(int(random_word() % 2001) - 1000) / 1000.0f;
  const int calls = int(std::max<int64_t>(1, (int64_t(1) << 24) / n));
  std::vector<double> rates;
  for (int round = 0; round < 5; ++round) {
    const double t0 = now();
    for (int i = 0; i < calls; ++i) transform(x.data(), n);
    rates.push_back(double(n) * calls / (now() - t0) / 1e9);
  }
  return median(rates);
}

std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> items;
  for (size_t pos = 0; pos <= list.size();) {
    const size_t comma = std::min(list.find(',', pos), list.size());
    items.push_back(list.substr(pos, comma - pos));
    pos = comma + 1;
  }
  return items;
}

std::vector<int> int_list(const std::string& list) {
  std::vector<int> values;
  for (const std::string& item : split_list(list)) values.push_back(std::atoi(item.c_str()));
  return values;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      opt.quick = true;
      opt.rounds = 3;
    } else if (a.rfind("--tiers=", 0) == 0) {
      opt.tiers = split_list(a.substr(8));
    } else if (a.rfind("--bits=", 0) == 0) {
      opt.bits = int_list(a.substr(7));
    } else if (a.rfind("--rows=", 0) == 0) {
      opt.rows = int_list(a.substr(7));
    } else if (a == "--lut") {
      opt.lut = true;
    } else if (a.rfind("--rounds=", 0) == 0) {
      opt.rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--threads=", 0) == 0) {
      opt.threads = int_list(a.substr(10));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--tiers=a,b] [--bits=2,4] [--rows=1,8] [--threads=1,2,8] [--rounds=N] [--lut]\n",
                   argv[0]);
      return 2;
    }
  }
  if (opt.threads.empty() || *std::min_element(opt.threads.begin(), opt.threads.end()) < 1) {
    std::fprintf(stderr, "--threads takes counts of at least 1\n");
    return 2;
  }
  init_lut();
  Pool pool(*std::max_element(opt.threads.begin(), opt.threads.end()) - 1);
  std::printf("G weights/s per core; hot: one matrix reused; cold: rotating over %zu MiB of packed words\n",
              kColdBytes >> 20);
  std::string counts, several;
  for (int n : opt.threads) {
    counts += " " + std::to_string(n) + "T";
    if (n > 1) several += " " + std::to_string(n) + "T";
  }
  std::printf("%-11s %-8s %-3s %-3s %-15s | hot%s | cold%s | busy%s | %s\n", "tier", "decode", "R", "B", "geometry",
              counts.c_str(), counts.c_str(), several.c_str(), "speed over the first decode's, hot cold");
  for (unsigned t = 0; t < tier_count(); ++t) {
    const char* name = tier_entry(t).name;
    if (!opt.tiers.empty() && std::find(opt.tiers.begin(), opt.tiers.end(), name) == opt.tiers.end()) {
      continue;
    }
    if (!tier_available(t)) {
      std::printf("%-11s skipped: this processor lacks it\n", name);
      continue;
    }
    const Kernels& kern = *tier_entry(t).kernels();
    const KernelProbes& probes = *tier_entry(t).probes();
    g_decode_variant.store(DECODE_AUTO);
    // The formulation this processor runs first, then the others, then (on
    // request) the table gather.
    std::vector<Variant> variants;
    for (int f = 0; f < probes.form_count; ++f) {
      if (probes.forms[f].kernels == &kern) variants.insert(variants.begin(), {probes.forms[f].name, &kern, DECODE_AUTO});
      else variants.push_back({probes.forms[f].name, probes.forms[f].kernels, DECODE_AUTO});
    }
    if (opt.lut && t != TIER_SCALAR) variants.push_back({"lut", &kern, DECODE_LUT});
    const std::vector<double> ceilings = decode_peak_rates(probes);
    for (int f = 0; f < probes.form_count; ++f) {
      std::printf("%-11s %-8s decode-only ceiling: %.2f G weights/s per core%s\n", name,
                  probes.forms[f].name, ceilings[size_t(f)],
                  probes.forms[f].kernels == &kern ? " (the one this processor runs)" : "");
    }
    for (int64_t n : {int64_t(4096), int64_t(16384)}) {
      std::printf("%-11s Hadamard transform of %lld: %.2f G elements/s per core (portable %.2f)\n",
                  name, static_cast<long long>(n), transform_rate(kern.fht, n),
                  transform_rate(fht_inplace, n));
    }
    for (int R : opt.bits) {
      if (R < 1 || R > 4) continue;
      for (int64_t B : opt.rows) {
        if (B < 1 || B > kMaxKernelBatch || (opt.quick && B != 1 && B != 8)) continue;
        for (const auto& g : kLlmGeometries) {
          run_case(name, variants, {&kern, g.m, g.k, B, R}, g.name, opt, pool);
        }
        if (opt.quick) continue;
        for (const auto& g : kEdgeGeometries) {
          run_case(name, variants, {&kern, g.m, g.k, B, R}, g.name, opt, pool);
        }
      }
    }
  }
  return 0;
}
