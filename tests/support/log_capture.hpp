// Test helpers: collecting the printed log lines, and bounded waits for a condition that another
// thread makes true (or must not).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace ferrox::testing {

// Polls `done` until it holds or `limit` passes; false on timeout.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Watches, in real time for `limit`, for an event that must not come where nothing (no clock
// wait, no later event) can show that it will not; true when it never did.
template <typename F>
bool Never(F happened, std::chrono::milliseconds limit = std::chrono::milliseconds(200)) {
  return !WaitFor(happened, limit);
}

// Collects the log lines printed while it lives (lines may come from any thread). With a `level`,
// logs at that level meanwhile and restores the previous one afterwards.
class LogCapture {
 public:
  explicit LogCapture(std::optional<log::LogLevel> level = std::nullopt) : saved_(log::Level()) {
    if (level) log::SetLevel(*level);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    log::SetOutput({});
    log::SetLevel(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything printed so far.
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The number of lines that hold `text`.
  int Count(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Contains(std::string_view text) { return Count(text) > 0; }
  // Waits (bounded, in real time) until `times` lines hold `text`.
  bool WaitFor(std::string_view text, int times = 1, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testing::WaitFor([&] { return Count(text) >= times; }, limit);
  }

 private:
  log::LogLevel saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace ferrox::testing
