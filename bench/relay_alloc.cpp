// Heap allocations on the relay's per-chunk path. malloc, aligned_alloc and posix_memalign are
// counted (Asio allocates coroutine frames through aligned_alloc, so counting operator new alone
// would show nothing). Each iteration pushes 256 chunks of 32 KiB from a client through a relayed
// loopback connection pair to a server; the counter reports allocations per chunk, the harness's
// own few per iteration included.
#include <atomic>
#include <cstdlib>
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/relay.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<uint64_t> g_allocs{0};
}

extern "C" void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* aligned_alloc(size_t align, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
extern "C" int posix_memalign(void** out, size_t align, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  *out = __libc_memalign(align, n);
  return *out ? 0 : ENOMEM;
}

using namespace ferrox;
using namespace ferrox::common::net;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kChunk = 32768;
constexpr int kChunksPerIteration = 256;

Task<std::pair<ConnPtr, ConnPtr>> SocketPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = *TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto [dialed, accepted] = co_await (TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
  listener->Close();
  co_return std::pair<ConnPtr, ConnPtr>{*dialed, *accepted};
}

struct Fixture {
  ConnPtr client, server;
  std::vector<std::byte> out = std::vector<std::byte>(kChunk, std::byte{'x'});
  std::vector<std::byte> in = std::vector<std::byte>(kChunk);
};

Task<void> Push(Fixture& f) {
  for (int i = 0; i < kChunksPerIteration; ++i) co_await f.client->Write(f.out);
}
Task<void> Pull(Fixture& f) {
  size_t want = kChunk * kChunksPerIteration;
  while (want > 0) {
    auto r = co_await f.server->Read(std::span(f.in).first(std::min(want, kChunk)));
    if (r.err) co_return;
    want -= r.n;
  }
}

void BM_RelayChunkAllocations(benchmark::State& state) {
  auto ex = common::runtime::MakeStrand(common::runtime::IoExecutor());
  Fixture f;
  asio::co_spawn(ex, [&]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();
    f.client = client;
    f.server = server;
    asio::co_spawn(co_await asio::this_coro::executor, Relay(inbound, outbound), asio::detached);
  }, asio::use_future).get();

  uint64_t allocs = 0, chunks = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocs.load();
    asio::co_spawn(ex, Push(f) && Pull(f), asio::use_future).get();
    allocs += g_allocs.load() - before;
    chunks += kChunksPerIteration;
  }
  state.counters["allocs_per_chunk"] = static_cast<double>(allocs) / static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<int64_t>(chunks * kChunk));
  f.client->Close();
  f.server->Close();
}
BENCHMARK(BM_RelayChunkAllocations)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
