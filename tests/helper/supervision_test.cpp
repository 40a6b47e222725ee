// The supervision pieces that need no HTTP: line collection and the start route's file check.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "harness.hpp"
#include "helper/service/hub/log_ring.hpp"
#include "helper/service/hub/routes.hpp"
#include "helper/service/hub/test_seams.hpp"

namespace ferrox::helper::service::hub {
namespace {

using ferrox::helper::testing::TempDir;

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

// The checked descriptor is the one that runs: a file renamed over the program's path between
// the digest check and the start does not.
TEST(StartRouteTest, RunsTheFileThatWasChecked) {
  TempDir dir;
  std::string program = dir / "engine";
  std::string impostor = dir / "impostor";
  std::filesystem::copy_file(FERROX_STUB_ENGINE_PATH, program);
  std::filesystem::copy_file("/bin/true", impostor);
  ::chmod(program.c_str(), 0755);
  ::chmod(impostor.c_str(), 0755);

  test_seams::after_digest_check = [&] { ASSERT_EQ(std::rename(impostor.c_str(), program.c_str()), 0); };
  Request start{.method = "POST",
                .target = "/start",
                .host = "127.0.0.1:49890",
                .body = testing::StartBody(program, dir / "record")};
  Reply reply = Handle(std::move(start));
  test_seams::after_digest_check = nullptr;
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(testing::Sha256Of(program), testing::Sha256Of("/bin/true")) << "the swap did not happen";

  auto record = testing::WaitForRecord(dir / "record");
  ASSERT_TRUE(record.has_value()) << "the stub did not run";
  EXPECT_EQ(record->argv.front(), program);
  Reply stop = Handle(Request{.method = "POST", .target = "/stop", .host = "localhost"});
  EXPECT_EQ(stop.status, 200u);
  testing::ProcessWatch watch(record->pid);
  EXPECT_TRUE(watch.Ended());
}

}  // namespace
}  // namespace ferrox::helper::service::hub
