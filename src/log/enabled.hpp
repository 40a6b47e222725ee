// Whether a record of a level reaches anyone, for a hot path that would otherwise build the texts
// of a record nobody prints or reads.
#pragma once

#include "log/level.hpp"

namespace ferrox::log {

// True when a record of `level` is printed at the current level or read from the feed.
bool Enabled(LogLevel level);

}  // namespace ferrox::log
