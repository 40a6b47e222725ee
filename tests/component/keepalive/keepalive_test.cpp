/*
 * Checks that the keep-alive settings end up as real socket options, that subscribers hear of the
 * switch, and that address reuse is set on a descriptor. Settings are written first, then copied
 * into a dialer or listen config, and the dialer's values are applied to a socket and read back
 * from the kernel.
 */
#include "component/keepalive/keepalive.hpp"
#include "support/settings_edit.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace ferrox::component::keepalive {
namespace {

// Starts from -1, so a failed read also misses any expected option value.
int GetOpt(int fd, int level, int opt) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(::getsockopt(fd, level, opt, &v, &len), 0);
  return v;
}

struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() { ::close(fd); }
};

class KeepAlive : public ::testing::Test {
 protected:
  // Restores the values of the "defaults" row, so one test's settings do not reach the next.
  void TearDown() override {
    ferrox::testing::SetSetting(&constant::Settings::keep_alive_idle, Duration::zero());
    ferrox::testing::SetSetting(&constant::Settings::keep_alive_interval, Duration::zero());
    ferrox::testing::SetSetting(&constant::Settings::disable_keep_alive, false);
  }
};

TEST_F(KeepAlive, DialerSettingsReachTheSocket) {
  struct Case {
    const char* what;
    Duration idle, interval;
    bool disable;
    int want_on, want_idle, want_interval;
  };
  // A zero duration means unset and yields 15 s; idle and interval fall back independently. A want
  // of -1 marks timings that are not checked, since keep-alive is off.
  const Case cases[] = {
      {"defaults", 0s, 0s, false, 1, 15, 15},
      {"keep-alive-idle 30", 30s, 0s, false, 1, 30, 15},
      {"keep-alive-interval 5", 0s, 5s, false, 1, 15, 5},
      {"disabled", 30s, 5s, true, 0, -1, -1},
  };
  for (const auto& c : cases) {
    ferrox::testing::SetSetting(&constant::Settings::keep_alive_idle, c.idle);
    ferrox::testing::SetSetting(&constant::Settings::keep_alive_interval, c.interval);
    ferrox::testing::SetSetting(&constant::Settings::disable_keep_alive, c.disable);
    common::sockopt::SocketDialer d;
    // Has to come after the settings above, which it reads into the dialer.
    SetNetDialer(d);
    Socket s;
    ASSERT_FALSE(common::sockopt::ApplyKeepAlive(s.fd, d.keep_alive, d.keep_alive_config)) << c.what;
    EXPECT_EQ(GetOpt(s.fd, SOL_SOCKET, SO_KEEPALIVE), c.want_on) << c.what;
    if (c.want_idle < 0) continue;
    EXPECT_EQ(GetOpt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle) << c.what;
    EXPECT_EQ(GetOpt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL), c.want_interval) << c.what;
    EXPECT_EQ(GetOpt(s.fd, IPPROTO_TCP, TCP_KEEPCNT), 9) << c.what;
  }
  EXPECT_TRUE(SupportTCPKeepAliveCount());
}

TEST_F(KeepAlive, SwitchSubscribersAreTold) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> seen;
  uint64_t id = SubscribeKeepAliveSwitch([&](bool v) {
    std::lock_guard lock(mu);
    seen = v;
    cv.notify_all();
  });
  ferrox::testing::SetSetting(&constant::Settings::disable_keep_alive, true);
  AnnounceKeepAliveSwitch(true);
  {
    std::unique_lock lock(mu);
    // The predicate makes the wait succeed even if the callback ran before it began, and does not
    // depend on which thread runs it.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.has_value(); }));
    EXPECT_TRUE(*seen);
  }
  UnsubscribeKeepAliveSwitch(id);
  common::sockopt::ListenConfig lc;
  SetNetListenConfig(lc);
  // Switched off shows in two places: a negative duration and a cleared enable flag.
  EXPECT_LT(lc.keep_alive, Duration::zero());
  EXPECT_FALSE(lc.keep_alive_config.enable);
}

TEST_F(KeepAlive, ReuseaddrControl) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(ReuseaddrControl()(nullptr, "udp4", "0.0.0.0:0", fd));
  EXPECT_EQ(GetOpt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  ::close(fd);
  // -1 is never an open descriptor, so setting the option must return an error.
  EXPECT_TRUE(RawConnReuseaddr(-1));
}

}  // namespace
}  // namespace ferrox::component::keepalive
