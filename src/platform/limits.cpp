/*
 * Lifts the soft RLIMIT_NOFILE to the hard value, which needs no privilege; when both already
 * match it skips setrlimit.
 */
#include "platform/limits.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace ferrox::platform {

Error RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::FromErrno(errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error::FromErrno(errno);
  return {};
}

}  // namespace ferrox::platform
