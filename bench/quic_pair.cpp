// One stream of bulk data over our QUIC client and server on loopback, with each of our senders,
// and the same over our TLS stream on TCP. Prints the rate and the CPU seconds per Gbit of each
// and, last, "quic bbr/tcp tls throughput ratio: R". Used by scripts/bench/quic.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/udp_conn.hpp"
#include "common/net/wrapper_conn.hpp"
#include "component/ca/keypair.hpp"
#include "component/tls/stream.hpp"
#include "log/log.hpp"
#include "transport/quic/congestion/brutal.hpp"
#include "transport/quic/congestion/select.hpp"
#include "transport/quic/endpoint.hpp"
#include "pair_support.hpp"

using namespace ferrox;
namespace quic = ferrox::transport::quic;
using tcp = asio::ip::tcp;

namespace {

// User plus system time of the whole process, so work on both ends of a transfer is counted
// together. The value grows over the process's life; only the difference between two calls
// describes one run.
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

// A writer that puts its bytes straight into the room the connection offers in its send buffer
// (as a relay's copy does), where it offers any; elsewhere a plain write.
class RoomWriter final : public common::net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  // Each pass asks for room for what is still unsent, copies into it and commits it, until `data`
  // is used up. On an error the result carries the bytes committed by then, so a caller can tell a
  // partial write from none.
  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (!inner_->OffersWriteRoom()) co_return co_await inner_->Write(data);
    size_t done = 0;
    while (done < data.size()) {
      auto [room, err] = co_await inner_->WriteRoom(data.size() - done);
      if (err) co_return IoResult{done, err};
      // The room may be smaller or larger than what was asked for; the minimum keeps the copy
      // inside both buffers.
      const size_t n = std::min(room.size(), data.size() - done);
      std::memcpy(room.data(), data.data() + done, n);
      IoResult w = co_await inner_->CommitWrite(n);
      // Progress follows what the commit reports, not `n`: if 1000 bytes were copied and 600
      // taken, the next pass copies again from byte 600.
      done += w.n;
      if (w.err) co_return IoResult{done, w.err};
    }
    co_return IoResult{done, Error{}};
  }
  using Conn::Write;
};

// Wraps an opener so that its connection writes through RoomWriter. A null from `open` stays null,
// which BulkRate's writer checks for before using the stream.
bench::OpenEnd ThroughRoom(bench::OpenEnd open) {
  return [open = std::move(open)]() -> Task<common::net::ConnPtr> {
    auto c = co_await open();
    co_return c ? std::make_shared<RoomWriter>(std::move(c)) : nullptr;
  };
}

// The rate the reader of a bulk transfer saw, and the CPU time it cost. The writer goes through
// the connection's send-buffer room where it has one.
Run Transfer(asio::io_context& ioc, bench::OpenEnd writer_side, bench::OpenEnd reader_side, size_t total) {
  // Taken before either end opens, so the CPU figure includes the handshakes, while the rate is
  // timed only once the reader's end is open.
  const double cpu0 = CpuSeconds();
  Run run;
  run.bytes_per_second = bench::BulkRate(ioc, ThroughRoom(std::move(writer_side)), std::move(reader_side), total);
  // Decimal gigabits: 256 MiB is 268435456 bytes, or about 2.147 Gbit.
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
  // Port 0 lets the system pick a free port; the client learns it from the server's LocalAddr
  // below.
  auto spc = *common::net::UdpConn::Listen(ioc.get_executor(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto server = *quic::Server::Listen(spc, so);
  // These holders keep a reference to each connection after the opening coroutines, which return
  // only a stream, have finished. The client's is also needed for the close at the end.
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
        // A QUIC peer learns of a stream only when something arrives on it. The server is the one
        // that sends the bulk data, so without these bytes it would stay in AcceptStream and the
        // transfer would not start.
        co_await (*s)->Write(std::string_view("go"));
        co_return *s;
      },
      total + 2);
  // Still null when the dial failed.
  if (*client_conn) (*client_conn)->Close();
  server->Close();
  // BulkRate has stopped and restarted the context, so it can run again here to let the closes
  // proceed. The time limit bounds this even if work remains.
  ioc.run_for(std::chrono::milliseconds(200));
  return run;
}

Run OverTls(const component::ca::RandomKeyPair& kp, size_t total) {
  namespace tls = component::tls;
  asio::io_context ioc;
  auto [client, server] = bench::LoopbackConnPair(ioc);
  auto pair = *component::ca::X509KeyPair(kp.cert_pem, kp.key_pem);
  auto server_cfg = std::make_shared<tls::Config>();
  server_cfg->certificates.push_back(pair);
  // QUIC's handshake is TLS 1.3, so the TCP side is held to the same version.
  server_cfg->min_version = tls::kVersionTLS13;
  auto client_cfg = std::make_shared<tls::Config>();
  client_cfg->insecure_skip_verify = true;
  client_cfg->min_version = tls::kVersionTLS13;
  return Transfer(ioc, bench::AfterHandshake(*tls::Stream::Server(server, server_cfg)),
                  bench::AfterHandshake(*tls::Stream::Client(client, client_cfg)), total);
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
  // The lambda keeps only the pointer `n`, so names must outlive the factory; the string literals
  // below do.
  auto named = [](const char* n) {
    return quic::SenderFactory([n](uint16_t size) { return quic::congestion::NewSender(n, 0, size); });
  };
  // The brutal row's 250'000'000 bytes per second times 8 gives the 2 Gbit/s in its name. The last
  // row has an empty factory, so neither end is given one of our senders.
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
    // BENCH_ONLY has to equal a row's full name, such as "bbr_zuna_v1"; a value matching none
    // skips every QUIC row. The TLS run below takes place regardless.
    if (const char* only = std::getenv("BENCH_ONLY"); only && std::string_view(only) != row.name) continue;
    const Run r = OverQuic(kp, row.factory, total);
    if (std::string_view(row.name) == "bbr") bbr = r.bytes_per_second;
    std::printf("quic %-20s %8.1f Mbit/s  %6.2f CPU s/Gbit\n", row.name, r.bytes_per_second * 8 / 1e6, r.cpu_per_gbit);
  }
  const Run t = OverTls(kp, total);
  std::printf("tcp tls                   %8.1f Mbit/s  %6.2f CPU s/Gbit\n", t.bytes_per_second * 8 / 1e6, t.cpu_per_gbit);
  // When the bbr row was filtered out, `bbr` is still 0 and the ratio prints as 0.000; the check
  // avoids dividing by zero after a failed TLS run.
  std::printf("quic bbr/tcp tls throughput ratio: %.3f\n", t.bytes_per_second > 0 ? bbr / t.bytes_per_second : 0.0);
  return 0;
}
