// The named-pipe listener, a Unix-domain socket here: bytes both ways, the file it leaves (mode,
// removal), a path that is taken, a socket file left by a dead process, and the safe-path test.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "adapter/inbound/listen.hpp"
#include "common/net/unix_conn.hpp"
#include "constant/path.hpp"
#include "support/co_run.hpp"
#include "support/test_ca.hpp"

namespace ferrox::adapter::inbound {
namespace {

using namespace asio::experimental::awaitable_operators;
using common::net::ConnPtr;
using common::net::UnixConn;
using common::net::UnixListener;
using ferrox::testing::Bytes;
using ferrox::testing::CoRunner;
using ferrox::testing::Text;

// The home directory moved to a fresh folder for the test, and back afterwards.
class NamedPipeTest : public ::testing::Test {
 protected:
  NamedPipeTest() : saved_(constant::path().HomeDir()) { constant::path().SetHomeDir(dir_.Path()); }
  ~NamedPipeTest() override { constant::path().SetHomeDir(saved_); }

  std::string File(std::string_view name) const { return dir_.Path() + "/" + std::string(name); }

  ferrox::test::TempDir dir_;
  std::string saved_;
  CoRunner co_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

Task<std::string> ReadUntilEof(ConnPtr conn) {
  std::string out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await conn->Read(buf);
    out += Text(std::span(buf).first(r.n));
    if (r.err) co_return out;
  }
}

int SockOpt(const ConnPtr& c, int option) {
  int v = 0;
  socklen_t len = sizeof(v);
  ::getsockopt(c->NativeHandle(), SOL_SOCKET, option, &v, &len);
  return v;
}

TEST_F(NamedPipeTest, AcceptsAndCarriesBytesBothWays) {
  auto listener = ListenNamedPipe(co_.executor(), "ctl.sock");  // relative: under the home directory
  ASSERT_TRUE(listener) << fmt::format("{}", listener.error());
  const std::string path = File("ctl.sock");
  EXPECT_EQ((*listener)->LocalAddr().String(), path);
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
  EXPECT_EQ(ModeOf(path) & 0777, 0600);

  co_.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = co_await (UnixConn::Dial(ex, path) && (*listener)->Accept());
    if (!client || !server) {
      ADD_FAILURE() << "dial or accept failed";
      co_return;
    }
    // The pipe's 256 KiB buffers (the kernel reports twice what was set).
    EXPECT_GE(SockOpt(*server, SO_SNDBUF), 256 * 1024);
    EXPECT_GE(SockOpt(*server, SO_RCVBUF), 256 * 1024);

    const std::string request(300 * 1024, 'q');  // more than one socket buffer
    auto [w, got] = co_await ([&]() -> Task<Error> {
      auto r = co_await (*client)->Write(Bytes(request));
      (*client)->CloseWrite();
      co_return r.err;
    }() && ReadUntilEof(*server));
    EXPECT_FALSE(w) << fmt::format("{}", w);
    EXPECT_EQ(got, request);
    auto r = co_await (*server)->Write(Bytes("reply"));
    EXPECT_FALSE(r.err) << fmt::format("{}", r.err);
    (*server)->Close();
    EXPECT_EQ(co_await ReadUntilEof(*client), "reply");
    (*client)->Close();
  }());

  // Close ends a pending Accept and removes the socket file.
  co_.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ferrox::testing::Spawn(ex, [&]() -> Task<void> { (*listener)->Close(); co_return; });
    auto c = co_await (*listener)->Accept();
    EXPECT_FALSE(c);
  }());
  EXPECT_EQ(ModeOf(path), 0u);
}

TEST_F(NamedPipeTest, TakenPathsAndStaleSockets) {
  const std::string path = File("taken.sock");
  auto first = UnixListener::Listen(co_.executor(), path);
  ASSERT_TRUE(first) << fmt::format("{}", first.error());
  // A live listener keeps its path, and keeps serving.
  auto second = ListenNamedPipe(co_.executor(), path);
  ASSERT_FALSE(second);
  EXPECT_NE(fmt::format("{}", second.error()).find("address already in use"), std::string::npos) << fmt::format("{}", second.error());
  co_.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = co_await (UnixConn::Dial(ex, path) && (*first)->Accept());
    EXPECT_TRUE(client && server);
  }());

  // A file that is not a socket is never removed.
  const std::string plain = File("plain");
  std::ofstream(plain) << "keep";
  EXPECT_FALSE(ListenNamedPipe(co_.executor(), plain));
  EXPECT_TRUE(S_ISREG(ModeOf(plain)));

  // A socket file whose process died (bound, never unlinked) is taken over.
  const std::string stale = File("stale.sock");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    stale.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  auto taken_over = ListenNamedPipe(co_.executor(), stale);
  ASSERT_TRUE(taken_over) << fmt::format("{}", taken_over.error());
  EXPECT_EQ(ModeOf(stale) & 0777, 0600);
  (*taken_over)->Close();

  // Closing a listener whose file was replaced since leaves the newcomer's file alone.
  ::unlink(path.c_str());
  auto newcomer = UnixListener::Listen(co_.executor(), path);
  ASSERT_TRUE(newcomer) << fmt::format("{}", newcomer.error());
  (*first)->Close();
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
  (*newcomer)->Close();

  // The shared listen service opens the same kind of socket for the network "unix".
  auto shared = Listen(co_.executor(), "unix", File("shared.sock"));
  ASSERT_TRUE(shared) << fmt::format("{}", shared.error());
  EXPECT_EQ(ModeOf(File("shared.sock")) & 0777, 0600);
  (*shared)->Close();
}

TEST_F(NamedPipeTest, RefusesUnsafeAndOverlongPaths) {
  auto outside = ListenNamedPipe(co_.executor(), "/tmp/ferrox-outside-home.sock");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().Payload<constant::NotSafePath>(), nullptr);
  EXPECT_EQ(ModeOf("/tmp/ferrox-outside-home.sock"), 0u);

  auto overlong = ListenNamedPipe(co_.executor(), std::string(200, 'p'));
  EXPECT_FALSE(overlong);
}

}  // namespace
}  // namespace ferrox::adapter::inbound
