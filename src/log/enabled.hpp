// Whether a record of a level reaches anyone, for a hot path that would otherwise build the texts
// of a record nobody prints or reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "log/level.hpp"

namespace ferrox::log {

namespace detail {
// The printing threshold and the number of feed readers, kept by log.cpp.
extern std::atomic<int32_t> g_level;
extern std::atomic<size_t> g_subscribers;
}  // namespace detail

// True when a record of `level` is printed at the current level or read from the feed.
inline bool Enabled(LogLevel level) {
  return static_cast<int32_t>(level) >= detail::g_level.load(std::memory_order_relaxed) ||
         detail::g_subscribers.load(std::memory_order_acquire) > 0;
}

}  // namespace ferrox::log
