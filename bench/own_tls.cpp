// Our TLS 1.3 engine against OpenSSL behind the same stream interface, over the engine's TCP
// connections on loopback (AES-128-GCM, X25519, a P-256 certificate): bulk throughput of one
// connection, and sequential handshakes per second on fresh connections.
// Prints each figure, the handshake ratio and, last, "own tls/openssl bulk throughput ratio: R".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "conn_pair.hpp"
#include "component/ca/keypair.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/stream.hpp"

using namespace ferrox;
using namespace ferrox::component;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";

using Pair = bench::ConnPair;
// A client and a server stream over a connected pair.
using MakeStreams = std::function<std::pair<tls::StreamPtr, tls::StreamPtr>(const Pair&)>;

MakeStreams Own(const ca::KeyPairPtr& pair) {
  auto server_cfg = std::make_shared<tls::Config>();
  server_cfg->certificates.push_back(pair);
  server_cfg->cipher_suites = {kSuite};
  server_cfg->curve_preferences = {tls::engine::kGroupX25519};
  server_cfg->session_tickets_disabled = true;
  auto client_cfg = std::make_shared<tls::Config>();
  client_cfg->insecure_skip_verify = true;
  client_cfg->cipher_suites = {kSuite};
  client_cfg->curve_preferences = {tls::engine::kGroupX25519};
  return [=](const Pair& p) {
    auto c = *tls::engine::EngineStream::Client(p.first, client_cfg, tls::engine::EngineStream::PlainRecipe(*client_cfg));
    auto s = *tls::engine::EngineStream::Server(p.second, server_cfg);
    return std::pair<tls::StreamPtr, tls::StreamPtr>{c, s};
  };
}

MakeStreams Openssl(const ca::KeyPairPtr& pair) {
  auto server_cfg = std::make_shared<tls::Config>();
  server_cfg->certificates.push_back(pair);
  server_cfg->min_version = tls::kVersionTLS13;
  server_cfg->cipher_suites = {kSuite};
  server_cfg->curve_preferences = {tls::engine::kGroupX25519};
  server_cfg->session_tickets_disabled = true;
  auto client_cfg = std::make_shared<tls::Config>();
  client_cfg->insecure_skip_verify = true;
  client_cfg->min_version = tls::kVersionTLS13;
  client_cfg->cipher_suites = {kSuite};
  client_cfg->curve_preferences = {tls::engine::kGroupX25519};
  return [=](const Pair& p) {
    return std::pair<tls::StreamPtr, tls::StreamPtr>{*tls::Stream::Client(p.first, client_cfg),
                                                     *tls::Stream::Server(p.second, server_cfg)};
  };
}

// Bytes per second from the server to the client after the handshake.
double Bulk(const MakeStreams& make, size_t total) {
  asio::io_context ioc;
  auto [client, server] = make(bench::LoopbackConnPair(ioc));
  auto sender = asio::co_spawn(
      ioc,
      [](tls::StreamPtr s, size_t total) -> Task<void> {
        // A failed side closes its stream, so that the other one does not wait for ever.
        if (co_await s->Handshake()) {
          s->Close();
          co_return;
        }
        std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
        for (size_t sent = 0; sent < total; sent += kChunk) {
          if ((co_await s->Write(chunk)).err) {
            s->Close();
            co_return;
          }
        }
      }(server, total),
      asio::use_future);
  auto receiver = asio::co_spawn(
      ioc,
      [](tls::StreamPtr s, size_t total) -> Task<double> {
        if (co_await s->Handshake()) {
          s->Close();
          co_return 0.0;
        }
        auto start = std::chrono::steady_clock::now();
        std::vector<std::byte> buf(kChunk);
        size_t got = 0;
        while (got < total) {
          IoResult r = co_await s->Read(buf);
          got += r.n;
          if (r.err) break;
        }
        s->Close();
        std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
        co_return static_cast<double>(got) / secs.count();
      }(client, total),
      asio::use_future);
  std::thread second([&] { ioc.run(); });
  ioc.run();
  second.join();
  sender.get();
  return receiver.get();
}

// Full handshakes per second, one after another, each on a fresh connection pair (made outside
// the timed part).
double Handshakes(const MakeStreams& make, int count) {
  asio::io_context ioc;
  std::vector<Pair> pairs;
  for (int i = 0; i < count; ++i) pairs.push_back(bench::LoopbackConnPair(ioc));
  auto done = asio::co_spawn(
      ioc,
      [](std::vector<Pair> pairs, MakeStreams make) -> Task<double> {
        auto start = std::chrono::steady_clock::now();
        int ok = 0;
        for (const auto& p : pairs) {
          auto [c, s] = make(p);
          // Both sides at once: a spawned awaitable would start only when awaited, after the
          // client's handshake that waits for it.
          using namespace asio::experimental::awaitable_operators;
          auto [err, serr] = co_await (c->Handshake() && s->Handshake());
          if (!err && !serr) ++ok;
          c->Close();
          s->Close();
        }
        std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
        co_return ok / secs.count();
      }(std::move(pairs), make),
      asio::use_future);
  ioc.run();
  return done.get();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int handshakes = argc > 3 ? std::atoi(argv[3]) : 500;
  auto generated = ca::NewRandomTLSKeyPair("p256");
  auto pair = *ca::X509KeyPair(generated->cert_pem, generated->key_pem);
  const MakeStreams own = Own(pair), openssl = Openssl(pair);
  double own_bulk = 0, openssl_bulk = 0, own_hs = 0, openssl_hs = 0;
  // Alternate the two so that drift of the machine's load affects both alike; keep the best.
  for (int i = 0; i < runs; ++i) {
    openssl_bulk = std::max(openssl_bulk, Bulk(openssl, mib * 1024 * 1024));
    own_bulk = std::max(own_bulk, Bulk(own, mib * 1024 * 1024));
    openssl_hs = std::max(openssl_hs, Handshakes(openssl, handshakes));
    own_hs = std::max(own_hs, Handshakes(own, handshakes));
  }
  std::printf("openssl bulk: %.1f MB/s\n", openssl_bulk / 1e6);
  std::printf("own tls bulk: %.1f MB/s\n", own_bulk / 1e6);
  std::printf("openssl handshakes: %.0f/s\n", openssl_hs);
  std::printf("own tls handshakes: %.0f/s\n", own_hs);
  std::printf("own tls/openssl handshake ratio: %.2f\n", own_hs / openssl_hs);
  std::printf("own tls/openssl bulk throughput ratio: %.2f\n", own_bulk / openssl_bulk);
  return 0;
}
