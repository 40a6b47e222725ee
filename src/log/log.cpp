#include "log/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/clock.hpp"
#include "common/json/writer.hpp"
#include "common/observable/observable.hpp"
#include "log/enabled.hpp"
#include "log/line.hpp"

namespace ferrox::log {

namespace detail {
std::atomic<int32_t> g_level{static_cast<int32_t>(LogLevel::kInfo)};
// Readers of the feed, kept beside it so that a record nobody reads is not formatted.
std::atomic<size_t> g_subscribers{0};
}  // namespace detail

namespace {

using detail::g_level;
using detail::g_subscribers;

// Colour only on request: a forced CLICOLOR_FORCE (not "0"), and never when CLICOLOR is "0".
bool ColorFromEnv() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
  return force != nullptr && std::strcmp(force, "0") != 0;
}

void WriteStdout(std::string_view line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "failed to write log line: %s\n", std::strerror(errno));
  }
}

struct State {
  std::mutex mu;  // one record at a time: feed order and printed order agree
  common::observable::Observable<Event> feed;
  std::function<void(std::string_view)> sink;
  bool color = ColorFromEnv();

  void Print(std::string_view level, std::string_view msg) {
    const std::string line = FormatLine(GetClock().Now().Local(), level, msg, color);
    if (sink) {
      sink(line);
    } else {
      WriteStdout(line);
    }
  }
};

// Never destroyed: threads may still log while the process exits.
State& S() {
  static State* state = new State;
  return *state;
}

// The printed level word; records of other levels print nothing.
std::string_view PrintedWord(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
    default:
      return {};
  }
}

}  // namespace

void Event::WriteJSON(common::json::Writer& w) const {
  w.BeginObject().Member("LogLevel", Type()).Member("Payload", payload).EndObject();
}

std::string Event::ToJson() const { return common::json::Marshal(*this); }

void Log(LogLevel level, std::string text) {
  // Nobody prints or reads it: no lock, no event.
  if (!Enabled(level)) return;
  State& s = S();
  Event event{level, std::move(text)};
  std::lock_guard lock(s.mu);
  s.feed.Emit(event);
  if (static_cast<int32_t>(level) < g_level.load(std::memory_order_relaxed)) return;
  const std::string_view word = PrintedWord(level);
  if (!word.empty()) s.Print(word, event.payload);
}

void FatalText(std::string text) {
  State& s = S();
  {
    std::lock_guard lock(s.mu);
    s.Print("fatal", text);
  }
  std::fflush(nullptr);
  // Static destructors must not run while other threads are still working.
  std::_Exit(1);
}

void SetLevel(LogLevel level) { g_level.store(static_cast<int32_t>(level), std::memory_order_relaxed); }

LogLevel Level() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }

Subscription Subscribe(const Executor& ex) {
  State& s = S();
  std::lock_guard lock(s.mu);
  // The engine's feed is never closed, so subscribing cannot fail.
  Subscription sub = *s.feed.Subscribe(ex);
  g_subscribers.store(s.feed.SubscriberCount(), std::memory_order_release);
  return sub;
}

void UnSubscribe(const Subscription& sub) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.feed.UnSubscribe(sub);
  g_subscribers.store(s.feed.SubscriberCount(), std::memory_order_release);
}

void SetOutput(std::function<void(std::string_view line)> sink) {
  State& s = S();
  std::lock_guard lock(s.mu);
  s.sink = std::move(sink);
}

}  // namespace ferrox::log
