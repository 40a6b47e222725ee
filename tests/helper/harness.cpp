/*
 * Runs child processes for the tests and talks to the helper they start. RunProgram is the base
 * for short-lived tools: it spawns one, waits with WaitChild and reads its output back from files,
 * and both Sha256Of and Curl are built on it. HelperProcess instead keeps its child running: the
 * constructor spawns it, WaitReady must succeed before requests make sense, and Stop or the
 * destructor reaps it. State passes between processes through files in a TempDir, so that
 * directory has to outlive whatever uses it. EnterOwnNetworkNamespace comes before any spawn,
 * since children inherit the namespace.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

extern char** environ;

namespace ferrox::helper::testing {
namespace {

// The pause between two looks in WaitChild, WaitForRecord and WaitReady.
constexpr auto kPoll = 20ms;
// ConnectToHelper writes the same address and port out separately; change both together.
constexpr std::string_view kBaseUrl = "http://127.0.0.1:49890";

// Builds the null-terminated array that posix_spawn expects. The pointers borrow from `strings`,
// which must stay alive and unmodified until the spawn call has returned.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits for a child of ours, bounded; kills it at the limit. Returns the wait status or -1.
int WaitChild(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // With WNOHANG a child still running gives 0, which falls through to the deadline check; an
    // error, such as no such child, gives -1.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    // Checked after waitpid, so a child that has already ended is still collected with its real
    // status when the limit is zero.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("ferrox-helper-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that is missing or cannot be opened yields an empty string, the same as an empty file.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::chrono::milliseconds limit) {
  TempDir dir;
  // Output goes to files, not pipes, so a child that writes a lot can't block on a full pipe while
  // WaitChild merely polls.
  std::string out_path = dir / "out";
  std::string err_path = dir / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  // A program that could not be started returns with exit_status still -1 and both outputs empty.
  if (rc != 0) return result;
  int status = WaitChild(pid, limit);
  if (status >= 0 && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  // Read even after a kill, so partial output is kept, and before `dir` is destroyed on return.
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    // The "=" makes the whole name match: dropping "PATH" removes "PATH=/bin" but keeps
    // "PATH_X=1".
    for (const std::string& name : names) drop |= entry.starts_with(name + "=");
    if (!drop) env.emplace_back(entry);
  }
  return env;
}

std::string Sha256Of(const std::string& path) {
  // sha256sum prints 64 hex digits before the file name. If it fails its output is empty and so is
  // the result, which callers can detect by the size.
  return RunProgram({"sha256sum", path}, EnvironmentWithout({})).out.substr(0, 64);
}

bool EnterOwnNetworkNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting IFF_UP keeps the others; if the read fails,
  // the write is skipped.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

int ConnectToHelper(std::chrono::seconds io_limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(49890);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Whole seconds only; a zero limit would mean no timeout at all.
  timeval limit{static_cast<time_t>(io_limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long long ProcNumber(pid_t pid, const std::string& file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    // The colon must directly follow the key, so "Vm" does not match the line "VmRSS: 1234 kB".
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      // For "VmRSS: 1234 kB" the rest is " 1234 kB"; stoll skips the leading blank and stops at
      // the unit, giving 1234.
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// The body goes to a file and the -w text to stdout, so the two never mix. File names in `dir` are
// fixed, so calls sharing a directory must not overlap.
HttpReply Curl(const TempDir& dir, const HttpRequest& request, bool http2) {
  std::string body_path = dir / "curl-body";
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "15", "-o", body_path, "-w",
                                   "%{http_code}\n%{content_type}\n%{http_version}"};
  argv.push_back(http2 ? "--http2-prior-knowledge" : "--http1.1");
  if (request.method == "HEAD") {
    argv.push_back("--head");
  } else {
    argv.insert(argv.end(), {"-X", request.method});
  }
  for (const std::string& h : request.headers) argv.insert(argv.end(), {"-H", h});
  if (request.body) {
    std::string request_path = dir / "curl-request";
    WriteFile(request_path, *request.body);
    // --data-binary sends the file byte for byte, where plain -d would strip newlines.
    argv.insert(argv.end(), {"--data-binary", "@" + request_path});
  }
  argv.push_back(std::string(kBaseUrl) + request.path);
  // An inherited proxy setting could divert these loopback requests away from the helper.
  RunResult run = RunProgram(argv, EnvironmentWithout({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}));
  HttpReply reply;
  std::istringstream lines(run.out);
  std::string status;
  std::getline(lines, status);
  std::getline(lines, reply.content_type);
  std::getline(lines, reply.version);
  // When curl gets no response it reports 000, and when it cannot run there is no text; both
  // become status 0.
  reply.status = std::atoi(status.c_str());
  // With --head curl writes the reply's header where the body would go; a HEAD reply has none.
  if (request.method != "HEAD") reply.body = ReadFile(body_path);
  // Otherwise a later request for which curl writes no body file would return this reply's body.
  std::filesystem::remove(body_path);
  return reply;
}

std::optional<StubRecord> WaitForRecord(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
  StubRecord record;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first "=", so "argv=a=b" gives the key "argv" and the value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "argv") record.argv.push_back(value);
    if (key == "safe_paths") record.safe_paths = value;
    if (key == "pid") record.pid = std::atoi(value.c_str());
    if (key == "fds") record.fds = value;
    if (key == "mark" && !value.empty()) record.mark = value.back();
  }
  return record;
}

// A pidfd stays tied to this one process, so a reused pid number can't misdirect a later wait or
// kill.
ProcessWatch::ProcessWatch(pid_t pid) : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ProcessWatch::~ProcessWatch() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessWatch::Ended() const { return WaitEnded(0ms); }

bool ProcessWatch::WaitEnded(std::chrono::milliseconds limit) const {
  // Without a descriptor, as when the process was already gone at construction, it counts as
  // ended.
  if (pidfd_ < 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  // A pidfd turns readable when its process terminates, even before it is reaped. A timeout gives
  // 0 and so false; a zero limit just looks once.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

void ProcessWatch::Kill() const {
  if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

HelperProcess::HelperProcess(const TempDir& dir, std::vector<std::string> extra_env) {
  // Engines outlive a stopped helper; as their subreaper this process can still reap them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::string notify_path = dir / "notify";
  // Created and bound before the spawn, so a readiness message sent early waits in the socket's
  // queue until WaitReady reads it.
  notify_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, notify_path.c_str(), sizeof addr.sun_path - 1);
  ::bind(notify_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);

  std::vector<std::string> replaced = {"INVOCATION_ID", "NOTIFY_SOCKET", "SAFE_PATHS"};
  // "SAFE_PATHS=/helper/own" contributes "SAFE_PATHS", so the inherited value is dropped and the
  // child doesn't see the name twice.
  for (const std::string& e : extra_env) replaced.push_back(e.substr(0, e.find('=')));
  auto env = EnvironmentWithout(replaced);
  env.push_back("INVOCATION_ID=0123456789abcdef");
  env.push_back("NOTIFY_SOCKET=" + notify_path);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<std::string> argv = {FERROX_HELPER_TEST_VARIANT};
  std::string err_path = dir / "helper.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only stderr is redirected; the file stays in `dir`, where a test can print it if startup
  // fails.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A session of its own, without a terminal, like a service.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  // -1 marks that no child exists; WaitReady, Stop and the destructor all test for it.
  if (::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

HelperProcess::~HelperProcess() {
  // Does nothing after an explicit Stop, which has already reset pid_.
  if (pid_ > 0) Stop(SIGKILL);
  if (notify_fd_ >= 0) ::close(notify_fd_);
}

bool HelperProcess::WaitReady(const TempDir& dir) {
  if (pid_ <= 0) return false;
  pollfd p{notify_fd_, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return false;
  char message[64] = {};
  ssize_t n = ::recv(notify_fd_, message, sizeof message - 1, 0);
  if (n <= 0 || std::string_view(message, static_cast<size_t>(n)) != "READY=1") return false;
  // Readiness is reported before the port is bound.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A default HttpRequest is GET /ping. Until the port is bound curl fails with status 0 and the
    // loop tries again.
    if (Curl(dir, HttpRequest{}).status == 200) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

int HelperProcess::Stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = WaitChild(pid_, 20s);
  // The child has been reaped and its number may be reused, so a second Stop must return -1
  // without signalling anyone.
  pid_ = -1;
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MarkedStub(char mark) {
  static constexpr std::string_view kMarkText = "ferrox-stub-mark:";  // as in stub_engine.cpp
  std::string bytes = ReadFile(FERROX_STUB_ENGINE_PATH);
  size_t at = bytes.find(kMarkText);
  // Searching again from `at + 1` finds a second occurrence; with two, it would be unclear which
  // byte to change.
  if (at == std::string::npos || bytes.find(kMarkText, at + 1) != std::string::npos) {
    ADD_FAILURE() << "the stub's mark is not in it exactly once";
    return bytes;
  }
  // The mark text is 17 bytes long, so if it is found at offset 1000, byte 1017 is replaced.
  bytes[at + kMarkText.size()] = mark;
  return bytes;
}

std::string StartBody(const std::string& path, const std::string& arg, const std::optional<std::string>& home_dir) {
  boost::json::object body{{"path", path}, {"arg", arg}};
  // Without a value the key is left out entirely, whereas an empty string is still sent as "".
  if (home_dir) body["home_dir"] = *home_dir;
  return boost::json::serialize(body);
}

}  // namespace ferrox::helper::testing
