// The helper driven as the front end drives it: curl against the test build, started as the
// service manager starts it, in a network namespace of the test's own.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper_fixture.hpp"

namespace ferrox::helper::testing {
namespace {

TEST_F(HelperTest, PingAnswersTheBuiltInDigestOverBothVersions) {
  StartHelper();
  for (bool http2 : {false, true}) {
    for (const char* path : {"/ping", "/ping/extra", "/ping?x=1"}) {
      HttpReply reply = Get(path, http2);
      EXPECT_EQ(reply.status, 200) << path;
      EXPECT_EQ(reply.content_type, kTextUtf8);
      EXPECT_EQ(reply.body, digest_);
      EXPECT_EQ(reply.version, http2 ? "2" : "1.1");
    }
  }
  // HTTP/1.1 connections persist: curl's second request reuses the first connection.
  RunResult both = RunProgram({"curl", "-sS", "--max-time", "15", "-o", "/dev/null", "-o", "/dev/null", "-w",
                        "%{num_connects}\n", "http://127.0.0.1:49890/ping", "http://127.0.0.1:49890/logs"},
                       EnvironmentWithout({}));
  EXPECT_EQ(both.out, "1\n0\n");
}

TEST_F(HelperTest, RefusedRequestsGetTheirStatusAndText) {
  StartHelper();
  // Paths that can never be the engine are refused before anything is read from them.
  const std::string kNotExecutable = "path is not an executable regular file";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::ofstream(dir_ / "plain") << "#!/bin/sh\n";
  std::string big(70 * 1024, ' ');
  // The engine's size and other bytes: only its digest can tell.
  WriteFile(dir_ / "other", MarkedStub('B'));
  ::chmod((dir_ / "other").c_str(), 0755);
  std::string other_digest = Sha256Of(dir_ / "other");
  struct Case {
    const char* name;
    HttpRequest request;
    int status;
    std::string body;  // exact, or a prefix when `prefix`
    bool prefix = false;
    bool http1_only = false;
  };
  const std::string json = "Content-Type: application/json";
  const std::vector<Case> cases = {
      {"path case", {.path = "/Ping"}, 405, "HTTP method not allowed"},
      {"root", {.path = "/"}, 405, "HTTP method not allowed"},
      {"GET start", {.path = "/start"}, 405, "HTTP method not allowed"},
      {"POST ping", {.method = "POST", .path = "/ping"}, 405, "HTTP method not allowed"},
      {"PUT stop", {.method = "PUT", .path = "/stop"}, 405, "HTTP method not allowed"},
      {"HEAD logs", {.method = "HEAD", .path = "/logs"}, 405, ""},
      {"text body", {.method = "POST", .path = "/start", .headers = {"Content-Type: text/plain"}, .body = "{}"},
       415, "The request's content-type is not supported"},
      {"only path", {.method = "POST", .path = "/start", .headers = {json}, .body = R"({"path":"x"})"},
       400, "Request body deserialize error: missing field `arg`", true},
      {"empty body", {.method = "POST", .path = "/start", .headers = {json}, .body = ""},
       400, "Request body deserialize error: EOF while parsing a value", true},
      {"number arg", {.method = "POST", .path = "/start", .headers = {json}, .body = R"({"path":"x","arg":5})"},
       400, "Request body deserialize error: invalid type: integer `5`, expected a string", true},
      {"oversized body", {.method = "POST", .path = "/start", .headers = {json}, .body = big},
       400, "Request body read error: ", true},
      {"oversized chunked body",
       {.method = "POST", .path = "/start", .headers = {json, "Transfer-Encoding: chunked"}, .body = big},
       400, "Request body read error: ", true, true},
      {"json type in capitals",
       {.method = "POST", .path = "/start", .headers = {"Content-Type: APPLICATION/JSON; charset=utf-8"},
        .body = StartBody(dir_ / "none", "1")},
       200, Mismatch("")},
      {"wrong digest", {.method = "POST", .path = "/start", .headers = {json}, .body = StartBody(dir_ / "other", "1")},
       200, Mismatch(other_digest)},
      // Another size cannot be the engine: refused unread, so no digest is quoted.
      {"wrong size", {.method = "POST", .path = "/start", .headers = {json}, .body = StartBody("/bin/true", "1")},
       200, Mismatch("")},
      {"missing program",
       {.method = "POST", .path = "/start", .headers = {"Content-Type:"}, .body = StartBody(dir_ / "none", "1")},
       200, Mismatch("")},
      {"fifo", {.method = "POST", .path = "/start", .headers = {json}, .body = StartBody(dir_ / "fifo", "1")},
       200, kNotExecutable},
      {"device", {.method = "POST", .path = "/start", .headers = {json}, .body = StartBody("/dev/zero", "1")},
       200, kNotExecutable},
      {"directory", {.method = "POST", .path = "/start", .headers = {json}, .body = StartBody(dir_ / ".", "1")},
       200, kNotExecutable},
      {"no execute bit",
       {.method = "POST", .path = "/start", .headers = {json}, .body = StartBody(dir_ / "plain", "1")},
       200, kNotExecutable},
      {"foreign origin", {.headers = {"Origin: http://example.com"}}, 403, "The request's origin is not allowed"},
      {"null origin", {.headers = {"Origin: null"}}, 403, "The request's origin is not allowed"},
      {"foreign host", {.headers = {"Host: example.com"}}, 403, "The request's host is not allowed"},
      {"no host", {.headers = {"Host:"}}, 403, "The request's host is not allowed", false, true},
      {"rebinding host", {.headers = {"Host: 127.0.0.1.example.com:49890"}}, 403,
       "The request's host is not allowed"},
      {"IPv6 loopback host", {.headers = {"Host: [::1]:49890"}}, 200, digest_},
      {"loopback origin", {.headers = {"Origin: http://localhost:5173", "Host: localhost:49890"}}, 200, digest_},
  };
  for (const Case& c : cases) {
    for (bool http2 : {false, true}) {
      if (http2 && c.http1_only) continue;
      SCOPED_TRACE(std::string(c.name) + (http2 ? " over HTTP/2" : " over HTTP/1.1"));
      HttpReply reply = Curl(dir_, c.request, http2);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.content_type, kTextUtf8);
      if (c.prefix) {
        EXPECT_TRUE(reply.body.starts_with(c.body)) << reply.body;
        EXPECT_GT(reply.body.size(), c.body.size()) << "the text names the problem";
      } else {
        EXPECT_EQ(reply.body, c.body);
      }
    }
  }
}

// Sends `request` to 127.0.0.1:49890 as it is and returns what came back before the helper closed
// or 10 seconds passed.
std::string RawRequest(const std::string& request) {
  int fd = ConnectToHelper();
  std::string reply;
  if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return reply;
}

// Streams `head` and then `filler` over and over, up to 100 MiB or until the helper stops
// reading; returns what it answered.
std::string StreamEndlessly(const std::string& head, const std::string& filler) {
  int fd = ConnectToHelper();
  std::string reply;
  if (fd >= 0 && ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    // The answer is read while sending, so a reset after it cannot take it away.
    std::thread reader([fd, &reply] {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    });
    for (size_t sent = 0; sent < (100u << 20);) {
      ssize_t n = ::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    reader.join();
  }
  if (fd >= 0) ::close(fd);
  return reply;
}

TEST_F(HelperTest, EndlessChunkFramingIsCutAtTheBodyCap) {
  StartHelper({"SAFE_PATHS=/helper/own", MeasurableMemory()});
  const long long before = ProcNumber(helper_->pid(), "status", "VmRSS");
  const std::string start = "POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n";
  for (const auto& [head, filler] : {std::pair{start + "5;x=", std::string(64 * 1024, 'e')},
                                     std::pair{start + "0\r\nX-T: ", std::string(64 * 1024, 't')}}) {
    std::string reply = StreamEndlessly(head, filler);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Request body read error: "), std::string::npos) << reply.substr(0, 400);
  }
  // 100 MiB went in; what stays is the sanitizer allocator's own growth, not what was sent.
  EXPECT_LT(ProcNumber(helper_->pid(), "status", "VmRSS") - before, 32 * 1024)
      << "the helper held on to what it was sent";
  EXPECT_EQ(Get("/ping").body, digest_);
}

TEST_F(HelperTest, AmbiguousHostOrOriginIsRefused) {
  StartHelper();
  std::string twice_host = RawRequest(
      "GET /ping HTTP/1.1\r\nHost: localhost:49890\r\nHost: example.com\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(twice_host.starts_with("HTTP/1.1 403 ")) << twice_host;
  EXPECT_TRUE(twice_host.ends_with("The request's host is not allowed")) << twice_host;
  for (bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    HttpReply reply = Curl(dir_, {.headers = {"Origin: http://localhost", "Origin: http://example.com"}}, http2);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "The request's origin is not allowed");
  }
  // HTTP/2 names the host twice when a client sends a Host field beside :authority: they must agree.
  RunResult h2 = RunProgram({"nghttp", "-t", "10", "-H", ":authority: localhost:49890", "-H", "host: example.com",
                             "http://127.0.0.1:49890/ping"},
                            EnvironmentWithout({}));
  EXPECT_EQ(h2.out, "The request's host is not allowed") << h2.err;
}

TEST_F(HelperTest, StartsOneEngineAtATimeAndStopsIt) {
  StartHelper();
  // One argument even with a blank in it, SAFE_PATHS set to home_dir, nothing but 0-2 inherited.
  StubRecord first = StartStub(dir_ / "first record", "/home/front end");
  EXPECT_EQ(first.argv, (std::vector<std::string>{FERROX_STUB_ENGINE_PATH, dir_ / "first record"}));
  EXPECT_EQ(first.safe_paths, "/home/front end");
  EXPECT_EQ(first.fds, "0 1 2");
  ProcessWatch first_watch(first.pid);

  // A start with the wrong program leaves the running engine alone.
  EXPECT_EQ(Post("/start", StartBody("/bin/true", "x")).body, Mismatch(""));
  EXPECT_FALSE(first_watch.Ended());

  // A second start has ended the first engine by the time it replies; without home_dir the
  // helper's own SAFE_PATHS passes through.
  StubRecord second = StartStub(dir_ / "second", std::nullopt, /*http2=*/true);
  EXPECT_TRUE(first_watch.Ended());
  EXPECT_EQ(second.safe_paths, "/helper/own");
  ProcessWatch second_watch(second.pid);
  EXPECT_FALSE(second_watch.Ended());

  HttpReply stop = Post("/stop?x=1");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "");
  EXPECT_TRUE(second_watch.Ended()) << "stop replied before the engine ended";
  // With nothing running, stop answers at once, over either version.
  EXPECT_EQ(Post("/stop").status, 200);
  EXPECT_EQ(Post("/stop", std::nullopt, true).status, 200);
}

TEST_F(HelperTest, LogsKeepTheLastHundredRepairedLines) {
  StartHelper();
  HttpReply empty = Get("/logs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.content_type, "text/plain");
  EXPECT_EQ(empty.body, "");

  StubRecord stub = StartStub(dir_ / "record", std::nullopt);
  ProcessWatch watch(stub.pid);
  // The stub wrote: a start line, 100 numbered lines, a line with invalid bytes, a CRLF line and
  // a 5000-byte line; then a last line without a line end that counts only once the stream ends.
  std::vector<std::string> expected;
  for (int i = 5; i <= 100; ++i) expected.push_back("line " + std::to_string(i) + " " + std::string(700, 'p'));
  expected.push_back("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  expected.push_back("crlf line");
  expected.push_back(std::string(4096, 'x'));
  expected.push_back(std::string(904, 'x'));
  auto joined = [](const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) out += (out.empty() ? "" : "\n") + e + "\n";
    return out;
  };

  auto wait_logs = [&](const std::string& want) {
    HttpReply logs;
    for (int i = 0; i < 500; ++i) {
      logs = Get("/logs", i % 2 == 1);
      if (logs.body == want) break;
      std::this_thread::sleep_for(20ms);
    }
    return logs;
  };
  HttpReply logs = wait_logs(joined(expected));
  EXPECT_EQ(logs.content_type, "text/plain");
  EXPECT_EQ(logs.body, joined(expected));

  Post("/stop");
  EXPECT_TRUE(watch.Ended());
  expected.erase(expected.begin());
  expected.push_back("tail without newline");
  EXPECT_EQ(wait_logs(joined(expected)).body, joined(expected));
}

TEST_F(HelperTest, FailedStartIsRepliedAndLogged) {
  StartHelper();
  // The right bytes without permission to run are refused before the digest, and not logged.
  std::string copy = dir_ / "engine-copy";
  std::filesystem::copy_file(FERROX_STUB_ENGINE_PATH, copy);
  ::chmod(copy.c_str(), 0644);
  HttpReply denied = Post("/start", StartBody(copy, "x"));
  EXPECT_EQ(denied.status, 200);
  EXPECT_EQ(denied.body, "path is not an executable regular file");

  // A NUL cannot travel in an argument: the digest passes, the process cannot be made.
  HttpReply nul = Post("/start", StartBody(FERROX_STUB_ENGINE_PATH, std::string("a\0b", 3)), true);
  EXPECT_EQ(nul.body, "Invalid argument (os error 22)");
  EXPECT_EQ(Get("/logs").body, "Invalid argument (os error 22)\n");
}

// The number in field `index` (1-based) of /proc/<pid>/stat; -1 when it cannot be read.
long long StatField(pid_t pid, int index) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');  // the command name may hold blanks
  if (at == std::string::npos) return -1;
  std::istringstream fields(stat.substr(at + 2));
  std::string field;
  for (int i = 3; i <= index && fields >> field; ++i) {
    if (i == index) return std::stoll(field);
  }
  return -1;
}

// A terminal named as the program is never opened, so it cannot become the controlling terminal
// of the helper (a session leader, as under the service manager), whose hang-up would end it.
TEST_F(HelperTest, ATerminalNamedAsTheProgramCannotEndTheHelper) {
  StartHelper();
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string terminal = ::ptsname(master);
  EXPECT_EQ(Post("/start", StartBody(terminal, "1")).body, "path is not an executable regular file");
  constexpr int kTtyNr = 7;
  EXPECT_EQ(StatField(helper_->pid(), kTtyNr), 0) << "the helper has a controlling terminal";
  ::close(master);  // hangs up the terminal
  // And a hang-up signal from anywhere else is ignored too.
  ::kill(helper_->pid(), SIGHUP);
  EXPECT_EQ(Get("/ping").body, digest_);
  int status = 0;
  EXPECT_EQ(::waitpid(helper_->pid(), &status, WNOHANG), 0) << "the helper ended with status " << status;
}

TEST_F(HelperTest, EngineOutlivesAStoppedHelper) {
  StartHelper();
  StubRecord stub = StartStub(dir_ / "record", std::nullopt);
  ProcessWatch watch(stub.pid);
  EXPECT_EQ(helper_->Stop(SIGTERM), 0);
  helper_.reset();
  EXPECT_FALSE(watch.Ended()) << "the engine ended with the helper";
}

TEST_F(HelperTest, InterruptStopsTheHelperToo) {
  StartHelper();
  EXPECT_EQ(helper_->Stop(SIGINT), 0);
  helper_.reset();
}

TEST(HelperHostTest, RefusesToRunOutsideTheServiceManager) {
  RunResult run = RunProgram({FERROX_HELPER_TEST_VARIANT}, EnvironmentWithout({"INVOCATION_ID"}));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

}  // namespace
}  // namespace ferrox::helper::testing
