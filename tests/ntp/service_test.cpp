// The NTP service against a small SNTP responder on loopback, with the test's manual clock and the
// system-clock write behind its seam.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.hpp"
#include "base/clock.hpp"
#include "common/yaml/value.hpp"
#include <fmt/format.h>

#include "log/log.hpp"
#include "ntp/service.hpp"
#include "ntp/time.hpp"
#include "support/peer_process.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::ntp {
namespace {

using namespace std::chrono_literals;

// Answers every request with the manual clock's time plus `ahead`.
class Responder {
 public:
  explicit Responder(Duration ahead) : ahead_(ahead) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  void Run() {
    while (!stop_) {
      uint8_t req[128];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 48) continue;
      ++requests_;
      uint8_t resp[48] = {};
      resp[0] = 0x24;  // version 4, server mode
      resp[1] = 1;     // stratum
      std::memcpy(resp + 24, req + 40, 8);  // origin = the client's transmit time
      const uint64_t now = ToNtpTimestamp(GetClock().Now().Add(ahead_));
      for (int i = 0; i < 8; ++i) {
        resp[32 + i] = static_cast<uint8_t>(now >> (56 - 8 * i));
        resp[40 + i] = static_cast<uint8_t>(now >> (56 - 8 * i));
      }
      ::sendto(fd_, resp, sizeof resp, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Duration ahead_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Collects printed log lines.
class LogLines {
 public:
  LogLines() {
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::SetOutput({}); }
  int Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Waits (bounded, real time) until `needle` was printed `times` times.
  bool WaitFor(std::string_view needle, int times = 1) {
    for (int i = 0; i < 2000; ++i) {
      if (Count(needle) >= times) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

template <typename Pred>
bool WaitUntil(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(NtpService, OffsetFromServerAndOneFailedSystemWrite) {
  ScopedManualClock clock;
  LogLines logs;
  Responder server(2s);
  std::atomic<int> writes{0};
  SetSystemTimeWriter([&](const Time&) {
    ++writes;
    return Error::New("operation not permitted");
  });

  ReCreateNTPService(server.Address(), 1, "", true);
  ASSERT_TRUE(logs.WaitFor("NTP service start, sync system time is true"));
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by 2s"));
  EXPECT_TRUE(WaitUntil([] { return Offset() == 2s; }));
  EXPECT_EQ(Now().Sub(GetClock().Now()), 2s);
  ASSERT_TRUE(logs.WaitFor("Write time to system: operation not permitted"));

  // The next tick measures again; the system clock is not written again.
  const Duration tick = clock->Monotonic() + 1min;
  ASSERT_TRUE(WaitUntil([&] { return clock->HasWaitUntil(tick); }));
  clock->Advance(1min);
  ASSERT_TRUE(WaitUntil([&] { return server.Requests() >= 2; }));
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by 2s", 2));
  EXPECT_EQ(writes.load(), 1);
  EXPECT_EQ(logs.Count("Write time to system"), 1);

  // Off: the service stops and the offset returns to 0.
  ReCreateNTPService("", 0, "", false);
  EXPECT_TRUE(logs.WaitFor("NTP service stop"));
  // The stop ends the task's wait for the next tick at once, with no time passing.
  EXPECT_TRUE(WaitUntil([] { return Offset() == 0s; }));
  EXPECT_EQ(server.Requests(), 2);
  SetSystemTimeWriter({});
}

TEST(NtpService, ThreeAttemptsThenWarning) {
  ScopedManualClock clock;
  LogLines logs;
  std::atomic<int> attempts{0};
  SetExchange([&](std::string, Duration) -> Task<Result<Response>> {
    ++attempts;
    co_return Error::New("boom");
  });
  ReCreateNTPService("[::1]:123", 5, "", false);
  ASSERT_TRUE(logs.WaitFor("Sync time failed: boom"));
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(Offset(), 0s);
  ReCreateNTPService("", 0, "", false);
  EXPECT_TRUE(logs.WaitFor("NTP service stop"));
  clock->Advance(1s);
  SetExchange({});
}

// `dialer-proxy` names a proxy of the tunnel: the exchange goes through it (here a Shadowsocks
// proxy to ss-server relaying UDP), and a name the tunnel lacks fails every attempt.
TEST(NtpService, ExchangeThroughNamedProxy) {
  ScopedManualClock clock;
  LogLines logs;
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
  tunnel::Default()->UpdateProxies({{"via-ss", *proxy}}, {});

  ReCreateNTPService(server.Address(), 1, "missing", false);
  ASSERT_TRUE(logs.WaitFor("Sync time failed: proxyName[missing] not found"));
  EXPECT_EQ(server.Requests(), 0);

  ReCreateNTPService(server.Address(), 1, "via-ss", false);
  ASSERT_TRUE(logs.WaitFor("System clock is behind NTP time by 2s"));
  EXPECT_TRUE(WaitUntil([] { return Offset() == 2s; }));
  EXPECT_EQ(server.Requests(), 1);

  ReCreateNTPService("", 0, "", false);
  EXPECT_TRUE(logs.WaitFor("NTP service stop", 2));
  clock->Advance(1s);
  EXPECT_TRUE(WaitUntil([] { return Offset() == 0s; }));
  tunnel::Default()->UpdateProxies({}, {});
}

TEST(NtpService, TimestampCodecRoundTrips) {
  const Time t = Time::FromUnix(1700000000, 500000000);
  EXPECT_EQ(ToNtpTimestamp(t) >> 32, 1700000000ULL + 2208988800ULL);
  EXPECT_EQ(ToNtpTimestamp(t) & 0xFFFFFFFFULL, 0x80000000ULL);
  EXPECT_EQ(FromNtpTimestamp(ToNtpTimestamp(t)).UnixNano(), t.UnixNano());
}

}  // namespace
}  // namespace ferrox::ntp
