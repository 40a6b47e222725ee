// ferrox-front: a small command-line front end. It listens on a loopback port, starts `core` with
// it, brings the engine up (startLog, initKelvo, setupConfig, startListener), prints what the
// engine reports as readable lines, and stops the engine on Ctrl-C. The usage text is in
// options.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "front/options.hpp"
#include "front/output.hpp"

namespace {

namespace json = boost::json;
using namespace ferrox::front;

constexpr const char* kDefaultConfig = R"(# Written by ferrox-front because the home directory had no configuration.
mixed-port: 7890
bind-address: 127.0.0.1
allow-lan: false
mode: rule
log-level: info
ipv6: false
dns:
  enable: true
  listen: 127.0.0.1:1053
  nameserver:
    - system
rules:
  - MATCH,DIRECT
)";

// What the engine does when setupConfig fails: it applies its built-in default configuration,
// which opens no port of any kind.
constexpr const char* kRefused = "the engine refused the configuration %s: %s\n";
constexpr const char* kFallback =
    "the engine now runs on its built-in defaults: no proxy port, no DNS listener and no controller are open\n";
constexpr const char* kStoppingRefused = "stopping the engine (--keep-going keeps it running)\n";
constexpr const char* kStopping = "stopping the engine\n";
constexpr const char* kEnded = "the engine closed the connection by itself\n";
constexpr const char* kLoaded = "configuration %s applied\n";
constexpr const char* kRunning = "listeners started; Ctrl-C stops the engine\n";

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

bool SendLine(int fd, const std::string& line) {
  std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Action(const std::string& id, const std::string& method, const json::value& data) {
  return json::serialize(json::object{{"id", id}, {"method", method}, {"data", data}});
}

// A loopback listening socket on a port the kernel chose, or -1.
int ListenLoopback(std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = std::to_string(ntohs(addr.sin_port));
  return fd;
}

// Starts the engine with the port; its own log lines go to /dev/null unless verbose, since the
// log records it pushes say the same.
pid_t StartCore(const Options& o, const std::string& port) {
  pid_t child = ::fork();
  if (child != 0) return child;
  ::signal(SIGINT, SIG_IGN);  // Ctrl-C reaches the front end, which stops the engine itself
  if (!o.verbose) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
  }
  ::execl(o.core.c_str(), o.core.c_str(), port.c_str(), static_cast<char*>(nullptr));
  std::perror("exec core");
  ::_exit(127);
}

// Waits for the engine's connection; -1 when it ended first or the user stopped.
int AcceptCore(int lfd, pid_t child) {
  pollfd pl{lfd, POLLIN, 0};
  int rc = 0;
  while ((rc = ::poll(&pl, 1, 200)) == 0 && !g_stop) {
    if (::waitpid(child, nullptr, WNOHANG) == child) {
      std::fprintf(stderr, "core ended before connecting\n");
      return -1;
    }
  }
  if (g_stop || rc < 0) return -1;
  return ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

// The action channel after the engine connected: the start-up steps, one at a time (each action
// runs in a task of its own in the engine, so the next goes when the previous one has replied),
// then the engine's pushes until it ends.
class Session {
 public:
  Session(const Options& o, int fd, std::string config) : o_(o), fd_(fd), config_(std::move(config)) {
    // The log subscription comes first, so that the records of the configuration's apply arrive too.
    steps_ = {
        {"log", "startLog", nullptr},
        {"init", "initKelvo", json::value(json::serialize(json::object{{"home-dir", o.home}, {"version", 1}}))},
        {"setup", "setupConfig", json::value(json::serialize(json::object{{"selected-map", json::object{}}}))},
        {"listen", "startListener", nullptr},
    };
  }

  // Runs until the engine closes the channel; the exit status of ferrox-front.
  int Run() {
    SendNextStep();
    std::string buf;
    for (;;) {
      if (g_stop && !stopping_) Stop(kStopping, stdout);
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) OnLine(buf.substr(0, nl));
    }
    if (!stopping_) {
      std::fputs(kEnded, stderr);
      return kExitFailed;
    }
    return status_;
  }

 private:
  struct Step {
    std::string id, method;
    json::value data;
  };

  void SendNextStep() {
    const Step& s = steps_[next_++];
    SendLine(fd_, Action(s.id, s.method, s.data));
  }

  void OnLine(const std::string& line) {
    auto msg = Decode(line);
    if (!msg) {
      std::printf("[?] %s\n", line.c_str());
    } else if (IsPush(*msg)) {
      PrintPush(*msg, o_.verbose);
    } else {
      OnReply(ReplyOf(*msg));
    }
    std::fflush(stdout);
  }

  void OnReply(const Reply& r) {
    if (o_.verbose) PrintReply(r);
    if (r.id == "setup") {
      const std::string err = Text(r.data);
      if (err.empty()) std::printf(kLoaded, config_.c_str());
      else Refused(err);
    } else if (r.id == "listen") {
      std::fputs(kRunning, stdout);
    }
    if (!stopping_ && next_ < steps_.size() && r.id == steps_[next_ - 1].id) SendNextStep();
  }

  void Refused(const std::string& err) {
    std::fprintf(stderr, kRefused, config_.c_str(), err.c_str());
    std::fputs(kFallback, stderr);
    if (!o_.keep_going) {
      status_ = kExitFailed;
      Stop(kStoppingRefused, stderr);
    }
  }

  // The engine ends when its connection closes.
  void Stop(const char* why, FILE* to) {
    stopping_ = true;
    std::fputs(why, to);
    std::fflush(to);
    SendLine(fd_, Action("bye", "shutdown", nullptr));
    ::shutdown(fd_, SHUT_WR);
  }

  const Options& o_;
  int fd_;
  std::string config_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  bool stopping_ = false;
  int status_ = kExitOk;
};

// The home directory with a config.yaml in it; the path of that file.
std::string PrepareHome(const std::string& home) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  const std::string config = home + "/config.yaml";
  if (!std::filesystem::exists(config)) {
    std::ofstream(config) << kDefaultConfig;
    std::printf("wrote the default configuration to %s\n", config.c_str());
  }
  return config;
}

int Run(const Options& o) {
  const std::string config = PrepareHome(o.home);
  std::string port;
  int lfd = ListenLoopback(port);
  if (lfd < 0) {
    std::perror("listen");
    return kExitFailed;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::fflush(stdout);  // the child must not inherit buffered lines
  pid_t child = StartCore(o, port);
  std::printf("started %s (pid %d), front end on 127.0.0.1:%s, home %s\n", o.core.c_str(), child, port.c_str(),
              o.home.c_str());
  std::fflush(stdout);
  int fd = AcceptCore(lfd, child);
  ::close(lfd);
  if (fd < 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return g_stop ? kExitOk : kExitFailed;
  }
  int result = Session(o, fd, config).Run();
  ::close(fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("core exited with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), Environment::FromProcess());
  if (const auto* err = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "ferrox-front: %s\n\n%s", err->c_str(), kUsage);
    return kExitUsage;
  }
  const Options& o = std::get<Options>(parsed);
  if (o.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  return Run(o);
}
