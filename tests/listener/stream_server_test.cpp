// The shared accept loop when the process runs out of descriptors: one log line for the whole
// shortage however often the back-off retries, and the waiting clients served once it ends.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/tcp_listener.hpp"
#include "listener/backoff.hpp"
#include "listener/fixture.hpp"
#include "listener/stream_server.hpp"
#include "support/log_capture.hpp"

namespace ferrox::listener {
namespace {

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Takes every free descriptor below a soft limit a little above those in use, then gives `spare`
// of them back; restores everything when it goes.
class DescriptorShortage {
 public:
  explicit DescriptorShortage(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(0)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorShortage() { End(); }
  void End() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(StreamServer, OutOfDescriptorsLogsOncePerShortage) {
  ScopedManualClock clock;  // the back-off waits on it: each Advance is one more failed accept
  ferrox::testing::LogCapture log;
  auto l = *common::net::TcpListener::Listen(common::runtime::IoExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = l->LocalEndpoint().port();
  std::atomic<int> served{0};
  auto server = StreamServer::Start(
      l, "127.0.0.1:0", [&](common::net::ConnPtr c) {
        ++served;
        c->Close();
      },
      StreamServer::Handshake::kNone);
  constexpr std::string_view kLine = "out of file descriptors";

  for (int shortage = 1; shortage <= 2; ++shortage) {
    SCOPED_TRACE(shortage);
    const int before = served.load();
    std::vector<std::unique_ptr<testing::RawClient>> clients;
    {
      // Room for the clients' own sockets, none for the server's accepted ends.
      DescriptorShortage short_of(3);
      for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<testing::RawClient>(port));
      ASSERT_TRUE(ferrox::testing::WaitFor([&] { return Count(log.Text(), kLine) == size_t(shortage); }));
      for (int retry = 0; retry < 5; ++retry) {
        ASSERT_TRUE(ferrox::testing::WaitFor([&] { return clock->Pending() > 0; }));
        clock->Advance(Backoff::kMax);
      }
      ASSERT_TRUE(ferrox::testing::WaitFor([&] { return clock->Pending() > 0; }));
      EXPECT_EQ(Count(log.Text(), kLine), size_t(shortage)) << "one line per shortage";
      EXPECT_EQ(served.load(), before);
    }
    clock->Advance(Backoff::kMax);
    EXPECT_TRUE(ferrox::testing::WaitFor([&] { return served.load() == before + 3; }));
  }
  EXPECT_NE(log.Text().find(fmt::format("listener {}: out of file descriptors (too many open files)", server->Address())),
            std::string::npos)
      << log.Text();
  testing::CloseAndWait(server);
}

}  // namespace
}  // namespace ferrox::listener
