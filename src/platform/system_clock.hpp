// Setting the system's wall clock (the NTP service's optional write). Each system has its own form
// (system_clock.cpp, system_clock_windows.cpp). Needs the right to set the clock.
#pragma once

#include "base/error.hpp"
#include "base/time.hpp"

namespace ferrox::platform {

// Sets the clock to `t` at millisecond precision (what the NTP record carries). Windows fills its
// system-time record from the UTC fields of `t`, the day of the week left 0.
Error SetSystemClock(const Time& t);

}  // namespace ferrox::platform
