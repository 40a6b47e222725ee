/*
 * Drives the sniffing dispatcher over real loopback sockets while time comes from a manual clock.
 * A table of cases feeds one parameterized test: each row adjusts a base configuration and a
 * connection's metadata, the client sends its bytes, and TCPSniff is judged by its result, the
 * rewritten metadata, the failure count, the log and the read deadlines it set. ClockedConn sits
 * under the buffered connection and moves the clock where the client is meant to stay silent, so
 * no case waits for a real timeout. Separate tests cover the failure cache over several
 * connections, and the building of sniffers and the choice of UDP senders.
 */
#include <functional>
#include <mutex>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "hello_builder.hpp"
#include "log/log.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"

namespace ferrox::component::sniffer {
namespace {

using namespace asio::experimental::awaitable_operators;
using common::net::ConnPtr;
using common::net::IPAddr;
using testing::hello::Bytes;
using ferrox::testing::LogCapture;

// Matches whole names exactly, case included; a subdomain of a listed name does not match.
class Names final : public constant::DomainMatcher {
 public:
  explicit Names(std::set<std::string> names) : names_(std::move(names)) {}
  bool MatchDomain(std::string_view d) const override { return names_.contains(std::string(d)); }

 private:
  std::set<std::string> names_;
};

class Addresses final : public constant::IpMatcher {
 public:
  // The text must be a valid address, since the parse result is unwrapped without a check.
  explicit Addresses(std::string ip) : ip_(IPAddr::Parse(ip).value()) {}
  bool MatchIp(const IPAddr& ip) const override { return ip == ip_; }

 private:
  IPAddr ip_;
};

// Stands between the dispatcher and the accepted socket. Every read deadline the dispatcher sets
// is recorded as a wait; for the waits a case marks silent, the test clock is moved to the
// deadline before it takes effect, as if the client had stayed silent that long.
class ClockedConn final : public common::net::WrapperConn {
 public:
  ClockedConn(ConnPtr inner, ManualClock& clock, std::set<size_t> silent, std::function<void(size_t)> on_wait)
      : WrapperConn(std::move(inner)), clock_(clock), silent_(std::move(silent)), on_wait_(std::move(on_wait)) {}

  // The order matters. The wait is recorded first, so its length is measured before the clock
  // moves; then the callback may send more data; then a silent wait moves the clock up to the
  // deadline, so the inner connection receives one that is already due. Clearing the deadline with
  // kNoDeadline is passed on without counting as a wait.
  Error SetReadDeadline(common::net::Deadline d) override {
    if (d != common::net::kNoDeadline) {
      waits.push_back(d.Instant() - clock_.Monotonic());
      if (on_wait_) on_wait_(waits.size());
      if (silent_.contains(waits.size())) clock_.Advance(d.Instant() - clock_.Monotonic());
    }
    return inner_->SetReadDeadline(d);
  }
  std::vector<Duration> waits;

 private:
  ManualClock& clock_;
  // Wait numbers start at 1, because they are compared with the size of `waits` after the push:
  // {2} lets the first wait pass and makes the second run out.
  std::set<size_t> silent_;
  std::function<void(size_t)> on_wait_;
};

// Returns the dialing end first and the accepted end second; callers unpack them as client and
// server.
Task<std::pair<ConnPtr, ConnPtr>> SocketPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = common::net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto ep = (*listener)->LocalEndpoint();
  // Both sides run together on one executor and && waits for the two of them, so neither has to
  // finish before the other starts. Port 0 above made the kernel pick the port, hence the endpoint
  // read back from the listener.
  auto [dialed, accepted] = co_await (common::net::TcpConn::Dial(ex, ep) && (*listener)->Accept());
  (*listener)->Close();
  co_return std::pair<ConnPtr, ConnPtr>{*dialed, *accepted};
}

std::string S(const Bytes& b) { return {b.begin(), b.end()}; }

const std::string kHello = S(testing::hello::TlsRecord(testing::hello::ClientHello("sni.example")));
const std::string kDst = "203.0.113.5";

// One row of the table. Rows are filled by position, so a new field has to be added at the same
// place in every row. A null `config` or `record` keeps the defaults of BaseConfig and ToDefault.
struct Case {
  const char* name;
  std::function<void(Config&)> config;
  std::function<void(constant::Metadata&)> record;
  std::string sent;          // what the client sends before sniffing starts
  std::string sent_later;    // what it sends once the dispatcher starts its second wait
  std::set<size_t> silent;   // waits that run out
  bool want_result;
  std::string want_host;     // Host afterwards
  std::string want_sniff_host;
  bool want_dst_ip;          // DstIP still set
  // Failures held for the destination afterwards. A silent client adds two, but one when its host
  // name was forced.
  int want_failures;
  bool want_closed;
  std::string want_log;
  size_t want_waits;         // read deadlines the dispatcher set (1 s each)
};

// No ports are given, so each sniffer uses its own defaults: 443 for TLS and 80 for HTTP in the
// cases below. OverrideDest is set per sniffer, which lets a row switch it off for TLS alone.
Config BaseConfig() {
  Config c{.Enable = true, .ParsePureIp = true};
  c.Sniffers[Type::kTLS] = SnifferConfig{.OverrideDest = true};
  c.Sniffers[Type::kHTTP] = SnifferConfig{.OverrideDest = true};
  return c;
}

// Host stays empty, so under BaseConfig the connection is sniffed because of ParsePureIp. Rows
// that set a host need another reason to be sniffed.
void ToDefault(constant::Metadata& m) {
  m.SrcIP = IPAddr::Parse("192.0.2.7").value();
  m.SrcPort = 40000;
  m.DstIP = IPAddr::Parse(kDst).value();
  m.DstPort = 443;
}

// Built on the first call and then shared by the parameter range, the name generator and the test
// body, which all refer to a row by its index.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"pure ip on 443 sniffed and overridden", nullptr, nullptr, kHello, "", {}, true, "sni.example", "sni.example",
       false, 0, false, "[Sniffer] Sniff tcp [192.0.2.7:40000]-->[203.0.113.5:443] success, replace domain []-->[sni.example]",
       1},
      {"port 8443 not sniffed", nullptr, [](auto& m) { m.DstPort = 8443; }, kHello, "", {}, false, "", "", true, 0,
       false, "", 0},
      {"a host name is not sniffed", nullptr, [](auto& m) { m.Host = "named.example"; }, kHello, "", {}, false,
       "named.example", "", true, 0, false, "", 0},
      {"a forced host name is sniffed",
       [](auto& c) { c.ForceDomain = {std::make_shared<Names>(std::set<std::string>{"named.example"})}; },
       [](auto& m) { m.Host = "named.example"; }, kHello, "", {}, true, "sni.example", "sni.example", false, 0, false,
       "", 1},
      {"mapping mode with force-dns-mapping",
       [](auto& c) {
         // With pure addresses switched off and a host present, ForceDnsMapping together with the
         // mapping mode set below is what makes this connection a candidate.
         c.ParsePureIp = false;
         c.ForceDnsMapping = true;
       },
       [](auto& m) {
         m.Host = "mapped.example";
         m.DNSMode = constant::DNSMode::kMapping;
       },
       kHello, "", {}, true, "sni.example", "sni.example", false, 0, false, "", 1},
      {"skipped destination", [](auto& c) { c.SkipDstAddress = {std::make_shared<Addresses>(kDst)}; }, nullptr, kHello,
       "", {}, false, "", "", true, 0, false, "", 0},
      {"skipped source", [](auto& c) { c.SkipSrcAddress = {std::make_shared<Addresses>("192.0.2.7")}; }, nullptr,
       kHello, "", {}, false, "", "", true, 0, false, "", 0},
      {"no override keeps the destination",
       [](auto& c) { c.Sniffers[Type::kTLS].OverrideDest = false; },
       [](auto& m) { m.DNSMode = constant::DNSMode::kFakeIP; }, kHello, "", {}, true, "", "sni.example", true, 0, false,
       "", 1},
      {"an ip literal is never used", nullptr, nullptr,
       S(testing::hello::TlsRecord(testing::hello::ClientHello("198.51.100.1"))), "", {}, false, "", "", true, 1,
       false, "[Sniffer] All sniffing sniff failed with from [192.0.2.7:40000] to [203.0.113.5:443]", 1},
      {"digits only are refused", nullptr, nullptr,
       S(testing::hello::TlsRecord(testing::hello::ClientHello("12345"))), "", {}, false, "", "", true, 0, false,
       "[Sniffer] Skip sni[12345]", 1},
      {"skip-domain refuses the name",
       [](auto& c) { c.SkipDomain = {std::make_shared<Names>(std::set<std::string>{"sni.example"})}; }, nullptr,
       kHello, "", {}, false, "", "", true, 0, false, "[Sniffer] Skip sni[sni.example]", 1},
      {"http on 80", nullptr, [](auto& m) { m.DstPort = 80; },
       "GET / HTTP/1.1\r\nHost: Web.Example:80\r\n\r\n", "", {}, true, "web.example", "web.example", false, 0, false,
       "", 1},
      {"silent client closed and counted twice", nullptr, nullptr, "", "", {1}, false, "", "", true, 2, true,
       "[Sniffer] [203.0.113.5] [tls] may not have any sent data, Consider adding skip", 1},
      {"silent forced client counted once",
       [](auto& c) { c.ForceDomain = {std::make_shared<Names>(std::set<std::string>{"named.example"})}; },
       [](auto& m) { m.Host = "named.example"; }, "", "", {1}, false, "named.example", "", true, 1, true, "", 1},
      {"split hello: more is asked for and arrives", nullptr, nullptr, kHello.substr(0, 60), kHello.substr(60), {},
       true, "sni.example", "sni.example", false, 0, false, "", 2},
      {"split hello: the rest never comes", nullptr, nullptr, kHello.substr(0, 60), "", {2}, false, "", "", true, 1,
       false, "the data length not enough, error: i/o timeout", 2},
      {"not tls at all", nullptr, nullptr, "SSH-2.0-OpenSSH\r\n", "", {}, false, "", "", true, 1, false, "", 1},
  };
  return cases;
}

class TCPSniffCase : public ::testing::TestWithParam<size_t> {};

TEST_P(TCPSniffCase, OnARealSocket) {
  const Case& c = Cases()[GetParam()];
  // Installed before the dispatcher and the sockets are created, so the deadlines are computed on
  // a clock that stands still unless ClockedConn moves it.
  ScopedManualClock clock;
  LogCapture logs(log::LogLevel::kDebug);
  testing::CoRunner run;
  Config config = BaseConfig();
  if (c.config) c.config(config);
  auto [dispatcher, err] = NewDispatcher(config);
  ASSERT_FALSE(err);
  ASSERT_TRUE(dispatcher->Enable());
  constant::Metadata m;
  ToDefault(m);
  if (c.record) c.record(m);

  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = co_await SocketPair();
    if (!c.sent.empty()) {
      EXPECT_FALSE((co_await client->Write(c.sent)).err);
    }
    // The rest of the data is sent only when the dispatcher sets its second deadline, which shows
    // that it asked for more. In the split case 60 bytes arrive for the first wait and
    // kHello.substr(60) for the second. The task gets its own client pointer and its own copy of
    // the bytes.
    auto clocked = std::make_shared<ClockedConn>(server, *clock, c.silent, [&](size_t wait) {
      if (wait == 2 && !c.sent_later.empty()) {
        ferrox::testing::Spawn(ex, [client, later = c.sent_later]() -> Task<void> { (void)co_await client->Write(later); });
      }
    });
    auto conn = common::net::BufferedConn::New(clocked);
    EXPECT_EQ(co_await dispatcher->TCPSniff(conn, m), c.want_result);
    if (c.want_closed) {
      std::array<std::byte, 16> buf;
      // End of stream on the client side shows that the dispatcher closed the connection, as
      // nothing in the test has closed the server end yet.
      auto r = co_await client->Read(buf);
      EXPECT_TRUE(r.err.IsEOF()) << r.err.Message();
    } else if (!c.sent.empty() && c.want_waits > 0) {
      // The sniffed bytes are still there for the relay.
      auto [peeked, peek_err] = co_await conn->Peek(c.sent.size());
      EXPECT_EQ(testing::Text(peeked), c.sent);
    }
    EXPECT_EQ(clocked->waits.size(), c.want_waits);
    // Exactly one second can be expected because each length is taken before the clock is moved.
    for (Duration w : clocked->waits) EXPECT_EQ(w, 1s);
    client->Close();
    conn->Close();
  }());

  EXPECT_EQ(m.Host, c.want_host);
  EXPECT_EQ(m.SniffHost, c.want_sniff_host);
  // Overriding the destination puts the sniffed name in Host and clears DstIP. Without the
  // override DstIP stays, Host is left alone and only SniffHost carries the name.
  EXPECT_EQ(m.DstIP.IsValid(), c.want_dst_ip);
  if (c.want_result) {
    // A successful sniff resets the mode whether or not the destination was overridden; the rows
    // that start in mapping and fake-IP mode depend on this.
    EXPECT_EQ(m.DNSMode, constant::DNSMode::kNormal);
  }
  // The address is parsed again because an override has cleared m.DstIP, while the port comes from
  // m since some rows change it.
  EXPECT_EQ(dispatcher->FailureCount({IPAddr::Parse(kDst).value(), m.DstPort}), c.want_failures);
  // An empty want_log means that the log is not checked, not that nothing was logged.
  if (!c.want_log.empty()) {
    EXPECT_TRUE(logs.Contains(c.want_log)) << c.want_log;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TCPSniffCase, ::testing::Range<size_t>(0, Cases().size()),
                         [](const auto& info) {
                           std::string n = Cases()[info.param].name;
                           for (char& ch : n) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "http on 80" becomes "http_on_80". The cast matters because isalnum
                             // is undefined for negative char values. Row names must still differ
                             // after the replacement.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

TEST(Dispatcher, FailureCacheSkipsADestinationForTenMinutes) {
  ScopedManualClock clock;
  LogCapture logs(log::LogLevel::kDebug);
  testing::CoRunner run;
  auto [dispatcher, err] = NewDispatcher(BaseConfig());
  const common::net::AddrPort dst{IPAddr::Parse(kDst).value(), 443};
  // One connection that sends `data`: whether sniffing succeeded, and whether it looked at all.
  auto attempt = [&](std::string data, bool mapped = false) {
    return run.Run([&]() -> Task<std::pair<bool, bool>> {
      auto [client, server] = co_await SocketPair();
      (void)co_await client->Write(data);
      auto conn = common::net::BufferedConn::New(server);
      constant::Metadata m;
      ToDefault(m);
      if (mapped) m.DstIP = IPAddr::Parse("::ffff:" + kDst).value();
      bool ok = co_await dispatcher->TCPSniff(conn, m);
      client->Close();
      conn->Close();
      // Peeked() tells a connection that was examined and refused from one that was skipped
      // without looking at its bytes.
      co_return std::pair{ok, conn->Peeked()};
    }());
  };
  using Outcome = std::pair<bool, bool>;
  for (int i = 1; i <= 6; ++i) {
    // Bytes that are not TLS add one failure per connection, so the count follows i up to 6.
    EXPECT_EQ(attempt("garbage!"), Outcome(false, true));
    EXPECT_EQ(dispatcher->FailureCount(dst), i);
  }
  // The seventh is skipped at once, even for the IPv4-mapped form of the address; the count stays
  // at its cap.
  EXPECT_EQ(attempt(kHello, true), Outcome(false, false));
  EXPECT_TRUE(logs.Contains("[Sniffer] Skip sniffing[203.0.113.5:443] due to multiple failures"));
  EXPECT_EQ(dispatcher->FailureCount(dst), 6);
  clock->Advance(599s);
  EXPECT_EQ(attempt(kHello), Outcome(false, false));
  // Ten minutes after the last failure the entry is gone; a success would delete it anyway.
  clock->Advance(2s);
  // 599 s + 2 s = 601 s since the sixth failure, just past the ten minutes. The skipped attempts
  // in between, the last at 599 s, did not renew the entry.
  EXPECT_EQ(dispatcher->FailureCount(dst), 0);
  EXPECT_EQ(attempt("garbage!"), Outcome(false, true));
  EXPECT_EQ(dispatcher->FailureCount(dst), 1);
  // Success removes the entry at once: the count goes from 1 to 0 without the clock moving.
  EXPECT_EQ(attempt(kHello), Outcome(true, true));
  EXPECT_EQ(dispatcher->FailureCount(dst), 0);
}

TEST(Dispatcher, BuildingAndUdp) {
  // Default ports and the sniffer table.
  auto tls = NewSniffer(Type::kTLS, {});
  EXPECT_TRUE((*tls)->SupportPort(443));
  EXPECT_FALSE((*tls)->SupportPort(8443));
  EXPECT_EQ((*tls)->Protocol(), "tls");
  EXPECT_EQ((*NewSniffer(Type::kHTTP, {}))->Protocol(), "http1");
  auto quic = NewSniffer(Type::kQUIC, SnifferConfig{.Ports = PortRanges(std::vector<common::utils::Range<uint16_t>>{{8000, 9000}})});
  EXPECT_TRUE((*quic)->SupportPort(8443));
  EXPECT_EQ((*quic)->SupportNetwork(), NetWork::kUDP);
  EXPECT_EQ((*quic)->SniffData({}).error().Message(), "unsupported sniffer");
  // A value outside the enumerators has to come back as an error, since the cast lets any number
  // through.
  EXPECT_EQ(NewSniffer(static_cast<Type>(7), {}).error().Message(), "unsupported sniffer");

  LogCapture logs(log::LogLevel::kDebug);
  Config bad = BaseConfig();
  bad.Sniffers[static_cast<Type>(7)] = {};
  auto [off, err] = NewDispatcher(bad);
  EXPECT_EQ(err.Message(), "unsupported sniffer");
  // A failed build still returns a dispatcher, one that reports itself disabled, so callers get a
  // usable object along with the error.
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(off->Enable());
  EXPECT_TRUE(logs.Contains("Sniffer name[Unknown] is error"));

  // UDP without a QUIC sniffer on the port: the sender is kept.
  Config config = BaseConfig();
  config.Sniffers[Type::kQUIC] = SnifferConfig{};
  auto [dispatcher, ok] = NewDispatcher(config);
  // The packet adapter shares this object, so the changes to port and host further down are seen
  // by later UDPSniff calls on the same packet.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  m->DstIP = IPAddr::Parse(kDst).value();
  m->DstPort = 53;
  class Nothing final : public constant::UDPPacket {
   public:
    std::span<const std::byte> Data() const override { return {}; }
    void Drop() override {}
    common::net::Addr LocalAddr() const override { return {}; }
    Task<IoResult> WriteBack(std::span<const std::byte>, const common::net::Addr&) override { co_return IoResult{}; }
  };
  auto packet = constant::NewPacketAdapter(std::make_shared<Nothing>(), m);
  constant::PacketSenderPtr none;
  // Getting the same null sender back means that the dispatcher did not step in; on port 443, a
  // default port of the QUIC sniffer, it returns a sender of its own instead.
  EXPECT_EQ(dispatcher->UDPSniff(packet, none), none);
  m->DstPort = 443;
  EXPECT_NE(dispatcher->UDPSniff(packet, none), none);
  m->Host = "named.example";  // not a candidate any more
  EXPECT_EQ(dispatcher->UDPSniff(packet, none), none);
}

}  // namespace
}  // namespace ferrox::component::sniffer
