// The owner-process lookup: the row search over synthetic tables, and the real thing against a
// child process that holds a TCP connection and a UDP socket.
#include "component/process/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support/peer_process.hpp"

namespace ferrox::component::process {
namespace {

using common::net::IPAddr;
using platform::SocketRow;

IPAddr Ip(std::string_view s) { return *IPAddr::Parse(s); }

TEST(SearchRowsTest, PicksTheSocketAsTheKernelListsIt) {
  const SocketRow tcp_rows[] = {
      {Ip("0.0.0.0"), 8080, platform::kTCPListen, 0, 11},        // a listener on the wildcard
      {Ip("127.0.0.1"), 5000, 2 /* SYN-SENT */, 0, 12},           // not established yet
      {Ip("127.0.0.1"), 5001, platform::kTCPEstablished, 0, 13},
      {Ip("::ffff:127.0.0.2"), 5002, platform::kTCPEstablished, 0, 14},  // dual-stack socket
      {Ip("::1"), 5003, platform::kTCPEstablished, 0, 15},
      {Ip("0.0.0.0"), 5004, platform::kTCPEstablished, 0, 16},
  };
  struct Case {
    const char* ip;
    uint16_t port;
    std::optional<size_t> want;
  };
  const Case tcp_cases[] = {
      {"127.0.0.1", 8080, std::nullopt}, {"127.0.0.1", 5000, std::nullopt}, {"127.0.0.1", 5001, 2},
      {"127.0.0.9", 5001, std::nullopt}, {"127.0.0.2", 5002, 3},             {"::ffff:127.0.0.2", 5002, 3},
      {"::1", 5003, 4},                  {"127.0.0.1", 5004, std::nullopt},
  };
  for (const Case& c : tcp_cases) EXPECT_EQ(SearchRows(tcp_rows, true, Ip(c.ip), c.port), c.want) << c.ip << ":" << c.port;

  const SocketRow udp_rows[] = {
      {Ip("0.0.0.0"), 5353, 7, 0, 21},
      {Ip("10.0.0.5"), 6000, 7, 0, 22},
      {Ip("::"), 6001, 7, 0, 23},
  };
  const Case udp_cases[] = {
      {"192.168.1.7", 5353, 0}, {"127.0.0.1", 5353, 0}, {"10.0.0.5", 6000, 1},
      {"10.0.0.6", 6000, std::nullopt}, {"::1", 6001, 2}, {"10.0.0.5", 6002, std::nullopt},
  };
  for (const Case& c : udp_cases) EXPECT_EQ(SearchRows(udp_rows, false, Ip(c.ip), c.port), c.want) << c.ip << ":" << c.port;
}

// Two sockets may share a local address and port when their remote ends differ (the engine's own
// outgoing connection and its client's, on loopback): the row whose remote end is the address the
// connection reached is the one, wherever the kernel lists it. An unconnected UDP socket has no
// remote end and is taken when no connected one fits.
TEST(SearchRowsTest, ChoosesByBothEnds) {
  const auto E = platform::kTCPEstablished;
  const SocketRow tcp_rows[] = {
      {Ip("127.0.0.1"), 40000, E, 0, 31, Ip("127.0.0.1"), 8080},  // the engine, to the origin
      {Ip("127.0.0.1"), 40000, E, 0, 32, Ip("127.0.0.1"), 7890},  // its client, to the mixed port
  };
  const common::net::AddrPort mixed{Ip("127.0.0.1"), 7890};
  EXPECT_EQ(SearchRows(tcp_rows, true, Ip("127.0.0.1"), 40000, mixed), 1u);
  EXPECT_EQ(SearchRows(tcp_rows, true, Ip("127.0.0.1"), 40000, {Ip("::ffff:127.0.0.1"), 8080}), 0u);
  EXPECT_EQ(SearchRows(tcp_rows, true, Ip("127.0.0.1"), 40000, {Ip("127.0.0.1"), 9999}), std::nullopt);
  EXPECT_EQ(SearchRows(tcp_rows, true, Ip("127.0.0.1"), 40000), 0u);  // no known end: the first, as listed

  const SocketRow udp_rows[] = {
      {Ip("127.0.0.1"), 6000, 1, 0, 41, Ip("127.0.0.1"), 53},  // connected elsewhere
      {Ip("0.0.0.0"), 6000, 7, 0, 42, Ip("0.0.0.0"), 0},       // unconnected, on the wildcard
      {Ip("127.0.0.1"), 6000, 1, 0, 43, Ip("127.0.0.1"), 7891},
  };
  EXPECT_EQ(SearchRows(udp_rows, false, Ip("127.0.0.1"), 6000, {Ip("127.0.0.1"), 7891}), 2u);
  EXPECT_EQ(SearchRows(udp_rows, false, Ip("127.0.0.1"), 6000, {Ip("127.0.0.1"), 7000}), 1u);
  EXPECT_EQ(SearchRows(std::span(udp_rows).first(1), false, Ip("127.0.0.1"), 6000, {Ip("127.0.0.1"), 7000}),
            std::nullopt);
}

TEST(FindProcessNameTest, RefusesOtherNetworks) {
  auto r = FindProcessName("all", Ip("127.0.0.1"), 80);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid network");
  EXPECT_TRUE(r.error().Is(ErrInvalidNetwork()));
}

TEST(FindPackageNameTest, NotOnThisPlatform) {
  const constant::Metadata m;
  auto r = FindPackageName(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not support on this platform");
}

// A listening socket of this process on the loopback address of `family`; -1 when the family is
// not available here.
int Listen(int family, uint16_t* port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// The child: connects to the listeners, binds a UDP socket on the wildcard address, prints the
// local ports, and holds everything until its standard input closes. Its TCP sockets bind before
// they connect: a port picked by connect() alone may be shared with another process's connection to
// a different peer (the table would then hold two rows for it), a bound one is this socket's alone.
constexpr const char* kChild = R"(
import socket, sys
ports = []
t4 = socket.create_connection(("127.0.0.1", int(sys.argv[1])), source_address=("127.0.0.1", 0))
ports.append(t4.getsockname()[1])
if sys.argv[2] != "0":
    t6 = socket.create_connection(("::1", int(sys.argv[2])), source_address=("::1", 0))
    ports.append(t6.getsockname()[1])
else:
    ports.append(0)
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("0.0.0.0", 0))
ports.append(u.getsockname()[1])
print(*ports, flush=True)
sys.stdin.read()
)";

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output

  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      // It exits once its input closes; a bounded wait, then a kill.
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        ::usleep(50000);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool Spawn(Child& c, const std::string& python, uint16_t port4, uint16_t port6) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (::pipe2(from_child, O_CLOEXEC) != 0) return false;
  const std::string a = std::to_string(port4), b = std::to_string(port6);
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execl(python.c_str(), python.c_str(), "-c", kChild, a.c_str(), b.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  c.in = to_child[1];
  c.out = from_child[0];
  return c.pid > 0;
}

// One line from the child, waiting at most 10 s.
std::string ReadLine(int fd) {
  std::string line;
  char ch;
  while (line.empty() || line.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1 || ::read(fd, &ch, 1) != 1) break;
    line += ch;
  }
  return line;
}

TEST(FindProcessNameTest, FindsTheRealOwnerOfAChildsSockets) {
  const std::string python = "/usr/bin/python3";
  FERROX_REQUIRE_PEER(::access(python.c_str(), X_OK) == 0, python);
  const std::string want = std::filesystem::canonical(python).string();

  uint16_t port4 = 0, port6 = 0, idle_port = 0;
  const int l4 = Listen(AF_INET, &port4);
  ASSERT_GE(l4, 0);
  const int l6 = Listen(AF_INET6, &port6);  // optional: IPv6 may be off here
  const int idle = Listen(AF_INET, &idle_port);
  ASSERT_GE(idle, 0);

  Child child;
  ASSERT_TRUE(Spawn(child, python, port4, l6 >= 0 ? port6 : 0));
  std::istringstream line(ReadLine(child.out));
  int tcp4 = 0, tcp6 = 0, udp = 0;
  line >> tcp4 >> tcp6 >> udp;
  ASSERT_GT(tcp4, 0) << "the child did not report its sockets";
  ASSERT_GT(udp, 0);

  auto owner = FindProcessName("tcp", Ip("127.0.0.1"), static_cast<uint16_t>(tcp4));
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->path, want);
  EXPECT_EQ(owner->uid, 0u);
  // By both ends: the one it dialled names it, another does not.
  owner = FindProcessName("tcp", Ip("127.0.0.1"), static_cast<uint16_t>(tcp4), {Ip("127.0.0.1"), port4});
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(owner->path, want);
  owner = FindProcessName("tcp", Ip("127.0.0.1"), static_cast<uint16_t>(tcp4), {Ip("127.0.0.1"), idle_port});
  EXPECT_FALSE(owner);

  if (tcp6 > 0) {
    owner = FindProcessName("tcp", Ip("::1"), static_cast<uint16_t>(tcp6));
    ASSERT_TRUE(owner) << owner.error().Message();
    EXPECT_EQ(owner->path, want);
  }

  // Bound to 0.0.0.0: found for a datagram from any local address with that port.
  for (const char* src : {"127.0.0.1", "192.0.2.10"}) {
    owner = FindProcessName("udp", Ip(src), static_cast<uint16_t>(udp));
    ASSERT_TRUE(owner) << src << ": " << owner.error().Message();
    EXPECT_EQ(owner->path, want);
    // Unconnected: whatever address the datagram reached.
    owner = FindProcessName("udp", Ip(src), static_cast<uint16_t>(udp), {Ip("127.0.0.1"), 7891});
    ASSERT_TRUE(owner) << src << ": " << owner.error().Message();
  }

  // The wrong protocol, a listener's port, and a port nobody uses are not found.
  for (const auto& [network, port] : std::vector<std::pair<std::string, int>>{
           {"udp", tcp4}, {"tcp", udp}, {"tcp", idle_port}, {"tcp", port4}}) {
    owner = FindProcessName(network, Ip("127.0.0.1"), static_cast<uint16_t>(port));
    ASSERT_FALSE(owner) << network << " " << port;
    EXPECT_TRUE(owner.error().Is(ErrNotFound())) << owner.error().Message();
  }

  ::close(l4);
  if (l6 >= 0) ::close(l6);
  ::close(idle);
}

}  // namespace
}  // namespace ferrox::component::process
