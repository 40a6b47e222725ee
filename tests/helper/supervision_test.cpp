// The supervision pieces that need no HTTP: line collection and the start route's file check.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "helper/service/hub/log_ring.hpp"
#include "helper/service/hub/routes.hpp"
#include "helper/service/hub/test_seams.hpp"
#include "helper/service/hub/work_threads.hpp"

namespace ferrox::helper::service::hub {
namespace {

using ferrox::helper::testing::TempDir;
using namespace std::chrono_literals;

std::vector<std::string> Split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  auto emit = [&](std::string line) { lines.push_back(std::move(line)); };
  for (const std::string& chunk : chunks) splitter.Feed(chunk, emit);
  splitter.End(emit);
  return lines;
}

TEST(LineSplitterTest, CutsRepairsAndKeepsEveryByte) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"line ends", {"a\r\nb\n\nc"}, {"a", "b", "", "c"}},
      {"split across reads", {"ab", "c\r", "\nd\n"}, {"abc", "d"}},
      {"only one carriage return dropped", {"a\r\r\n"}, {"a\r"}},
      {"invalid bytes", {"x\xFF\xC3y\n", "ok\n"}, {"x\xEF\xBF\xBD\xEF\xBF\xBDy", "ok"}},
      {"long line", {std::string(4096 * 2 + 10, 'z') + "\n"},
       {std::string(4096, 'z'), std::string(4096, 'z'), std::string(10, 'z')}},
      {"character at the cut", {std::string(4095, 'z') + euro + "w\n"}, {std::string(4095, 'z'), euro + "w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.chunks), c.lines);
  }
}

// Runs a request through the routes to its answer, on a context of the test's own.
Reply Handle(Request request) {
  asio::io_context io;
  auto reply = asio::co_spawn(io, HandleRequest(std::move(request)), asio::use_future);
  io.run();
  return reply.get();
}

// What runs is what was checked: a file renamed over the program's path, or the program's bytes
// rewritten in place, between the digest check and the start do not run.
TEST(StartRouteTest, RunsTheBytesThatWereChecked) {
  struct Case {
    const char* name;
    std::function<void(const std::string& program, const std::string& impostor)> change;
  };
  const Case cases[] = {
      {"renamed over", [](const std::string& program,
                          const std::string& impostor) { ASSERT_EQ(std::rename(impostor.c_str(), program.c_str()), 0); }},
      {"rewritten in place", [](const std::string& program, const std::string&) {
         testing::WriteFile(program, testing::MarkedStub('B'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string program = dir / "engine";
    std::string impostor = dir / "impostor";
    testing::WriteFile(program, testing::MarkedStub('A'));
    std::filesystem::copy_file("/bin/true", impostor);
    ::chmod(program.c_str(), 0755);
    ::chmod(impostor.c_str(), 0755);
    const std::string checked = testing::Sha256Of(program);

    test_seams::after_digest_check = [&] { c.change(program, impostor); };
    Request start{.method = "POST",
                  .target = "/start",
                  .host = "127.0.0.1:49890",
                  .body = testing::StartBody(program, dir / "record")};
    Reply reply = Handle(std::move(start));
    test_seams::after_digest_check = nullptr;
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "");
    EXPECT_NE(testing::Sha256Of(program), checked) << "the change did not happen";

    auto record = testing::WaitForRecord(dir / "record");
    ASSERT_TRUE(record.has_value()) << "the stub did not run";
    EXPECT_EQ(record->argv.front(), program);
    EXPECT_EQ(record->mark, 'A');
    Reply stop = Handle(Request{.method = "POST", .target = "/stop", .host = "localhost"});
    EXPECT_EQ(stop.status, 200u);
    testing::ProcessWatch watch(record->pid);
    EXPECT_TRUE(watch.Ended());
  }
}

// Program checks past the bounds, in all or from one connection, are answered at once, while the
// admitted ones wait for the hashing threads.
TEST(StartRouteTest, ChecksPastTheBoundsAreRefusedAtOnce) {
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  size_t entered = 0;
  bool release = false;
  test_seams::before_check = [&] {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return release; });
  };
  auto entered_at_least = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return entered >= n; });
  };
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  // Whatever fails below, the held checks are let go and the context ends.
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    work.reset();
    runner.join();
    test_seams::before_check = nullptr;
  }};
  // The engine's size, so every check reads it.
  testing::WriteFile(dir / "other", testing::MarkedStub('B'));
  ::chmod((dir / "other").c_str(), 0755);
  auto start = [&](uint64_t connection) {
    Request request{.method = "POST", .target = "/start", .host = "localhost",
                    .body = testing::StartBody(dir / "other", "1")};
    request.connection = connection;
    return asio::co_spawn(io, HandleRequest(std::move(request)), asio::use_future);
  };

  std::vector<std::future<Reply>> admitted;
  admitted.push_back(start(1));
  ASSERT_TRUE(entered_at_least(1));
  std::vector<std::future<Reply>> refused;
  refused.push_back(start(1));  // the same connection again
  for (uint64_t connection = 2; connection <= kMaxChecks; ++connection) admitted.push_back(start(connection));
  ASSERT_TRUE(entered_at_least(2));
  refused.push_back(start(kMaxChecks + 1));  // one more than all
  for (auto& reply : refused) {
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready) << "an excess check was queued";
    Reply r = reply.get();
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "Too many program checks at once; try the start again shortly");
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& reply : admitted) {
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reply.get().status, 200u);
  }
  // Their places are free again.
  test_seams::before_check = nullptr;
  auto again = start(1);
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(again.get().status, 200u);
}

}  // namespace
}  // namespace ferrox::helper::service::hub
