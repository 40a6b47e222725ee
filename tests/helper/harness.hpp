// Running the helper's test build and curl against it, inside a network namespace of the test's
// own so that the helper's fixed port never meets another process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrox::helper::testing {

using namespace std::chrono_literals;

// A scratch directory removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

struct RunResult {
  int exit_status = -1;  // -1 when the program was killed at the time limit or by a signal
  std::string out;
  std::string err;
};

// Runs a program to its end (killed at `limit`), with `env` as its whole environment.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds limit = 20s);

// The current environment without the given variables.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names);

// SHA-256 of a file, by sha256sum.
std::string Sha256Of(const std::string& path);

// Moves the calling thread, and the processes it starts, into a new network namespace with its
// loopback interface up. False when not permitted (the test then skips).
bool EnterOwnNetworkNamespace();

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/ping";
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes a header curl would send
  std::optional<std::string> body;
};

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string version;  // "1.1" or "2"
};

// A TCP connection to 127.0.0.1:49890 whose sends and receives each give up after `io_limit`;
// -1 when it cannot be made. The caller closes it.
int ConnectToHelper(std::chrono::seconds io_limit = 10s);

// The number after "<key>:" in /proc/<pid>/<file>, or -1: ("status", "VmRSS") is the resident
// memory in KiB, ("io", "rchar") the bytes read so far from files and sockets.
long long ProcNumber(pid_t pid, const std::string& file, std::string_view key);

// One request to 127.0.0.1:49890 by curl, over HTTP/1.1 or with HTTP/2 prior knowledge.
HttpReply Curl(const TempDir& dir, const HttpRequest& request, bool http2 = false);

// The record the stub engine writes once it has started: key=value lines, argv repeated.
struct StubRecord {
  std::vector<std::string> argv;
  std::string safe_paths;
  pid_t pid = -1;
  std::string fds;
  char mark = 0;  // the last byte of the stub's mark as it ran
};
// Waits (bounded) for the record at `path`.
std::optional<StubRecord> WaitForRecord(const std::string& path, std::chrono::milliseconds limit = 20s);

// A handle on a process that is not our child: polls whether it has ended, kills it.
class ProcessWatch {
 public:
  explicit ProcessWatch(pid_t pid);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  bool Ended() const;
  bool WaitEnded(std::chrono::milliseconds limit) const;
  void Kill() const;

 private:
  int pidfd_ = -1;
};

// The helper's test build, started as the service manager would start it.
class HelperProcess {
 public:
  HelperProcess(const TempDir& dir, std::vector<std::string> extra_env = {});
  ~HelperProcess();
  // True once READY=1 arrived on the notify socket and /ping answers.
  bool WaitReady(const TempDir& dir);
  // Sends `sig` and waits (bounded) for the exit; returns the exit status, -1 when killed.
  int Stop(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int notify_fd_ = -1;
};

// The stub engine's bytes with the byte after its mark text set to `mark` (as built: 'A'); a copy
// with another mark is the same size as the stub but has another digest.
std::string MarkedStub(char mark);

std::string StartBody(const std::string& path, const std::string& arg,
                      const std::optional<std::string>& home_dir = std::nullopt);

}  // namespace ferrox::helper::testing
