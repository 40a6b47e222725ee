// The general keys `inbound-tfo` and `inbound-mptcp` reach the sockets of the inbound listeners.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "adapter/inbound/listen.hpp"
#include "hub/executor/executor.hpp"
#include "support/co_run.hpp"

namespace ferrox::hub::executor {
namespace {

// The process's TCP socket bound to `port` on loopback; -1 when none.
int SocketOnPort(uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
        ntohs(sa.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 &&
        type == SOCK_STREAM) {
      found = fd;
    }
  }
  ::closedir(dir);
  return found;
}

// Whether this kernel offers multipath TCP (the listener falls back to TCP otherwise).
bool KernelHasMptcp() {
  std::ifstream in("/proc/sys/net/mptcp/enabled");
  int on = 0;
  return (in >> on) && on == 1;
}

int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

TEST(InboundOptions, GeneralSwitchesReachTheListeningSocket) {
  testing::CoRunner run;
  const auto t = std::make_shared<tunnel::Tunnel>();
  struct Case {
    bool tfo, mptcp;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}, Case{true, false}}) {
    config::General g = GetGeneral(*t);
    g.Settings.inbound_tfo = c.tfo;
    g.Settings.inbound_mptcp = c.mptcp;
    auto restore = TemporaryUpdateGeneral(g, t);
    EXPECT_EQ(GetGeneral(*t).Settings.inbound_tfo, c.tfo);
    EXPECT_EQ(GetGeneral(*t).Settings.inbound_mptcp, c.mptcp);
    auto l = adapter::inbound::Listen(run.executor(), "tcp", "127.0.0.1:0");
    restore();
    ASSERT_TRUE(l) << l.error().Message();
    const int fd = SocketOnPort((*l)->LocalAddr().IP()->port);
    ASSERT_GE(fd, 0);
    // The queue length of pending fast-open requests; 0 when fast open is off.
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_FASTOPEN) > 0, c.tfo) << c.tfo << c.mptcp;
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PROTOCOL), c.mptcp && KernelHasMptcp() ? IPPROTO_MPTCP : IPPROTO_TCP) << c.tfo << c.mptcp;
    (*l)->Close();
  }
  EXPECT_FALSE(GetGeneral(*t).Settings.inbound_tfo);
}

}  // namespace
}  // namespace ferrox::hub::executor
