// A connection accepted by an inbound listener (one socket, or one per I/O thread) carries the
// keep-alive settings in force when the listener opened, whether the kernel copied them from the
// listening socket or they were set after the accept.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "adapter/inbound/listen.hpp"
#include "hub/executor/executor.hpp"
#include "support/co_run.hpp"

namespace ferrox::hub::executor {
namespace accepted_keepalive {

// A failed getsockopt gives -1, which matches none of the values compared below, so it shows up as
// a mismatch.
int SocketOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

// A blocking client connected to `port` on loopback; the listener's backlog completes it.
int ConnectLoopback(uint16_t port) {
  // The caller owns the descriptor and closes it. A failed connect is recorded without ending the
  // test, and the descriptor is still returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

TEST(AcceptedConnections, CarryTheKeepAliveSettings) {
  testing::CoRunner run;
  const auto t = std::make_shared<tunnel::Tunnel>();
  struct Case {
    bool mptcp;
    Duration idle, interval;
    bool disable;
    // A want_idle of -1 means that idle time, interval and probe count are not compared.
    int want_on, want_idle, want_interval;
  };
  // Zero durations must come out as 15 seconds each. In the third row disabling wins over the 30
  // and 5 that are set, so SO_KEEPALIVE reads 0.
  const Case cases[] = {
      {false, Duration::zero(), Duration::zero(), false, 1, 15, 15},
      {false, std::chrono::seconds(30), std::chrono::seconds(5), false, 1, 30, 5},
      {false, std::chrono::seconds(30), std::chrono::seconds(5), true, 0, -1, -1},
      {true, std::chrono::seconds(40), std::chrono::seconds(7), false, 1, 40, 7},
  };
  for (const Case& c : cases) {
    for (bool per_thread : {false, true}) {
      const std::string what = fmt::format("mptcp {} idle {} disable {} per thread {}", c.mptcp, c.idle.count(),
                                           c.disable, per_thread);
      // Starts from the tunnel's current settings, so a case changes just the four fields below.
      config::General g = GetGeneral(*t);
      g.Settings.inbound_mptcp = c.mptcp;
      g.Settings.keep_alive_idle = c.idle;
      g.Settings.keep_alive_interval = c.interval;
      g.Settings.disable_keep_alive = c.disable;
      auto restore = TemporaryUpdateGeneral(g, t);
      auto l = per_thread ? adapter::inbound::ListenPerThread(context::Context::Background(), "tcp", "127.0.0.1:0")
                          : adapter::inbound::Listen(run.executor(), "tcp", "127.0.0.1:0");
      // Put back before the client connects, so the values read from the accepted socket must come
      // from the time the listener opened. It also precedes the fatal assertion, which would
      // otherwise leave the test with the temporary settings still in force.
      restore();
      ASSERT_TRUE(l) << what << ": " << l.error().Message();
      // The listener was opened on port 0, so the port the kernel picked is read back from it.
      // Connecting before Accept runs works because the kernel finishes the handshake by itself.
      const int client = ConnectLoopback((*l)->LocalAddr().IP()->port);
      auto accepted = run.Run((*l)->Accept());
      ASSERT_TRUE(accepted) << what;
      const int fd = (*accepted)->NativeHandle();
      EXPECT_EQ(SocketOption(fd, SOL_SOCKET, SO_KEEPALIVE), c.want_on) << what;
      // With keep-alive on, 9 probes are expected whatever the idle time and interval.
      if (c.want_idle >= 0) {
        EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.want_idle) << what;
        EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.want_interval) << what;
        EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 9) << what;
      }
      (*accepted)->Close();
      ::close(client);
      (*l)->Close();
    }
  }
}

}  // namespace accepted_keepalive
}  // namespace ferrox::hub::executor
