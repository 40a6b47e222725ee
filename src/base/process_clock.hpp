// The process clock: the wall clock of the clock seam corrected by the offset the NTP service
// measured. Every time stamp that goes on the wire and every certificate-validity check reads it.
// The offset sits here, below everything that reads the process clock; the NTP service sets it.
#pragma once

#include "base/time.hpp"

namespace ferrox {

// NTP time minus system time; 0 (the default, and after the service stops) leaves ProcessNow
// uncorrected.
void SetClockOffset(Duration offset);
Duration ClockOffset();

// The wall clock (through the clock seam) plus the offset.
Time ProcessNow();

}  // namespace ferrox
