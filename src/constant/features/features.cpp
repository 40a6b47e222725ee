/*
 * Reads the kernel release once, on the first call; numbers that sscanf cannot match keep their 0,
 * so "6.1-rc" gives 6, 1, 0.
 */
#include "constant/features/features.hpp"

#include <sys/utsname.h>

#include <cstdio>

namespace ferrox::constant::features {

const KernelVersion& OSVersion() {
  static const KernelVersion version = [] {
    KernelVersion v;
    utsname u{};
    if (uname(&u) == 0) std::sscanf(u.release, "%u.%u.%u", &v.major, &v.minor, &v.patch);
    return v;
  }();
  return version;
}

}  // namespace ferrox::constant::features
