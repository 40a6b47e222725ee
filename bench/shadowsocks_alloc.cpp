// Heap allocations and speed on the Shadowsocks encrypted path. Each iteration writes 256 chunks
// of 32 KiB through a client-side codec into a loopback socket and reads them back through a
// server-side codec; malloc, aligned_alloc and posix_memalign are counted (Asio allocates
// coroutine frames through aligned_alloc), and the counter reports the allocations of the thread
// that runs both codecs, per chunk, once the connection is set up: counting starts when the first chunk of an iteration has been written, so
// the iteration's own start (its task, the pair of awaited loops) is left out. The 2022 method runs
// its own server side, which takes the request (the target, sent once before the first iteration).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/shadowsocks/shadowaead2022/stream.hpp"
#include "transport/socks5/socks5.hpp"

#include "alloc_counter.hpp"

using bench::t_allocs;
using namespace ferrox;
using namespace ferrox::common::net;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kChunk = 32768;
constexpr int kChunksPerIteration = 256;

struct Fixture {
  ConnPtr client, server;
  std::vector<std::byte> out = std::vector<std::byte>(kChunk, std::byte{'x'});
  std::vector<std::byte> in = std::vector<std::byte>(kChunk);
  uint64_t start = 0;  // the counter after the iteration's first chunk
};

Task<void> Writer(Fixture& f) {
  for (int i = 0; i < kChunksPerIteration; ++i) {
    co_await f.client->Write(f.out);
    if (i == 0) f.start = t_allocs;
  }
}
Task<void> Reader(Fixture& f) {
  size_t want = kChunk * kChunksPerIteration;
  while (want > 0) {
    auto r = co_await f.server->Read(std::span(f.in).first(std::min(want, kChunk)));
    if (r.err) co_return;
    want -= r.n;
  }
}
Task<uint64_t> PushPull(Fixture& f) {
  co_await (Writer(f) && Reader(f));
  co_return t_allocs - f.start;
}

namespace ss2022 = transport::shadowsocks::shadowaead2022;

// The server side of `method` over `accepted`: the codec itself, or for a 2022 method (`key` set)
// its server connection, which reads the request's target before any data.
Task<ConnPtr> ServerSide(const transport::shadowsocks::core::Cipher& cipher, const char* method, const char* key,
                         ConnPtr accepted) {
  if (key == nullptr) co_return cipher.StreamConn(std::move(accepted));
  auto state = std::make_shared<ss2022::ServerState>();
  state->keys = *ss2022::ServerKeys::Single(*ss2022::FindMethod(method), key);
  co_return ss2022::Conn::Server(std::move(accepted), std::move(state));
}

void BM_ShadowsocksChunks(benchmark::State& state, const char* method, const char* key) {
  auto ex = common::runtime::MakeStrand(common::runtime::IoExecutor());
  auto cipher = *transport::shadowsocks::core::PickCipher(method, {}, key ? key : "bench");
  Fixture f;
  asio::co_spawn(ex, [&]() -> Task<void> {
    auto listener = *TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto [dialed, accepted] = co_await (TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
    listener->Close();
    int one = 1;  // as the engine's connections should be: no write waits for an acknowledgement
    setsockopt((*dialed)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt((*accepted)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    f.client = cipher->StreamConn(*dialed);
    f.server = co_await ServerSide(*cipher, method, key, *accepted);
    if (key != nullptr) {
      co_await f.client->Write(transport::socks5::ParseAddr("127.0.0.1:80").AsBytes());
      (void)co_await transport::socks5::ReadAddr(*f.server);
    }
  }, asio::use_future).get();
  // Warm up: the salts go out, the AEAD contexts and Asio's frame caches fill.
  asio::co_spawn(ex, PushPull(f), asio::use_future).get();
  uint64_t allocs = 0, chunks = 0;
  for (auto _ : state) {
    allocs += asio::co_spawn(ex, PushPull(f), asio::use_future).get();
    chunks += kChunksPerIteration - 1;
  }
  state.counters["allocs_per_chunk"] = static_cast<double>(allocs) / static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<int64_t>(chunks * kChunk));
  f.client->Close();
  f.server->Close();
}
BENCHMARK_CAPTURE(BM_ShadowsocksChunks, aes_128_gcm, "aes-128-gcm", nullptr)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ShadowsocksChunks, chacha20_ietf_poly1305, "chacha20-ietf-poly1305", nullptr)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ShadowsocksChunks, aes_128_ctr, "aes-128-ctr", nullptr)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_ShadowsocksChunks, ss2022_blake3_aes_128_gcm, "2022-blake3-aes-128-gcm",
                  "AAECAwQFBgcICQoLDA0ODw==")
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
