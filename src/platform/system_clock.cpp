/*
 * Sets CLOCK_REALTIME to the given time cut down to whole milliseconds: 123456789 ns becomes
 * 123000000 ns.
 */
#include "platform/system_clock.hpp"

#include <time.h>

#include <cerrno>

namespace ferrox::platform {

Error SetSystemClock(const Time& t) {
  struct timespec ts {};
  ts.tv_sec = t.Unix();
  ts.tv_nsec = t.Nanosecond() / 1000000 * 1000000;
  if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return Error::FromErrno(errno);
  return {};
}

}  // namespace ferrox::platform
