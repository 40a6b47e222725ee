#include "helper/service/hub/engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "helper/service/hub/log_ring.hpp"
#include "helper/service/hub/os_error.hpp"

extern char** environ;

namespace ferrox::helper::service::hub {
namespace {

struct EngineChild {
  pid_t pid = -1;
  int pidfd = -1;  // pins the process: a signal through it can never reach a reused pid
};

struct EngineSlot {
  std::mutex mu;  // the slot lock; the ring lock may be taken under it, never the reverse
  std::optional<EngineChild> child;
};

// glibc 2.36 declares these without C linkage in C++; the system calls are used directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// Never destroyed, like the log ring: no exit-time destructor races a request in progress.
EngineSlot& Slot() {
  static EngineSlot* slot = new EngineSlot;
  return *slot;
}

// Kills the engine and waits for it; failures are ignored since the slot is emptied either way.
void EndChild(const EngineChild& child) {
  PidfdKill(child.pidfd);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED) < 0 && errno == EINTR) {
  }
  ::close(child.pidfd);
}

void StopLocked(EngineSlot& slot) {
  if (slot.child) {
    EndChild(*slot.child);
    slot.child.reset();
  }
}

// Everything the child needs, built before fork: after fork in a threaded process only
// async-signal-safe calls are allowed.
struct LaunchPlan {
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

LaunchPlan BuildPlan(const std::string& path, const std::string& arg,
                     const std::optional<std::string>& home_dir) {
  LaunchPlan plan;
  static constexpr std::string_view kSafePaths = "SAFE_PATHS=";
  for (char** e = environ; e && *e; ++e) {
    if (home_dir && std::string_view(*e).starts_with(kSafePaths)) continue;
    plan.env_storage.emplace_back(*e);
  }
  if (home_dir) plan.env_storage.push_back(std::string(kSafePaths) + *home_dir);
  for (std::string& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.argv = {const_cast<char*>(path.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  return plan;
}

[[noreturn]] void RunChild(int program_fd, int stderr_fd, int report_fd, const LaunchPlan& plan) {
  sigset_t none;
  sigemptyset(&none);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  bool ok = stderr_fd == STDERR_FILENO ? ::fcntl(STDERR_FILENO, F_SETFD, 0) == 0
                                        : ::dup2(stderr_fd, STDERR_FILENO) >= 0;
  if (ok) {
    // Keep 0-2, the program and the failure report (both close-on-exec); close the rest.
    unsigned keep[2] = {static_cast<unsigned>(program_fd), static_cast<unsigned>(report_fd)};
    if (keep[0] > keep[1]) std::swap(keep[0], keep[1]);
    unsigned next = 3;
    for (unsigned fd : keep) {
      if (fd < next) continue;
      if (fd > next) ::close_range(next, fd - 1, 0);
      next = fd + 1;
    }
    ::close_range(next, ~0U, 0);
    ::execveat(program_fd, "", plan.argv.data(), plan.envp.data(), AT_EMPTY_PATH);
  }
  int err = errno;
  [[maybe_unused]] ssize_t n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Starts the process; returns the child or an errno.
std::optional<EngineChild> Launch(int program_fd, const LaunchPlan& plan, int& err, int& stderr_read) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) < 0) {
    err = errno;
    return std::nullopt;
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) {
    err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  // Signals stay blocked across fork so that no handler of ours runs in the child before it
  // resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) RunChild(program_fd, out[1], report[1], plan);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(out[1]);
  ::close(report[1]);
  if (pid < 0) {
    err = fork_err;
    ::close(out[0]);
    ::close(report[0]);
    return std::nullopt;
  }
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == sizeof child_err) {
    err = child_err;
    ::close(out[0]);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // Without a pidfd the process could not be ended safely later: end it now.
    err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    return std::nullopt;
  }
  stderr_read = out[0];
  return EngineChild{pid, pidfd};
}

}  // namespace

void forwardStderr(FileHandle file) {
  const int fd = static_cast<int>(file);
  LineSplitter splitter;
  auto emit = [](const std::string& line) { appendLog(line); };
  std::array<char, 8192> buffer;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EPIPE) break;  // the partial line is dropped with the stream
    if (n <= 0) {
      splitter.End(emit);
      break;
    }
    splitter.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), emit);
  }
  ::close(fd);
}

std::string startEngine(const ProgramFile& program, const std::string& path, const std::string& arg,
                        const std::optional<std::string>& home_dir) {
  EngineSlot& slot = Slot();
  // One lock from the end of the earlier engine to the store of the new one: two overlapping
  // starts can never leave two engines alive.
  std::lock_guard lock(slot.mu);
  StopLocked(slot);

  int err = 0;
  int stderr_read = -1;
  std::optional<EngineChild> child;
  if (arg.find('\0') != std::string::npos || path.find('\0') != std::string::npos ||
      (home_dir && home_dir->find('\0') != std::string::npos)) {
    err = EINVAL;  // a NUL cannot pass through an argument or environment string
  } else if (program.file() == kNoFile) {
    err = program.copy_error() != 0 ? program.copy_error() : EBADF;  // no sealed copy to run
  } else {
    child = Launch(static_cast<int>(program.file()), BuildPlan(path, arg, home_dir), err, stderr_read);
  }
  if (!child) {
    std::string text = OsErrorText(err);
    appendLog(text);
    return text;
  }
  slot.child = *child;
  try {
    std::thread(forwardStderr, FileHandle{stderr_read}).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "cannot start the engine's log reader: %s\n", e.what());
    std::_Exit(1);
  }
  return {};
}

std::string stopEngine() {
  EngineSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  StopLocked(slot);
  return {};
}

}  // namespace ferrox::helper::service::hub
