// ferrox-front as a user runs it: its command line, a configuration the engine refuses, and what
// it prints while connections pass through the engine it started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

extern char** environ;

namespace ferrox::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ferrox-front with its own environment; standard output and standard error kept apart.
class FrontProcess {
 public:
  // `env` sets (a value) or removes (nullopt) variables of this process's environment.
  FrontProcess(std::vector<std::string> args, const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto& [name, value] : env) {
      if (value) vars.push_back(name + "=" + *value);
    }
    args.insert(args.begin(), std::string(FERROX_BINARY_DIR) + "/ferrox-front");
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      for (auto& v : vars) envp.push_back(v.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~FrontProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  // Reads until `done` holds for standard output, or `limit` passes; whether it held.
  bool ReadUntil(const std::function<bool(const std::string&)>& done, milliseconds limit = seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(out_)) {
      if (std::chrono::steady_clock::now() >= deadline || !ReadSome(deadline)) return done(out_);
    }
    return true;
  }
  // Sends SIGTERM when asked, reads both streams to their end and returns the exit status; nullopt
  // when that takes longer than `limit`.
  std::optional<int> Finish(bool terminate, milliseconds limit = seconds(60)) {
    if (terminate) kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReadSome(deadline)) {
    }
    if (fds_[0] >= 0 || fds_[1] >= 0) return std::nullopt;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // Waits for output up to `deadline`; false once both streams ended or the deadline passed.
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(p, 2, static_cast<int>(left.count())) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds_[i], buf, sizeof buf);
      if (n <= 0) {
        close(fds_[i]);
        fds_[i] = -1;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  std::string out_, err_;
};

size_t LinesWith(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(needle) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

constexpr const char* kUsageStart = "Usage: ferrox-front";

// A command line that is only asked about, or not understood, starts no engine and writes nothing.
TEST(FrontCli, HelpAndBadArgumentsStartNothing) {
  TempDir dir;
  const std::string marker = dir.Path() + "/engine-started";
  const std::string fake_core = dir.Write("core.sh", "#!/bin/sh\ntouch " + marker + "\n");
  fs::permissions(fake_core, fs::perms::owner_all);
  const std::string user_home = dir.Path() + "/user";
  fs::create_directory(user_home);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // on standard error before the usage text; empty for --help
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"--verbose", "-h"}, 0, ""},
      {{"--bogus"}, 2, "unknown argument: --bogus"},
      {{"start"}, 2, "unknown argument: start"},
      {{"--home"}, 2, "--home needs a value"},
      {{"--home", "--verbose"}, 2, "--home needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    std::vector<std::string> args = {"--core", fake_core};
    args.insert(args.end(), c.args.begin(), c.args.end());
    FrontProcess front(args, {{"HOME", user_home}, {"FERROX_HOME", std::nullopt}});
    EXPECT_EQ(front.Finish(false), c.status);
    const std::string& usage_stream = c.error.empty() ? front.Out() : front.Err();
    EXPECT_NE(usage_stream.find(kUsageStart), std::string::npos) << usage_stream;
    if (c.error.empty()) {
      EXPECT_EQ(front.Err(), "");
    } else {
      EXPECT_EQ(front.Out(), "");
      EXPECT_EQ(front.Err().rfind("ferrox-front: " + c.error + "\n", 0), 0u) << front.Err();
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(fs::is_empty(user_home));
  }
}

// A config.yaml the engine refuses stops ferrox-front with status 1 and says so, unless told to keep
// the engine running on its built-in defaults. The home directory comes from FERROX_HOME.
TEST(FrontCli, RefusedConfigurationSaysSoAndStops) {
  for (bool keep_going : {false, true}) {
    SCOPED_TRACE(keep_going ? "--keep-going" : "default");
    TempDir dir;
    dir.Write("config.yaml", "mixed-port: 0\nrules:\n  - MATCH,no-such-proxy\n");
    std::vector<std::string> args;
    if (keep_going) args.push_back("--keep-going");
    FrontProcess front(args, {{"FERROX_HOME", dir.Path()}, {"HOME", dir.Path() + "/user"}});
    if (keep_going) {
      ASSERT_TRUE(front.ReadUntil([](const std::string& out) { return out.find("listeners started") != out.npos; }))
          << front.Out() << front.Err();
    }
    EXPECT_EQ(front.Finish(keep_going), keep_going ? 0 : 1) << front.Out() << front.Err();
    const std::string& err = front.Err();
    EXPECT_NE(err.find("the engine refused the configuration " + dir.Path() + "/config.yaml: "), err.npos) << err;
    EXPECT_NE(err.find("no-such-proxy"), err.npos) << err;
    EXPECT_NE(err.find("built-in defaults: no proxy port, no DNS listener and no controller"), err.npos) << err;
    EXPECT_EQ(err.find("--keep-going keeps it running") != err.npos, !keep_going) << err;
    EXPECT_EQ(front.Out().find("configuration " + dir.Path() + "/config.yaml applied"), std::string::npos);
  }
}

// A connection through the engine is one line on the front end's output; --verbose adds the
// engine's own line and the connection record.
TEST(FrontCli, OneLinePerEventUnlessVerbose) {
  FERROX_REQUIRE_PROGRAM("nginx");
  FERROX_REQUIRE_PROGRAM("curl");
  Nginx nginx;
  const uint16_t origin = nginx.NewPort();
  ASSERT_TRUE(nginx.Start(fmt::format("  server {{ listen 127.0.0.1:{}; location / {{ return 200 \"hi\\n\"; }} }}\n",
                                      origin)));
  const std::string dest = fmt::format("127.0.0.1:{}", origin);
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "--verbose" : "default");
    TempDir dir;
    const uint16_t mixed = FreePort();
    dir.Write("config.yaml", fmt::format("mixed-port: {}\nbind-address: 127.0.0.1\nlog-level: info\n"
                                         "rules:\n  - MATCH,DIRECT\n",
                                         mixed));
    std::vector<std::string> args = {"--home", dir.Path()};
    if (verbose) args.push_back("--verbose");
    FrontProcess front(args, {{"HOME", dir.Path() + "/user"}});
    ASSERT_TRUE(WaitForPort(mixed, seconds(60))) << front.Out() << front.Err();
    ShellResult curl = Shell(fmt::format("curl -s --max-time 10 -x http://127.0.0.1:{} http://{}/", mixed, dest));
    ASSERT_EQ(curl.out, "hi\n");
    const size_t lines = verbose ? 3 : 1;
    EXPECT_TRUE(front.ReadUntil([&](const std::string& out) { return LinesWith(out, dest) >= lines; }))
        << front.Out();
    EXPECT_EQ(front.Finish(true), 0) << front.Err();
    if (!verbose) EXPECT_EQ(LinesWith(front.Out(), dest), 1u) << front.Out();
  }
}

}  // namespace
}  // namespace ferrox::test
