// The shared accept loop: a listener spread over the I/O threads accepts and serves each connection
// on one thread, under one port, and closes as one; when the process runs out of descriptors, one
// log line for each run of such failures however often the back-off retries, and connections
// served between them.
#include <cerrno>
#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "adapter/inbound/listen.hpp"
#include "common/net/deadline/pipe.hpp"
#include "common/runtime/current.hpp"
#include "listener/backoff.hpp"
#include "listener/fixture.hpp"
#include "listener/stream_server.hpp"
#include "support/log_capture.hpp"

namespace ferrox::listener {
namespace {

// Hands out what the test scripted: a failed accept (an errno) or a connection (0). With nothing
// left it fails without an errno, so the loop backs off until the listener is closed.
// (A real shortage cannot be made in the test process: the sanitizers themselves need descriptors.)
class ScriptedListener final : public common::net::Listener {
 public:
  explicit ScriptedListener(std::deque<int> script) : script_(std::move(script)) {}
  Task<Result<common::net::ConnPtr>> Accept() override {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error::Closed();
    if (script_.empty()) co_return Error::New("nothing scripted");
    const int step = script_.front();
    script_.pop_front();
    if (step != 0) co_return Error::FromErrno(step);
    co_return common::net::ConnPtr(common::net::deadline::Pipe(common::runtime::IoExecutor()).first);
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }
  common::net::Addr LocalAddr() const override { return common::net::Addr::Tcp(*common::net::AddrPort::Parse("127.0.0.1:7890")); }
  size_t Left() {
    std::lock_guard lock(mu_);
    return script_.size();
  }

 private:
  std::mutex mu_;
  std::deque<int> script_;
  bool closed_ = false;
};

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(StreamServer, ListenerPerThreadServesOnTheAcceptingThread) {
  auto l = adapter::inbound::ListenPerThread(context::Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  // A socket per thread, each watched by its own thread and by the next two (as many as there are).
  const auto shards = (*l)->Shards();
  const size_t n = common::runtime::IoThreads();
  ASSERT_EQ(shards.size(), n * (1 + std::min<size_t>(2, n - 1)));
  const std::string address = (*l)->LocalAddr().String();
  for (const auto& s : shards) EXPECT_EQ(s.listener->LocalAddr().String(), address);
  // The address is taken as a single socket takes it, by another listener of either kind too.
  for (bool per_thread : {false, true}) {
    auto again = per_thread ? adapter::inbound::ListenPerThread(context::Context::Background(), "tcp", address)
                            : adapter::inbound::Listen(common::runtime::IoExecutor(), "tcp", address);
    ASSERT_FALSE(again) << per_thread;
    EXPECT_NE(again.error().Message().find("address already in use"), std::string::npos) << again.error().Message();
  }

  std::mutex mu;
  std::vector<Executor> threads;
  size_t elsewhere = 0;
  auto server = StreamServer::Start(
      *l, "127.0.0.1:0",
      [&](common::net::ConnPtr c) {
        std::lock_guard lock(mu);
        const Executor here = common::runtime::CurrentIoExecutor();
        if (c->GetExecutor() != here) ++elsewhere;
        if (std::find(threads.begin(), threads.end(), here) == threads.end()) threads.push_back(here);
        c->Close();
      },
      StreamServer::Handshake::kNone);
  const uint16_t port = testing::PortOf(server->Address());
  constexpr size_t kClients = 64;
  for (size_t i = 0; i < kClients; ++i) {
    testing::RawClient client(port);
    ASSERT_TRUE(client.ok());
    bool closed = false;
    client.ReadAll(&closed);
    EXPECT_TRUE(closed);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(elsewhere, 0u);
    // The kernel spreads the clients over the shards.
    EXPECT_GT(threads.size(), 1u);
  }
  testing::CloseAndWait(server);
  EXPECT_FALSE(testing::RawClient(port).ok());
}

// The kernel hashes each connection to one thread's socket whether that thread is free or not: a
// thread held up by other work leaves the connections hashed to it to the next threads, which
// serve them meanwhile. As many threads in a row as watch each socket besides its own are held.
TEST(StreamServer, ConnectionsHashedToABusyThreadAreServedByTheNext) {
  auto l = adapter::inbound::ListenPerThread(context::Context::Background(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  const size_t busy = (*l)->Shards().size() / common::runtime::IoThreads() - 1;
  ASSERT_GE(busy, 1u);
  std::atomic<size_t> served{0};
  auto server = StreamServer::Start(
      *l, "127.0.0.1:0",
      [&](common::net::ConnPtr c) {
        ++served;
        c->Close();
      },
      StreamServer::Handshake::kNone);
  const uint16_t port = testing::PortOf(server->Address());

  // The first `busy` I/O threads are held until the clients are through (or the test ends).
  struct Hold {
    std::promise<void> promise;
    bool released = false;
    void Release() {
      if (!std::exchange(released, true)) promise.set_value();
    }
    ~Hold() { Release(); }
  } hold;
  auto held = std::make_shared<std::atomic<size_t>>(0);
  const auto done = hold.promise.get_future().share();
  for (size_t i = 0; i < busy; ++i) {
    asio::post(common::runtime::IoExecutorAt(i), [held, done] {
      ++*held;
      done.wait_for(std::chrono::seconds(30));
    });
  }
  ASSERT_TRUE(ferrox::testing::WaitFor([&] { return held->load() == busy; }));

  // About `busy` in IoThreads() of them land on a held thread's socket; the first thread's socket
  // is left with one free listener, its last neighbour.
  constexpr size_t kClients = 64;
  for (size_t i = 0; i < kClients; ++i) {
    testing::RawClient client(port);
    ASSERT_TRUE(client.ok());
    bool closed = false;
    client.ReadAll(&closed);  // five seconds at most
    ASSERT_TRUE(closed) << "client " << i << " was not served while a thread was held";
  }
  EXPECT_EQ(served.load(), kClients);
  hold.Release();
  testing::CloseAndWait(server);
  EXPECT_FALSE(testing::RawClient(port).ok());
}

TEST(StreamServer, OutOfDescriptorsLogsOncePerRunOfFailures) {
  ScopedManualClock clock;  // the back-off waits on it: each Advance is one more accept
  ferrox::testing::LogCapture log;
  auto l = std::make_shared<ScriptedListener>(
      std::deque<int>{EMFILE, EMFILE, EMFILE, EMFILE, 0, ENFILE, EMFILE, 0, ECONNABORTED, 0});
  std::atomic<int> served{0};
  auto server = StreamServer::Start(
      l, "127.0.0.1:7890",
      [&](common::net::ConnPtr c) {
        ++served;
        c->Close();
      },
      StreamServer::Handshake::kNone);
  while (l->Left() > 0) {
    ASSERT_TRUE(ferrox::testing::WaitFor([&] { return clock->Pending() > 0; }));
    clock->Advance(Backoff::kMax);
  }
  ASSERT_TRUE(ferrox::testing::WaitFor([&] { return served.load() == 3; }));
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "out of file descriptors"), 2u) << text;
  EXPECT_NE(text.find("listener 127.0.0.1:7890: out of file descriptors (too many open files); new connections wait "
                      "until some close"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(too many open files in system)"), std::string::npos) << text;
  // The loop is parked in its back-off: once it wakes, the next accept sees the close.
  ASSERT_TRUE(ferrox::testing::WaitFor([&] { return clock->Pending() > 0; }));
  server->Close();
  clock->Advance(Backoff::kMax);
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return server->Done(); }));
}

}  // namespace
}  // namespace ferrox::listener
