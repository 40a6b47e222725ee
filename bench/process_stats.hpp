// Measurements of a process's own memory, and a way to take one in a fresh process so that what an
// earlier case allocated does not raise a later case's peak.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace ferrox::bench {

// The peak resident set of this process so far, in KiB.
inline long PeakRssKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs `child` in a forked process; it writes a one-line report to the descriptor it is given and
// returns its exit status. The report, or nothing when the child wrote none or failed.
inline std::optional<std::string> ReportFromChild(const std::function<int(int fd)>& child) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::_Exit(child(fds[1]));
  }
  ::close(fds[1]);
  char buf[256];
  const ssize_t n = ::read(fds[0], buf, sizeof(buf));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n <= 0 || status != 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace ferrox::bench
