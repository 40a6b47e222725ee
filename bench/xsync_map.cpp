// The concurrent map's Load and Store on 1 to 8 threads, against an unordered_map behind a
// std::shared_mutex. Reported time is per operation per thread.
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include <benchmark/benchmark.h>

#include "common/xsync/map.hpp"

namespace {

// Runs the same three workloads against both map types through a common Load/Store interface. Each
// type has one prefilled map, shared by all threads and by all its benchmarks. Every key maps to
// itself and stores write that same value back, so the contents and size stay constant whatever
// the order of the runs.
constexpr uint64_t kKeys = 100000;

class LockedMap {
 public:
  std::pair<uint64_t, bool> Load(uint64_t k) {
    std::shared_lock lock(mu_);
    auto it = m_.find(k);
    return it == m_.end() ? std::pair<uint64_t, bool>{0, false} : std::pair{it->second, true};
  }
  void Store(uint64_t k, uint64_t v) {
    std::unique_lock lock(mu_);
    m_[k] = v;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<uint64_t, uint64_t> m_;
};

// The map is filled once per type: the static's initialiser runs in one thread while others wait.
// Callers ask for it before their timed loop, so filling is not measured.
template <typename M>
M& Filled() {
  static M* m = [] {
    auto* p = new M;
    for (uint64_t k = 0; k < kKeys; ++k) p->Store(k, k);
    return p;
  }();
  return *m;
}

template <typename M>
void BM_Load(benchmark::State& state) {
  M& m = Filled<M>();
  // Seeding by thread index gives each thread its own key sequence, repeated identically from run
  // to run.
  std::mt19937_64 rng(state.thread_index());
  uint64_t sum = 0;
  for (auto _ : state) sum += m.Load(rng() % kKeys).first;
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

template <typename M>
void BM_Store(benchmark::State& state) {
  M& m = Filled<M>();
  std::mt19937_64 rng(state.thread_index() + 100);
  for (auto _ : state) {
    const uint64_t k = rng() % kKeys;
    m.Store(k, k);
  }
  state.SetItemsProcessed(state.iterations());
}

// 90 % loads, 10 % stores.
template <typename M>
void BM_Mixed(benchmark::State& state) {
  M& m = Filled<M>();
  std::mt19937_64 rng(state.thread_index() + 200);
  uint64_t sum = 0;
  for (auto _ : state) {
    const uint64_t r = rng();
    const uint64_t k = r % kKeys;
    // The upper 32 bits choose the operation, so the choice is not tied to the key's low digits.
    // An upper half of 20 stores, 21 loads.
    if ((r >> 32) % 10 == 0) {
      m.Store(k, k);
    } else {
      sum += m.Load(k).first;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

using XMap = ferrox::common::xsync::Map<uint64_t, uint64_t>;

}  // namespace

// Wall time is used because a thread waiting for a lock consumes little CPU time. The range runs
// 1, 2, 4 and 8 threads.
BENCHMARK_TEMPLATE(BM_Load, XMap)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Load, LockedMap)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Store, XMap)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Store, LockedMap)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Mixed, XMap)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Mixed, LockedMap)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK_MAIN();
