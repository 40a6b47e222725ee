// The process clock: the system wall clock corrected by the offset the NTP service measured. Every
// time stamp that goes on the wire and every certificate-validity check reads it.
#pragma once

#include "base/time.hpp"

namespace ferrox::ntp {

// NTP time minus system time; 0 (the default, and after the service stops) leaves Now uncorrected.
void SetOffset(Duration offset);
Duration Offset();

// The wall clock (through the clock seam) plus the offset.
Time Now();

}  // namespace ferrox::ntp
