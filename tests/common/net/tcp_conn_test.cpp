#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cstring>
#include <future>
#include <utility>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "common/net/asio_error.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "common/sockopt/socket_config.hpp"
#include "support/co_run.hpp"

namespace ferrox::common::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using ferrox::testing::Bytes;
using ferrox::testing::CoRunner;
using ferrox::testing::Text;
namespace ip = asio::ip;

const ip::tcp::endpoint kLoopback(ip::make_address("127.0.0.1"), 0);

using ferrox::testing::Sleep;

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

bool NoDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

struct Pair {
  std::shared_ptr<TcpListener> listener;
  ConnPtr client;  // dialed
  ConnPtr server;  // accepted
};

Task<Pair> Connect() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = TcpListener::Listen(ex, kLoopback);
  EXPECT_TRUE(listener) << fmt::format("{}", listener.error());
  auto [client, server] = co_await (TcpConn::Dial(ex, (*listener)->LocalEndpoint()) && (*listener)->Accept());
  EXPECT_TRUE(client) << fmt::format("{}", client.error());
  EXPECT_TRUE(server) << fmt::format("{}", server.error());
  co_return Pair{*listener, *client, *server};
}

// Reads until `want` bytes came or the stream failed.
Task<std::string> ReadAll(ConnPtr conn, size_t want) {
  std::string out;
  std::vector<std::byte> buf(64 * 1024);
  while (out.size() < want) {
    IoResult r = co_await conn->Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  co_return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(TcpConn, CarriesBytesBothWaysWithAddressesAndCloseOnExec) {
  CoRunner runner(2);
  runner.Run([]() -> Task<void> {
    Pair p = co_await Connect();
    EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
    EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
    EXPECT_EQ(p.client->RemoteAddr().Network(), "tcp");
    EXPECT_EQ(p.client->RemoteAddr().String(), p.listener->LocalAddr().String());
    EXPECT_TRUE(CloseOnExec(p.client->NativeHandle()));
    EXPECT_TRUE(CloseOnExec(p.server->NativeHandle()));
    // Small records leave at once on both ends; the accepted end has it from the listening socket.
    EXPECT_TRUE(NoDelay(p.client->NativeHandle()));
    EXPECT_TRUE(NoDelay(p.server->NativeHandle()));

    EXPECT_EQ((co_await p.client->Write("ping")).n, 4u);
    EXPECT_EQ(co_await ReadAll(p.server, 4), "ping");
    EXPECT_EQ((co_await p.server->Write("pong")).n, 4u);
    EXPECT_EQ(co_await ReadAll(p.client, 4), "pong");

    // Half-close: the peer reads EOF, the other direction still works.
    EXPECT_FALSE(p.client->CloseWrite());
    std::vector<std::byte> buf(16);
    IoResult eof = co_await p.server->Read(buf);
    EXPECT_EQ(eof.n, 0u);
    EXPECT_TRUE(eof.err.IsEOF());
    EXPECT_EQ(eof.err.Message(), "EOF");
    EXPECT_EQ((co_await p.server->Write("late")).n, 4u);
    EXPECT_EQ(co_await ReadAll(p.client, 4), "late");

    EXPECT_FALSE(p.client->Close());
    EXPECT_TRUE(p.client->Close().IsClosed());  // second Close reports it
    EXPECT_EQ(p.client->NativeHandle(), -1);
    IoResult after = co_await p.client->Read(buf);
    EXPECT_EQ(after.err.Message(), "use of closed network connection");
    EXPECT_TRUE((co_await p.client->Write("x")).err.IsClosed());
    p.server->Close();
    p.listener->Close();
  }());
}

// The ends the kernel reports for a descriptor, as a TCP connection names them.
std::pair<Addr, Addr> KernelEnds(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len), 0);
  EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);
  ip::tcp::endpoint l, p;
  std::memcpy(l.data(), &local, local_len);
  std::memcpy(p.data(), &peer, peer_len);
  return {TcpAddr(l), TcpAddr(p)};
}

// The ends a connection was told (from the accept, the listener's address, the dial) or asks for
// later are the kernel's, on either end, for a listener on one address and on a wildcard; they
// answer after Close as before it. Both descriptors are non-blocking from the start.
TEST(TcpConn, EndsAreTheKernelsAndOutliveClose) {
  // A dual-stack wildcard reports an IPv4 client's ends IPv4-mapped; IPv6 ends are kept as they are.
  const std::pair<const char*, const char*> binds[] = {
      {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "127.0.0.1"}, {"::", "127.0.0.1"}, {"::1", "::1"}};
  for (const auto& [bind, to] : binds) {
    SCOPED_TRACE(bind);
    CoRunner runner(2);
    runner.Run([bind, to]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = TcpListener::Listen(ex, ip::tcp::endpoint(ip::make_address(bind), 0));
      EXPECT_TRUE(listener);
      const ip::tcp::endpoint target(ip::make_address(to), (*listener)->LocalEndpoint().port());
      auto [client, server] = co_await (TcpConn::Dial(ex, target) && (*listener)->Accept());
      auto [quiet_client, quiet_server] = co_await (TcpConn::Dial(ex, target) && (*listener)->Accept());
      EXPECT_TRUE(client && server && quiet_client && quiet_server);
      for (const ConnPtr& c : {ConnPtr(*client), *server}) {
        EXPECT_NE(::fcntl(c->NativeHandle(), F_GETFL) & O_NONBLOCK, 0);
        auto [local, remote] = KernelEnds(c->NativeHandle());
        EXPECT_EQ(c->LocalAddr(), local);
        EXPECT_EQ(c->RemoteAddr(), remote);
        c->Close();
        EXPECT_EQ(c->LocalAddr(), local);
      }
      // A connection closed before anyone asked still knows its ends.
      for (const ConnPtr& c : {ConnPtr(*quiet_client), *quiet_server}) {
        auto [local, remote] = KernelEnds(c->NativeHandle());
        c->Close();
        EXPECT_EQ(c->LocalAddr(), local);
        EXPECT_EQ(c->RemoteAddr(), remote);
      }
      (*listener)->Close();
    }());
  }
}

// Ends a caller gives come back exactly as given, before and after Close, whatever form they
// take: the connection keeps a plain TCP end compactly and any other form whole.
TEST(TcpConn, GivenEndsAnswerAsGiven) {
  auto tcp = [](const char* ip, uint16_t port) { return Addr::Tcp(AddrPort{*IPAddr::TryParse(ip), port}); };
  const Addr cases[] = {
      tcp("192.0.2.1", 443),
      tcp("2001:db8::1", 8443),
      tcp("::ffff:192.0.2.1", 80),  // mapped: the kernel's form would be unmapped
      Addr::Tcp(AddrPort{IPAddr::TryParse("fe80::1")->WithZone("lo"), 22}),
      Addr("tcp4", AddrPort{*IPAddr::TryParse("192.0.2.7"), 7}),
      Addr::Tcp(AddrPort{*IPAddr::TryParse("192.0.2.9"), 0}),
  };
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, kLoopback);
  for (const Addr& given : cases) {
    SCOPED_TRACE(given.String());
    ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    auto conn = TcpConn::Make(acceptor.accept(), false, given, given);
    EXPECT_EQ(conn->LocalAddr(), given);
    EXPECT_EQ(conn->RemoteAddr(), given);
    conn->Close();
    EXPECT_EQ(conn->LocalAddr(), given);
    EXPECT_EQ(conn->RemoteAddr(), given);
  }
}

TEST(TcpConn, ReadDeadlineEndsTheReadWhileAWriteGoesOnAndLosesNoByte) {
  CoRunner runner(4);
  ScopedManualClock clock;
  runner.Run([&]() -> Task<void> {
    Pair p = co_await Connect();
    const std::string big = Pattern(16 << 20);  // far beyond the socket buffers: the write waits
    p.client->SetReadDeadline(DeadlineAfter(50ms));
    std::vector<std::byte> buf(4096);
    auto [read, write, received] =
        co_await (p.client->Read(buf) && p.client->Write(big) && [](ConnPtr server, size_t n, ManualClock& clock) -> Task<std::string> {
          // The write is stuck until the deadline has cut the read.
          co_await testing::AdvanceLater(clock, 50ms);
          co_return co_await ReadAll(server, n);
        }(p.server, big.size(), *clock));
    EXPECT_EQ(read.n, 0u);
    EXPECT_TRUE(read.err.IsTimeout());
    EXPECT_EQ(read.err.Message(), "i/o timeout");
    EXPECT_FALSE(write.err) << fmt::format("{}", write.err);
    EXPECT_EQ(write.n, big.size());
    EXPECT_TRUE(received == big);

    // Once the deadline is moved, reading goes on and gets every byte.
    p.client->SetReadDeadline(kNoDeadline);
    co_await p.server->Write("after the timeout");
    EXPECT_EQ(co_await ReadAll(p.client, 17), "after the timeout");
    p.client->Close();
    p.server->Close();
    p.listener->Close();
  }());
}

TEST(TcpConn, DeadlinesRacingArrivingDataNeverDropBytes) {
  CoRunner runner(4);
  runner.Run([]() -> Task<void> {
    Pair p = co_await Connect();
    const std::string sent = Pattern(256 * 1024);
    auto writer = [](ConnPtr server, std::string data) -> Task<void> {
      for (size_t off = 0; off < data.size(); off += 1000) {
        co_await server->Write(std::string_view(data).substr(off, 1000));
        if (off % 16000 == 0) co_await Sleep(1ms);
      }
    };
    auto reader = [](ConnPtr client, size_t want) -> Task<std::string> {
      std::string got;
      std::vector<std::byte> buf(700);
      int timeouts = 0;
      for (int i = 0; got.size() < want && timeouts < 100000; ++i) {
        client->SetReadDeadline(DeadlineAfter(std::chrono::microseconds(i % 3 == 0 ? 0 : 200 * (i % 5))));
        IoResult r = co_await client->Read(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (r.err) {
          EXPECT_TRUE(r.err.IsTimeout()) << fmt::format("{}", r.err);
          if (!r.err.IsTimeout()) break;
          ++timeouts;
        }
      }
      co_return got;
    };
    std::string got = co_await (writer(p.server, sent) && reader(p.client, sent.size()));
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    p.client->Close();
    p.server->Close();
    p.listener->Close();
  }());
}

TEST(TcpConn, DeadlineAlreadyPassedFailsAtOnce) {
  CoRunner runner(2);
  runner.Run([]() -> Task<void> {
    Pair p = co_await Connect();
    co_await p.server->Write("waiting data");
    co_await Sleep(5ms);
    p.client->SetReadDeadline(DeadlineAfter(-1s));
    p.client->SetWriteDeadline(DeadlineAfter(-1ns));
    std::vector<std::byte> buf(64);
    IoResult r = co_await p.client->Read(buf);
    EXPECT_EQ(r.n, 0u);  // even with data waiting
    EXPECT_EQ(r.err.Message(), "i/o timeout");
    IoResult w = co_await p.client->Write("x");
    EXPECT_EQ(w.n, 0u);
    EXPECT_TRUE(w.err.IsTimeout());
    // Cleared: the waiting data is all there.
    p.client->SetDeadline(kNoDeadline);
    EXPECT_EQ(co_await ReadAll(p.client, 12), "waiting data");
    p.client->Close();
    p.server->Close();
    p.listener->Close();
  }());
}

TEST(TcpConn, CloseFromAnotherThreadEndsBothDirections) {
  CoRunner runner(4);
  runner.Run([]() -> Task<void> {
    Pair p = co_await Connect();
    std::thread closer([conn = p.client] {
      std::this_thread::sleep_for(50ms);
      conn->Close();
    });
    std::vector<std::byte> buf(64);
    const std::string big = Pattern(32 << 20);  // the server never reads: the write waits
    auto [read, write] = co_await (p.client->Read(buf) && p.client->Write(big));
    closer.join();
    EXPECT_TRUE(read.err.IsClosed()) << fmt::format("{}", read.err);
    EXPECT_TRUE(write.err.IsClosed()) << fmt::format("{}", write.err);
    EXPECT_LT(write.n, big.size());
    p.server->Close();
    p.listener->Close();
  }());
}

TEST(TcpConn, PeerGoneGivesErrorsNotSignals) {
  // No SIGPIPE handling here on purpose: the write must fail with EPIPE (MSG_NOSIGNAL) or a reset
  // instead of killing the process.
  CoRunner runner(2);
  runner.Run([]() -> Task<void> {
    Pair p = co_await Connect();
    p.server->Close();
    std::vector<std::byte> buf(64);
    IoResult r = co_await p.client->Read(buf);
    EXPECT_TRUE(r.err.IsEOF()) << fmt::format("{}", r.err);
    IoResult w;
    for (int i = 0; i < 100 && !w.err; ++i) w = co_await p.client->Write(Pattern(64 * 1024));
    EXPECT_TRUE(w.err.Message() == "broken pipe" || w.err.Message() == "connection reset by peer") << fmt::format("{}", w.err);
    p.client->Close();
    p.listener->Close();
  }());
}

TEST(TcpConn, DialRefusedAndListenerCloseEndsAccept) {
  CoRunner runner(4);
  runner.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = TcpListener::Listen(ex, kLoopback);
    EXPECT_TRUE(listener);
    auto ep = (*listener)->LocalEndpoint();
    std::thread closer([l = *listener] {
      std::this_thread::sleep_for(30ms);
      l->Close();
    });
    auto accepted = co_await (*listener)->Accept();
    closer.join();
    EXPECT_FALSE(accepted);
    EXPECT_EQ(accepted.error().Message(), "use of closed network connection");
    EXPECT_TRUE((co_await (*listener)->Accept()).error().IsClosed());

    auto refused = co_await TcpConn::Dial(ex, ep);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "connection refused");
  }());
}

// A connected TCP socket (blocking connect and accept on loopback): the client's descriptor; the
// accepted end goes to `keep`.
int ConnectedSocket(int listener, std::vector<int>& keep) {
  sockaddr_in at{};
  socklen_t len = sizeof at;
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), len), 0);
  keep.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  return fd;
}

int IntOption(int fd, int level, int option) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, option, &v, &len), 0);
  return v;
}

// Keep-alive asked for on an I/O thread comes once the connection has lived a second, with every
// setting; a connection closed before that never has it put on its descriptor, even when the
// number now belongs to another socket, and one let go before that is forgotten. Off the I/O
// threads it comes at once, and settings the kernel refuses fail at once.
TEST(TcpConn, KeepAliveComesAfterASecondAndNeverToAClosedConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::vector<int> accepted;
  const Executor loop = runtime::IoExecutorAt(0);
  auto wrap = [&](int fd) {
    ip::tcp::socket s(loop);
    s.assign(ip::tcp::v4(), fd);
    return TcpConn::Make(std::move(s));
  };
  const sockopt::KeepAliveCalls cfg = *sockopt::KeepAliveCallsOf(-1s, {true, 20s, 7s, 3});

  std::shared_ptr<TcpConn> kept = wrap(ConnectedSocket(listener, accepted));
  std::shared_ptr<TcpConn> closed = wrap(ConnectedSocket(listener, accepted));
  std::shared_ptr<TcpConn> dropped = wrap(ConnectedSocket(listener, accepted));  // let go without Close
  const int kept_fd = kept->NativeHandle();
  const int closed_fd = closed->NativeHandle();
  std::promise<std::vector<Error>> armed;
  asio::post(loop, [&] {
    armed.set_value({kept->KeepAliveLater(cfg), closed->KeepAliveLater(cfg),
                     dropped->KeepAliveLater(cfg)});
  });
  for (const Error& e : armed.get_future().get()) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(IntOption(kept_fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  dropped.reset();

  // The closed connection's number goes to a fresh socket at once.
  closed->Close();
  const int fresh = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fresh != closed_fd) {
    ASSERT_EQ(::dup3(fresh, closed_fd, O_CLOEXEC), closed_fd);
    ::close(fresh);
  }

  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (IntOption(kept_fd, SOL_SOCKET, SO_KEEPALIVE) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(IntOption(kept_fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(kept_fd, IPPROTO_TCP, TCP_KEEPIDLE), 20);
  EXPECT_EQ(IntOption(kept_fd, IPPROTO_TCP, TCP_KEEPINTVL), 7);
  EXPECT_EQ(IntOption(kept_fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  std::this_thread::sleep_for(100ms);  // the closed one was due at the same instant
  EXPECT_EQ(IntOption(closed_fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  ::close(closed_fd);
  kept->Close();

  // Off the I/O threads: at once, and out of bounds fails.
  std::shared_ptr<TcpConn> here = wrap(ConnectedSocket(listener, accepted));
  EXPECT_FALSE(here->KeepAliveLater(*sockopt::KeepAliveCallsOf(15s, {})));
  EXPECT_EQ(IntOption(here->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(here->NativeHandle(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(here->KeepAliveLater(*sockopt::KeepAliveCallsOf(-1s, {true, 40000s, 0s, 0})).Message(),
            "setsockopt: invalid argument");
  here->Close();
  for (int fd : accepted) ::close(fd);
  ::close(listener);
}

TEST(AsioError, StableTexts) {
  namespace ae = asio::error;
  struct Case {
    boost::system::error_code ec;
    const char* text;
  };
  const Case cases[] = {
      {ae::eof, "EOF"},
      {ae::connection_refused, "connection refused"},
      {ae::connection_reset, "connection reset by peer"},
      {ae::broken_pipe, "broken pipe"},
      {ae::operation_aborted, "canceled"},
      {ae::bad_descriptor, "use of closed network connection"},
      {ae::host_not_found, "no such host"},
      {ae::network_unreachable, "network is unreachable"},
      {ae::timed_out, "connection timed out"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromAsio(c.ec).Message(), c.text) << c.ec.message();
  EXPECT_FALSE(FromAsio({}));
  EXPECT_TRUE(FromAsio(ae::eof).IsEOF());
  EXPECT_TRUE(FromAsio(ae::timed_out).IsTimeout());
}

TEST(UdpConn, DatagramsWithSenderDeadlineAndClose) {
  CoRunner runner(4);
  runner.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const ip::udp::endpoint any(ip::make_address("127.0.0.1"), 0);
    auto a = UdpConn::Listen(ex, any);
    auto b = UdpConn::Listen(ex, any);
    EXPECT_TRUE(a && b);
    EXPECT_TRUE(CloseOnExec((*a)->NativeHandle()));
    EXPECT_EQ((*a)->LocalAddr().Network(), "udp");

    EXPECT_EQ((co_await (*a)->WriteTo(Bytes("hello datagram"), (*b)->LocalAddr())).n, 14u);
    std::vector<std::byte> buf(5);  // shorter than the datagram: cut to fit
    auto got = co_await (*b)->ReadFrom(buf);
    EXPECT_FALSE(got.err) << fmt::format("{}", got.err);
    EXPECT_EQ(Text(std::span(buf).first(got.n)), "hello");
    EXPECT_EQ(got.from, (*a)->LocalAddr());

    (*b)->SetReadDeadline(DeadlineAfter(20ms));
    auto timed = co_await (*b)->ReadFrom(buf);
    EXPECT_TRUE(timed.err.IsTimeout());

    EXPECT_FALSE((co_await (*a)->WriteTo(Bytes("x"), Addr("udp", "example.com", 53))).err.ok());

    (*b)->SetReadDeadline(kNoDeadline);
    std::thread closer([conn = *b] {
      std::this_thread::sleep_for(30ms);
      conn->Close();
    });
    auto closed = co_await (*b)->ReadFrom(buf);
    closer.join();
    EXPECT_TRUE(closed.err.IsClosed()) << fmt::format("{}", closed.err);
    (*a)->Close();
  }());
}

}  // namespace
}  // namespace ferrox::common::net
