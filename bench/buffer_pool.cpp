// Buffer pool: one Get/Put pair per iteration, on one thread and on several at once, beside the
// general allocator for comparison, and a handoff where another thread returns the array.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "common/buf/buffer.hpp"
#include "common/pool/allocator.hpp"

namespace {

using namespace ferrox::common;

void BM_PoolGetPut(benchmark::State& state) {
  const auto size = state.range(0);
  for (auto _ : state) {
    pool::Slice s = pool::Get(size);
    s.data[0] = std::byte{1};
    benchmark::DoNotOptimize(s.data);
    (void)pool::Put(s);
  }
}
BENCHMARK(BM_PoolGetPut)->Arg(64)->Arg(2048)->Arg(16384)->Arg(32768)->Arg(65536)->ThreadRange(1, 8);

void BM_NewDelete(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = new std::byte[size];
    p[0] = std::byte{1};
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
}
BENCHMARK(BM_NewDelete)->Arg(64)->Arg(2048)->Arg(16384)->Arg(32768)->Arg(65536)->ThreadRange(1, 8);

void BM_PacketBuffer(benchmark::State& state) {
  for (auto _ : state) {
    buf::Buffer b = buf::NewPacket();
    benchmark::DoNotOptimize(b.FreeBytes().data());
  }
}
BENCHMARK(BM_PacketBuffer)->ThreadRange(1, 8);

// A batch taken on this thread and returned on another (a datagram read here, released there).
void BM_CrossThreadBatch(benchmark::State& state) {
  constexpr int kBatch = 64;
  for (auto _ : state) {
    std::vector<pool::Slice> batch;
    batch.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) batch.push_back(pool::Get(16384));
    std::thread([&batch] {
      for (auto& s : batch) (void)pool::Put(s);
    }).join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CrossThreadBatch);

}  // namespace

BENCHMARK_MAIN();
