// The NTP service against a small SNTP responder on loopback, with the test's manual clock and the
// system-clock write behind its seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/parser.hpp"
#include "base/clock.hpp"
#include "base/process_clock.hpp"
#include "common/yaml/value.hpp"
#include <fmt/format.h>

#include "log/log.hpp"
#include "ntp/service.hpp"
#include "support/log_capture.hpp"
#include "support/peer_process.hpp"
#include "support/udp_server.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::ntp {
namespace {

using namespace std::chrono_literals;

// Answers every request with the manual clock's time plus `ahead`.
class Responder {
 public:
  explicit Responder(Duration ahead) : ahead_(ahead) {}
  std::string Address() const { return server_.Addr(); }
  int Requests() const { return requests_.load(); }

 private:
  std::optional<std::string> Answer(std::string_view req) {
    if (req.size() < 48) return std::nullopt;
    ++requests_;
    std::string resp(48, '\0');
    resp[0] = 0x24;  // version 4, server mode
    resp[1] = 1;     // stratum
    std::memcpy(resp.data() + 24, req.data() + 40, 8);  // origin = the client's transmit time
    const uint64_t now = ToNtpTimestamp(GetClock().Now().Add(ahead_));
    for (int i = 0; i < 8; ++i) {
      resp[32 + i] = static_cast<char>(now >> (56 - 8 * i));
      resp[40 + i] = static_cast<char>(now >> (56 - 8 * i));
    }
    return resp;
  }

  Duration ahead_;
  std::atomic<int> requests_{0};
  // Last: stops serving before the rest goes.
  test::UdpServer server_{[this](std::string_view d, const sockaddr_in&) { return Answer(d); }};
};

using ferrox::testing::LogCapture;
using ferrox::testing::WaitFor;

TEST(NtpService, OffsetFromServerAndOneFailedSystemWrite) {
  ScopedManualClock clock;
  LogCapture logs;
  Responder server(2s);
  std::atomic<int> writes{0};
  SetSystemTimeWriter([&](const Time&) {
    ++writes;
    return Error::New("operation not permitted");
  });

  ReCreateNTPService(server.Address(), 1, "", true, nullptr);
  ASSERT_TRUE(logs.WaitFor("NTP service start, sync system time is true"));
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by 2s"));
  EXPECT_TRUE(WaitFor([] { return ClockOffset() == 2s; }));
  EXPECT_EQ(ProcessNow().Sub(GetClock().Now()), 2s);
  ASSERT_TRUE(logs.WaitFor("Write time to system: operation not permitted"));

  // The next tick measures again; the system clock is not written again.
  const Duration tick = clock->Monotonic() + 1min;
  ASSERT_TRUE(WaitFor([&] { return clock->HasWaitUntil(tick); }));
  clock->Advance(1min);
  ASSERT_TRUE(WaitFor([&] { return server.Requests() >= 2; }));
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by 2s", 2));
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(logs.Count("Write time to system"), 1);

  // Off: the service stops and the offset returns to 0.
  ReCreateNTPService("", 0, "", false, nullptr);
  EXPECT_TRUE(logs.WaitFor("NTP service stop"));
  // The stop ends the task's wait for the next tick at once, with no time passing.
  EXPECT_TRUE(WaitFor([] { return ClockOffset() == 0s; }));
  EXPECT_EQ(server.Requests(), 2);
  SetSystemTimeWriter({});
}

TEST(NtpService, ThreeAttemptsThenWarning) {
  ScopedManualClock clock;
  LogCapture logs;
  std::atomic<int> attempts{0};
  SetExchange([&](std::string, Duration) -> Task<Result<Response>> {
    ++attempts;
    co_return Error::New("boom");
  });
  ReCreateNTPService("[::1]:123", 5, "", false, nullptr);
  ASSERT_TRUE(logs.WaitFor("Sync time failed: boom"));
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(ClockOffset(), 0s);
  ReCreateNTPService("", 0, "", false, nullptr);
  EXPECT_TRUE(logs.WaitFor("NTP service stop"));
  clock->Advance(1s);
  SetExchange({});
}

// `dialer-proxy` names a proxy of the tunnel: the exchange goes through it (here a Shadowsocks
// proxy to ss-server relaying UDP), and a name the tunnel lacks fails every attempt.
TEST(NtpService, ExchangeThroughNamedProxy) {
  FERROX_REQUIRE_PROGRAM("ss-server");
  ScopedManualClock clock;
  LogCapture logs;
  Responder server(2s);
  const uint16_t port = test::FreePort();
  test::PeerProcess ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "pw", "-m",
                        "aes-128-gcm", "-u"});
  ASSERT_TRUE(ss.WaitForPort(port)) << ss.Output();
  auto mapping = common::yaml::Parse(
      fmt::format("{{name: via-ss, type: ss, server: 127.0.0.1, port: {}, password: pw, cipher: aes-128-gcm, udp: true}}", port));
  ASSERT_TRUE(mapping);
  auto proxy = adapter::ParseProxy(*mapping);
  ASSERT_TRUE(proxy) << proxy.error().Message();
  const auto routing = std::make_shared<tunnel::Tunnel>();
  routing->UpdateProxies({{"via-ss", *proxy}}, {});

  ReCreateNTPService(server.Address(), 1, "missing", false, routing);
  ASSERT_TRUE(logs.WaitFor("Sync time failed: proxyName[missing] not found"));
  EXPECT_EQ(server.Requests(), 0);

  ReCreateNTPService(server.Address(), 1, "via-ss", false, routing);
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by 2s"));
  EXPECT_TRUE(WaitFor([] { return ClockOffset() == 2s; }));
  EXPECT_EQ(server.Requests(), 1);

  ReCreateNTPService("", 0, "", false, nullptr);
  EXPECT_TRUE(logs.WaitFor("NTP service stop", 2));
  clock->Advance(1s);
  EXPECT_TRUE(WaitFor([] { return ClockOffset() == 0s; }));
}

TEST(NtpService, TimestampCodecRoundTrips) {
  const Time t = Time::FromUnix(1700000000, 500000000);
  EXPECT_EQ(ToNtpTimestamp(t) >> 32, 1700000000ULL + 2208988800ULL);
  EXPECT_EQ(ToNtpTimestamp(t) & 0xFFFFFFFFULL, 0x80000000ULL);
  EXPECT_EQ(FromNtpTimestamp(ToNtpTimestamp(t)).UnixNano(), t.UnixNano());
}

}  // namespace
}  // namespace ferrox::ntp
