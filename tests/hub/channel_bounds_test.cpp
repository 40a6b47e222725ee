// The action channel's bounds over a real socket pair: an over-long line ends the reading, and a
// front end that stops reading neither grows the write queue past its bound nor gets more actions
// read until it takes its replies.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/runtime/runtime.hpp"
#include "hub/channel.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"

namespace ferrox::hub {
namespace {

using namespace std::chrono_literals;
using testing::CoRunner;

// A channel on one end of a Unix socket pair; the test plays the front end on `peer`.
// Small bounds keep the tests light; the engine's own are 16 MiB per line and 4 MiB queued.
constexpr ChannelLimits kLimits{.max_line = 256 << 10, .max_queued = 64 << 10};

struct Pair {
  explicit Pair(asio::io_context& io, ChannelLimits limits = kLimits) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    own = fds[0];
    peer = fds[1];
    Channel::Socket s(io, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
    channel = std::make_shared<Channel>(std::move(s), limits);
  }
  ~Pair() {
    channel->Close();
    ::close(peer);
  }
  // Writes all of `bytes` (blocking), stopping early when the channel is gone.
  void Write(const std::string& bytes) const {
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = ::send(peer, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads until the whole line holding `until` is in, or the stream ends, bounded by `limit`.
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds limit = 20s) const {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    size_t from = 0, at = std::string::npos;  // where the search goes on, and where `until` was found
    auto whole = [&] {
      if (at == std::string::npos) {
        at = got.find(until, from);
        from = got.size() >= until.size() ? got.size() - until.size() + 1 : 0;
      }
      return at != std::string::npos && got.find('\n', at) != std::string::npos;
    };
    while (!whole() && std::chrono::steady_clock::now() < end) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      ssize_t n = ::recv(peer, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }

  int own = -1;  // the channel's descriptor
  int peer = -1;
  ChannelPtr channel;
};

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ActionChannelBounds, LineAtTheLimitIsReadOneBeyondEndsTheChannel) {
  CoRunner run;
  Pair pair(run.context());
  testing::LogCapture logs;
  const std::string at_limit(kLimits.max_line, 'a');
  std::thread writer([&] { pair.Write(at_limit + "\n" + std::string(kLimits.max_line + 1, 'b')); });
  run.Run([&]() -> Task<void> {
    std::optional<std::string> line = co_await pair.channel->ReadLine();
    EXPECT_TRUE(line && *line == at_limit);
    std::optional<std::string> beyond = co_await pair.channel->ReadLine();
    EXPECT_EQ(beyond, std::nullopt);
    // The writer may still be blocked on bytes nobody reads any more.
    pair.channel->Close();
  }());
  writer.join();
  EXPECT_NE(logs.Text().find("a line longer than 262144 bytes, closing the channel"), std::string::npos) << logs.Text();
}

// A push is one line: the reply envelope with an empty id, method "message" and the data
// {"type","data"}, whether its data comes as text or is written into the line.
TEST(ActionChannelBounds, PushLines) {
  CoRunner run;
  Pair pair(run.context());
  std::string got;
  std::thread reader([&] { got = pair.ReadUntil("\"end\""); });
  run.Run([&]() -> Task<void> {
    pair.channel->Push("loaded", R"("a<b")");
    pair.channel->PushWith("request", [](common::json::Writer& w) {
      w.BeginObject().Member("id", "x").Key("list").BeginArray().Int(1).Int(2).EndArray().EndObject();
    });
    pair.channel->PushWith("log", [](common::json::Writer& w) { w.String("end"); }, 1);
    co_await pair.channel->Drain(10s);
  }());
  reader.join();
  EXPECT_EQ(got,
            R"({"id":"","method":"message","data":{"type":"loaded","data":"a<b"},"code":0})" "\n"
            R"({"id":"","method":"message","data":{"type":"request","data":{"id":"x","list":[1,2]}},"code":0})" "\n"
            R"({"id":"","method":"message","data":{"type":"log","data":"end"},"code":0})" "\n");
}

// Pushes from several threads at once, most of them queued while a write is in flight and sent
// together with it, each reach the front end exactly once, whole, in the order each thread made them.
TEST(ActionChannelBounds, ConcurrentPushesArriveOnceWholeAndInOrder) {
  constexpr int kThreads = 4, kEach = 150;
  CoRunner run;
  Pair pair(run.context());
  std::string got;
  std::thread reader([&] { got = pair.ReadUntil("\"end\""); });
  std::atomic<int> finished{0};
  std::vector<std::thread> pushers;
  run.Run([&]() -> Task<void> {
    for (int t = 0; t < kThreads; ++t) {
      pushers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) pair.channel->Push("log", "\"t" + std::to_string(t) + "-" + std::to_string(i) + "\"");
        finished.fetch_add(1, std::memory_order_release);
      });
    }
    EXPECT_TRUE(co_await testing::Eventually([&] { return finished.load(std::memory_order_acquire) == kThreads; }));
    pair.channel->Push("log", "\"end\"");
    EXPECT_TRUE(co_await testing::Eventually([&] { return pair.channel->QueuedBytes() == 0; }));
  }());
  for (auto& p : pushers) p.join();
  reader.join();
  EXPECT_EQ(Count(got, "\n"), size_t{kThreads * kEach + 1});
  for (int t = 0; t < kThreads; ++t) {
    size_t last = 0;
    for (int i = 0; i < kEach; ++i) {
      const std::string line = "{\"type\":\"log\",\"data\":\"t" + std::to_string(t) + "-" + std::to_string(i) + "\"}";
      const size_t at = got.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_EQ(Count(got, line), 1u) << line;
      EXPECT_GE(at, last) << line;
      last = at;
    }
  }
}

// Pushes made on the engine's I/O threads are written by those threads once their handler is
// done: a burst from every thread reaches the front end once each, whole and in each thread's
// order, and Drain returns only once all are written. After Close a push reaches no descriptor,
// not even a new socket given the channel's descriptor number.
TEST(ActionChannelBounds, PushesFromIoThreadsAndAfterClose) {
  // Within the queue's bound even if no thread had written yet: no push is dropped.
  constexpr int kEach = 60;
  const size_t threads = common::runtime::IoThreads();
  CoRunner run;
  Pair pair(run.context());
  auto line = [](size_t t, int i) { return "\"t" + std::to_string(t) + "-" + std::to_string(i) + "\""; };
  // Runs `fn` on I/O thread `t` and waits until the work it posted to its own thread ran too.
  auto on_thread = [](size_t t, std::function<void()> fn) {
    std::promise<void> done;
    asio::post(common::runtime::IoExecutorAt(t), [&] {
      fn();
      asio::post(common::runtime::IoExecutorAt(t), [&] { done.set_value(); });
    });
    return done.get_future().wait_for(10s) == std::future_status::ready;
  };
  std::string got;
  std::thread reader([&] { got = pair.ReadUntil("\"end\""); });
  std::vector<std::thread> bursts;
  for (size_t t = 0; t < threads; ++t) {
    bursts.emplace_back([&, t] {
      EXPECT_TRUE(on_thread(t, [&] {
        for (int i = 0; i < kEach; ++i) pair.channel->Push("log", line(t, i));
      }));
    });
  }
  for (auto& b : bursts) b.join();
  EXPECT_TRUE(on_thread(threads - 1, [&] { pair.channel->Push("log", "\"end\""); }));
  run.Run([&]() -> Task<void> {
    co_await pair.channel->Drain(10s);
    EXPECT_EQ(pair.channel->QueuedBytes(), 0u);
  }());
  reader.join();
  EXPECT_EQ(Count(got, "\n"), threads * kEach + 1);
  for (size_t t = 0; t < threads; ++t) {
    size_t last = 0;
    for (int i = 0; i < kEach; ++i) {
      const std::string want = "{\"type\":\"log\",\"data\":" + line(t, i) + "}";
      const size_t at = got.find(want);
      ASSERT_NE(at, std::string::npos) << want;
      EXPECT_EQ(Count(got, want), 1u) << want;
      EXPECT_GE(at, last) << want;
      last = at;
    }
  }

  pair.channel->Close();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_TRUE(fds[0] == pair.own || fds[1] == pair.own) << "the descriptor number was not reused";
  EXPECT_TRUE(on_thread(0, [&] { pair.channel->Push("log", "\"after close\""); }));
  // The push's batch is written on the channel's executor once the push delay is over.
  run.Run([]() -> Task<void> { co_await testing::Sleep(50ms); }());
  pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  EXPECT_EQ(::poll(p, 2, 100), 0) << "a push after Close went to the reused descriptor";
  ::close(fds[0]);
  ::close(fds[1]);
}

// A batch that begins with a push waits out the push delay, and a reply queued behind it ends the
// wait: with a delay far longer than the test, the reply brings the pushes out with it (ahead of
// them, as a reply goes ahead of every queued push).
TEST(ActionChannelBounds, PushDelayHoldsPushesButNotReplies) {
  CoRunner run;
  Pair held(run.context(), {.max_line = kLimits.max_line, .max_queued = kLimits.max_queued, .push_delay = 1h});
  Pair brief(run.context(), {.max_line = kLimits.max_line, .max_queued = kLimits.max_queued, .push_delay = 5ms});
  std::string got_held, got_brief;
  std::thread reader([&] {
    got_held = held.ReadUntil("\"version\"", 10s);
    got_brief = brief.ReadUntil("\"alone\"", 10s);
  });
  run.Run([&]() -> Task<void> {
    held.channel->Push("log", "\"first\"");
    co_await testing::Sleep(20ms);
    held.channel->Push("log", "\"second\"");
    held.channel->Send("1", "version", "\"v\"", 0);
    brief.channel->Push("log", "\"alone\"");
    co_await held.channel->Drain(10s);
    co_await brief.channel->Drain(10s);
  }());
  reader.join();
  EXPECT_EQ(got_held,
            R"({"id":"1","method":"version","data":"v","code":0})" "\n"
            R"({"id":"","method":"message","data":{"type":"log","data":"first"},"code":0})" "\n"
            R"({"id":"","method":"message","data":{"type":"log","data":"second"},"code":0})" "\n");
  EXPECT_EQ(got_brief, R"({"id":"","method":"message","data":{"type":"log","data":"alone"},"code":0})" "\n");
}

// A front end slow to take a flood of pushes still gets a reply at once: it goes ahead of the
// queued pushes, behind no more than what the socket holds and one write's worth of them.
TEST(ActionChannelBounds, ReplyOvertakesAPushBacklog) {
  CoRunner run;
  // A queue bound far above what the socket holds, as the engine's own is.
  Pair pair(run.context(), {.max_line = kLimits.max_line, .max_queued = 4 << 20, .push_delay = {}});
  const std::string pad(1000, 'x');
  constexpr int kPushes = 3000;  // some 3 MB: far more than the socket takes
  std::string got;
  std::atomic<bool> read{false};
  std::thread reader;
  run.Run([&]() -> Task<void> {
    for (int i = 0; i < kPushes; ++i) pair.channel->Push("log", fmt::format("\"p{} {}\"", i, pad));
    EXPECT_TRUE(co_await testing::Eventually([&] { return pair.channel->QueuedBytes() > (1u << 20); }));
    pair.channel->Send("r", "getConnections", "\"now\"", 0);
    // The front end reads only now, while the channel's writer goes on here.
    reader = std::thread([&] {
      got = pair.ReadUntil("\"now\"");
      read = true;
    });
    EXPECT_TRUE(co_await testing::Eventually([&] { return read.load(); }, 30s));
  }());
  reader.join();
  ASSERT_NE(got.find("\"now\""), std::string::npos);
  // Far fewer than all pushes came first.
  EXPECT_LT(Count(got, "\"type\":\"log\""), static_cast<size_t>(kPushes / 2));
  std::thread rest([&] { pair.ReadUntil(fmt::format("p{} ", kPushes - 1)); });
  run.Run([&]() -> Task<void> { co_await pair.channel->Drain(20s); }());
  rest.join();
}

TEST(ActionChannelBounds, StalledFrontEndBoundsTheQueueAndHoldsTheReader) {
  using namespace asio::experimental::awaitable_operators;
  CoRunner run;
  Pair pair(run.context());
  const std::string big(4 * 1024, 'x');
  const std::string data = "\"" + big + "\"";
  int pushes = 0;
  int replies = 0;
  run.Run([&]() -> Task<void> {
    // Push until the writer is blocked on the full socket (the queue holds bytes and stops
    // shrinking): a writer that still has room would drain the replies below the bound while the
    // reader is watched. Each round offers more than the bound.
    size_t settled = 0;
    for (int round = 0; round < 200 && settled < 3; ++round) {
      for (int i = 0; i < 20; ++i, ++pushes) pair.channel->Push("log", data);
      EXPECT_LE(pair.channel->QueuedBytes(), kLimits.max_queued);
      const size_t before = pair.channel->QueuedBytes();
      co_await testing::Sleep(20ms);
      settled = before > 0 && pair.channel->QueuedBytes() == before ? settled + 1 : 0;
    }
    EXPECT_GT(pair.channel->QueuedBytes(), 0u) << "the socket took every push";
    // Replies are never dropped: they take the queue past its bound, and the reader then waits.
    while (replies < 5 || (pair.channel->QueuedBytes() <= kLimits.max_queued && replies < 64)) {
      pair.channel->Send("r" + std::to_string(replies), "getMemory", data, 0);
      ++replies;
    }
    EXPECT_GT(pair.channel->QueuedBytes(), kLimits.max_queued);
    pair.Write("{\"id\":\"next\"}\n");
    auto held = co_await (pair.channel->ReadLine() || testing::Sleep(300ms));
    EXPECT_EQ(held.index(), 1u) << "an action was read while the front end took no replies";
  }());

  // The front end reads again: every reply arrives, in order, after fewer pushes than were offered.
  std::string got;
  const std::string last = "\"id\":\"r" + std::to_string(replies - 1) + "\"";
  std::thread reader([&] { got = pair.ReadUntil(last); });
  run.Run([&]() -> Task<void> {
    std::optional<std::string> line = co_await pair.channel->ReadLine();
    EXPECT_EQ(line, "{\"id\":\"next\"}");
    EXPECT_TRUE(co_await testing::Eventually([&] { return pair.channel->QueuedBytes() == 0; }));
  }());
  reader.join();
  for (int i = 0; i < replies; ++i) {
    EXPECT_NE(got.find("\"id\":\"r" + std::to_string(i) + "\""), std::string::npos) << i;
  }
  EXPECT_LT(got.find("\"id\":\"r0\""), got.find(last));
  EXPECT_LT(Count(got, "\"type\":\"log\""), static_cast<size_t>(pushes));
}

}  // namespace
}  // namespace ferrox::hub
