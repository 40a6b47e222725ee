// Heap allocations on the relay's per-chunk path. malloc, aligned_alloc and posix_memalign are
// counted (Asio allocates coroutine frames through aligned_alloc, so counting operator new alone
// would show nothing). Each iteration pushes 256 chunks of 32 KiB from a client through a relayed
// loopback connection pair to a server, once through the chunk copy and once through the splice
// path; the counter reports allocations per chunk.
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
#include "common/net/splice.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"

#include "alloc_counter.hpp"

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

// One chunk at a time: written into the client socket, then read whole from the server socket
// once the relay has moved it. Counts the allocations made meanwhile (the relay's and these
// reads' and writes'), not those of starting the task.
Task<uint64_t> PushPull(Fixture& f) {
  const uint64_t before = g_allocs.load();
  for (int i = 0; i < kChunksPerIteration; ++i) {
    co_await f.client->Write(f.out);
    size_t want = kChunk;
    while (want > 0) {
      auto r = co_await f.server->Read(std::span(f.in).first(want));
      if (r.err) co_return g_allocs.load() - before;
      want -= r.n;
    }
  }
  co_return g_allocs.load() - before;
}

void BM_RelayChunkAllocations(benchmark::State& state) {
  SetDirectTransfer(state.range(0) != 0);
  auto ex = common::runtime::MakeStrand(common::runtime::IoExecutor());
  Fixture f;
  asio::co_spawn(ex, [&]() -> Task<void> {
    auto [client, inbound] = co_await SocketPair();
    auto [outbound, server] = co_await SocketPair();
    f.client = client;
    f.server = server;
    asio::co_spawn(co_await asio::this_coro::executor, Relay(inbound, outbound), asio::detached);
  }, asio::use_future).get();

  // Warm up: the first chunks fill Asio's per-thread frame caches.
  asio::co_spawn(ex, PushPull(f), asio::use_future).get();
  uint64_t allocs = 0, chunks = 0;
  for (auto _ : state) {
    allocs += asio::co_spawn(ex, PushPull(f), asio::use_future).get();
    chunks += kChunksPerIteration;
  }
  state.counters["allocs_per_chunk"] = static_cast<double>(allocs) / static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<int64_t>(chunks * kChunk));
  f.client->Close();
  f.server->Close();
}
BENCHMARK(BM_RelayChunkAllocations)->ArgName("splice")->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
