// One stream of bulk data over our QUIC client and server on loopback, with each of our senders,
// and the same over our TLS stream on TCP. Prints the rate and the CPU seconds per Gbit of each
// and, last, "quic bbr/tcp tls throughput ratio: R". Used by scripts/bench/quic.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/udp_conn.hpp"
#include "component/ca/keypair.hpp"
#include "component/tls/stream.hpp"
#include "log/log.hpp"
#include "transport/quic/congestion/brutal.hpp"
#include "transport/quic/congestion/select.hpp"
#include "transport/quic/endpoint.hpp"

using namespace ferrox;
namespace quic = ferrox::transport::quic;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kChunk = 64 * 1024;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double bytes_per_second = 0;
  double cpu_per_gbit = 0;
};

// Sends `total` bytes through `w` while `r` reads them; the rate seen by the reader.
Run Transfer(asio::io_context& ioc, std::function<Task<common::net::ConnPtr>()> writer_side,
             std::function<Task<common::net::ConnPtr>()> reader_side, size_t total) {
  const double cpu0 = CpuSeconds();
  auto start = std::make_shared<std::chrono::steady_clock::time_point>();
  // The endpoints keep their loops and timers, so the context never runs out of work: the
  // reader's result stops it.
  asio::co_spawn(
      ioc,
      [](std::function<Task<common::net::ConnPtr>()> open, size_t total) -> Task<void> {
        auto s = co_await open();
        if (!s) co_return;
        std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
        for (size_t sent = 0; sent < total; sent += kChunk) {
          if ((co_await s->Write(chunk)).err) co_return;
        }
        s->CloseWrite();
        // Keep the stream until the reader has it all.
        std::vector<std::byte> sink(16);
        co_await s->Read(sink);
      }(writer_side, total),
      [](std::exception_ptr) {});
  double rate = 0;
  asio::co_spawn(
      ioc,
      [](std::function<Task<common::net::ConnPtr>()> open, size_t total,
         std::shared_ptr<std::chrono::steady_clock::time_point> start) -> Task<double> {
        auto s = co_await open();
        if (!s) co_return 0.0;
        *start = std::chrono::steady_clock::now();
        std::vector<std::byte> buf(kChunk);
        size_t got = 0;
        while (got < total) {
          IoResult r = co_await s->Read(buf);
          got += r.n;
          if (r.err) break;
        }
        std::chrono::duration<double> secs = std::chrono::steady_clock::now() - *start;
        s->Close();
        co_return static_cast<double>(got) / secs.count();
      }(reader_side, total, start),
      [&](std::exception_ptr, double r) {
        rate = r;
        ioc.stop();
      });
  // One thread, as every engine context runs: the endpoints and streams are not strand-safe.
  ioc.run();
  ioc.restart();
  Run run;
  run.bytes_per_second = rate;
  const double gbit = static_cast<double>(total) * 8 / 1e9;
  run.cpu_per_gbit = (CpuSeconds() - cpu0) / gbit;
  return run;
}

Run OverQuic(const component::ca::RandomKeyPair& kp, quic::SenderFactory sender, size_t total) {
  asio::io_context ioc;
  quic::ServerOptions so;
  so.alpn = {"bench"};
  so.cert_chain_pem = kp.cert_pem;
  so.key_pem = kp.key_pem;
  so.sender = sender;
  auto spc = *common::net::UdpConn::Listen(ioc.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto server = *quic::Server::Listen(spc, so);
  auto client_conn = std::make_shared<quic::ConnectionPtr>();
  auto server_conn = std::make_shared<quic::ConnectionPtr>();
  quic::ClientOptions co;
  co.alpn = {"bench"};
  co.insecure = true;
  co.sender = sender;
  const auto to = server->LocalAddr();
  // The server sends, the client reads: the direction a download takes.
  Run run = Transfer(
      ioc,
      [server, server_conn]() -> Task<common::net::ConnPtr> {
        auto c = co_await server->Accept();
        if (!c) co_return nullptr;
        *server_conn = *c;
        auto s = co_await (*c)->AcceptStream();
        co_return s ? *s : nullptr;
      },
      [&ioc, co, to, client_conn]() -> Task<common::net::ConnPtr> {
        auto pc = *common::net::UdpConn::Listen(ioc.get_executor(),
                                                asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto c = co_await quic::Dial(pc, to, co);
        if (!c) {
          std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
          co_return nullptr;
        }
        *client_conn = *c;
        auto s = co_await (*c)->OpenStream();
        if (!s) co_return nullptr;
        co_await (*s)->Write(std::string_view("go"));
        co_return *s;
      },
      total + 2);
  if (*client_conn) (*client_conn)->Close();
  server->Close();
  ioc.run_for(std::chrono::milliseconds(200));
  return run;
}

Run OverTls(const component::ca::RandomKeyPair& kp, size_t total) {
  namespace tls = component::tls;
  asio::io_context ioc;
  auto listener = *common::net::TcpListener::Listen(ioc.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto pair = *component::ca::X509KeyPair(kp.cert_pem, kp.key_pem);
  auto server_cfg = std::make_shared<tls::Config>();
  server_cfg->certificates.push_back(pair);
  server_cfg->min_version = tls::kVersionTLS13;
  auto client_cfg = std::make_shared<tls::Config>();
  client_cfg->insecure_skip_verify = true;
  client_cfg->min_version = tls::kVersionTLS13;
  return Transfer(
      ioc,
      [listener, server_cfg]() -> Task<common::net::ConnPtr> {
        auto c = co_await listener->Accept();
        listener->Close();
        if (!c) co_return nullptr;
        auto s = *tls::Stream::Server(*c, server_cfg);
        co_await s->Handshake();
        co_return s;
      },
      [listener, client_cfg]() -> Task<common::net::ConnPtr> {
        auto c = co_await common::net::TcpConn::Dial(co_await asio::this_coro::executor, listener->LocalEndpoint());
        if (!c) co_return nullptr;
        auto s = *tls::Stream::Client(*c, client_cfg);
        co_await s->Handshake();
        co_return s;
      },
      total);
}

}  // namespace

int main(int argc, char** argv) {
  log::SetLevel(log::LogLevel::kWarning);
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const size_t total = mib * 1024 * 1024;
  const auto kp = *component::ca::NewRandomTLSKeyPair("p256");
  struct Row {
    const char* name;
    quic::SenderFactory factory;
  };
  auto named = [](const char* n) {
    return quic::SenderFactory([n](uint16_t size) { return quic::congestion::NewSender(n, 0, size); });
  };
  const std::vector<Row> rows = {
      {"bbr", named("bbr")},
      {"bbr_zuna_v1", named("bbr_zuna_v1")},
      {"cubic", named("cubic")},
      {"new_reno", named("new_reno")},
      {"brutal 2 Gbit/s", [](uint16_t) { return std::make_unique<quic::congestion::BrutalSender>(250'000'000); }},
      {"ngtcp2's own cubic", nullptr},
  };
  double bbr = 0;
  for (const auto& row : rows) {
    if (const char* only = std::getenv("BENCH_ONLY"); only && std::string_view(only) != row.name) continue;
    const Run r = OverQuic(kp, row.factory, total);
    if (std::string_view(row.name) == "bbr") bbr = r.bytes_per_second;
    std::printf("quic %-20s %8.1f Mbit/s  %6.2f CPU s/Gbit\n", row.name, r.bytes_per_second * 8 / 1e6, r.cpu_per_gbit);
  }
  const Run t = OverTls(kp, total);
  std::printf("tcp tls                   %8.1f Mbit/s  %6.2f CPU s/Gbit\n", t.bytes_per_second * 8 / 1e6, t.cpu_per_gbit);
  std::printf("quic bbr/tcp tls throughput ratio: %.3f\n", t.bytes_per_second > 0 ? bbr / t.bytes_per_second : 0.0);
  return 0;
}
