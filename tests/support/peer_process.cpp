/*
 * Finds loopback ports, runs shell commands, and keeps other programs running as test peers behind
 * pipes. A PeerProcess gathers its child's output through ReadOutput into output_, both while
 * waiting for a line and while waiting for a port. WaitForLine then takes lines from it, with
 * consumed_ marking how far it has got. Stop ends the child and closes the pipes.
 */
#include "support/peer_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ferrox::test {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// A connection to an ephemeral port nobody listens on may be given that very port as its own and
// connect to itself: that is no listener.
bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (ok && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && ntohs(local.sin_port) == port) ok = false;
  close(fd);
  return ok;
}

}  // namespace

// Binds port 0 so that the kernel chooses, then reads the choice back with getsockname. The caller
// owns the returned descriptor; on failure the result is -1 and `port` is unchanged.
int BindLoopback(int type, uint16_t& port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Loopback(0);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(sa.sin_port);
  return fd;
}

uint16_t FreePort() {
  // Free for UDP too: many peers listen on both, and the kernel's TCP choice says nothing of the
  // UDP sockets other tests hold.
  uint16_t port = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int tcp = BindLoopback(SOCK_STREAM, port);
    if (tcp < 0) return 0;
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(port);
    const bool both = udp >= 0 && bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (udp >= 0) close(udp);
    // Held until the UDP attempt is over, so the TCP side stays taken while the same number is
    // tried there.
    close(tcp);
    if (both) return port;
  }
  return port;
}

// Tries at least once, even with a zero limit, then every 20 ms.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Accepts(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(20000);
  }
  return true;
}

ShellResult Shell(const std::string& cmd) {
  ShellResult r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  // Reads to the end of the output first, so the command cannot block on a full pipe while pclose
  // waits for it.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) r.out.append(buf, n);
  const int status = pclose(f);
  // -1 stands for a command that did not exit normally, such as one killed by a signal.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool HaveProgram(const std::string& program) {
  return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

bool PeersRequired() {
  const char* v = std::getenv("FERROX_REQUIRE_PEERS");
  // Unset, empty and "0" mean no; any other text, even "false", means yes.
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

PeerProcess::PeerProcess(std::vector<std::string> argv) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of programs started later, which would otherwise hold the
  // pipes open. The dup2 copies below do not carry the flag, so the child keeps just its 0, 1 and
  // 2.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, reading the output would never reach its end.
  close(out[1]);
  stdin_fd_ = in[1];
  out_fd_ = out[0];
  fcntl(out_fd_, F_SETFL, O_NONBLOCK);
}

PeerProcess::~PeerProcess() { Stop(); }

// Can be called again: pid_ and both descriptors are reset to -1, so the destructor finds nothing
// left to do.
void PeerProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Bounded: a peer that ignores SIGTERM gets SIGKILL after a second.
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    // If the loop already reaped the child, waitpid gives -1 here, not 0, and no SIGKILL goes to a
    // process id that may have been reused.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (out_fd_ >= 0) close(out_fd_);
  stdin_fd_ = out_fd_ = -1;
}

// False means the output has ended or cannot be read; true only means more may come, as it is also
// the result when `wait` passes with nothing read.
bool PeerProcess::ReadOutput(std::chrono::milliseconds wait) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  char buf[4096];
  ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string PeerProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    size_t pos = consumed_;
    while (true) {
      size_t eol = output_.find('\n', pos);
      if (eol == std::string::npos) break;
      std::string line = output_.substr(pos, eol - pos);
      pos = eol + 1;
      // Moves past each complete line, matching or not, so a later call does not see skipped
      // lines. With "a\nready 80\nre" and prefix "ready", the call returns "ready 80" and leaves
      // consumed_ at 11, where the unfinished "re" waits for its rest.
      consumed_ = pos;
      if (line.rfind(prefix, 0) == 0) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the search, so a line already buffered is found even with no time left.
    if (left.count() <= 0 || !ReadOutput(left)) return {};
  }
}

bool PeerProcess::WaitForPort(uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Accepts(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The pipe ends when the program (and whatever it started) has exited: it will never listen.
    if (!ReadOutput(std::chrono::milliseconds(20))) return false;
  }
  return true;
}

}  // namespace ferrox::test
