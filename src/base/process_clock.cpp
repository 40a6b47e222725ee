/*
 * Keeps one process-wide offset in an atomic, so threads can set and read it without a lock.
 */
#include "base/process_clock.hpp"

#include <atomic>

#include "base/clock.hpp"

namespace ferrox {
namespace {

std::atomic<int64_t> g_clock_offset{0};  // nanoseconds

}  // namespace

void SetClockOffset(Duration offset) { g_clock_offset.store(offset.count()); }

Duration ClockOffset() { return Duration(g_clock_offset.load()); }

Time ProcessNow() {
  const Time now = GetClock().Now();
  // One load serves both the test and the addition.
  const int64_t offset = g_clock_offset.load();
  return offset == 0 ? now : now.Add(Duration(offset));
}

}  // namespace ferrox
