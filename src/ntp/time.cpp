/*
 * Keeps one atomic nanosecond offset that SetOffset replaces and Now adds to the clock seam's
 * reading, so callers need no lock.
 */
#include "ntp/time.hpp"

#include <atomic>

#include "base/clock.hpp"

namespace ferrox::ntp {
namespace {

std::atomic<int64_t> g_offset{0};  // nanoseconds

}  // namespace

void SetOffset(Duration offset) { g_offset.store(offset.count()); }

Duration Offset() { return Duration(g_offset.load()); }

Time Now() {
  const Time now = GetClock().Now();
  const int64_t offset = g_offset.load();
  return offset == 0 ? now : now.Add(Duration(offset));
}

}  // namespace ferrox::ntp
