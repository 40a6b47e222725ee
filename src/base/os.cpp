#include "base/os.hpp"

#include <malloc.h>
#include <pwd.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace ferrox::os {

std::string_view SystemName() { return "linux"; }

std::string_view ProgramSuffix() { return ""; }

int32_t LocalOffsetAt(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string UserHomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

std::string SystemHostsFile() { return "/etc/hosts"; }

size_t AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int ErrnoOfSystemError(int code) { return code; }

void SecureZero(void* p, size_t n) { ::explicit_bzero(p, n); }

// Freed arrays sit in the C library's arenas, which it returns to the system only from their top;
// this releases the free pages in between too.
void ReleaseFreePages() { ::malloc_trim(0); }

}  // namespace ferrox::os
