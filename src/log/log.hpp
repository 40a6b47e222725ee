// Engine logging. Every record is published to the event feed first (whatever the level), then
// printed to standard output when its level is at or above the current level. Texts use fmt
// placeholders: Warnln("[CacheFile] can't open cache file: {}", err).
// A log call never waits on the io_context or on a slow subscriber: it formats once and, under one
// lock, offers the event to each subscriber's bounded queue (a full queue misses it) and prints.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/task.hpp"
#include "log/enabled.hpp"
#include "log/level.hpp"

namespace ferrox::common::observable {
template <typename T>
class Subscription;
}
namespace ferrox::common::json {
class Writer;
}

namespace ferrox::log {

// One record of the feed. (The fields are called LogLevel and Payload on the wire; in C++ a member
// cannot share the name of its type, hence `level`.)
struct Event {
  LogLevel level = LogLevel::kInfo;
  std::string payload;

  // The level text, as String gives it ("unknown" for values outside the table).
  std::string_view Type() const { return String(level); }
  // {"LogLevel":"info","Payload":"…"}
  void WriteJSON(common::json::Writer& w) const;
  std::string ToJson() const;
};

// Publishes and prints one already formatted record. The *ln helpers below format nothing for a
// record that is neither printed nor read (see Enabled); their arguments are still evaluated.
void Log(LogLevel level, std::string text);
// Prints at the fatal level (whatever the current level, not published) and exits with status 1.
[[noreturn]] void FatalText(std::string text);

template <typename... Args>
void Debugln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(LogLevel::kDebug)) return;
  Log(LogLevel::kDebug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Infoln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(LogLevel::kInfo)) return;
  Log(LogLevel::kInfo, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Warnln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(LogLevel::kWarning)) return;
  Log(LogLevel::kWarning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorln(fmt::format_string<Args...> f, Args&&... args) {
  if (!Enabled(LogLevel::kError)) return;
  Log(LogLevel::kError, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatalln(fmt::format_string<Args...> f, Args&&... args) {
  FatalText(fmt::format(f, std::forward<Args>(args)...));
}

void SetLevel(LogLevel level);
LogLevel Level();

// A subscription to the feed; include "common/observable/subscription.hpp" to read it
// (co_await sub->Receive(), or TryReceive / ReceiveFor). Its queue holds 200 events; events that
// find it full are dropped for this subscriber. `ex` is the executor of the reading task.
using Subscription = std::shared_ptr<common::observable::Subscription<Event>>;
Subscription Subscribe(const Executor& ex);
// Removes the subscription and ends its queue; a second call does nothing.
void UnSubscribe(const Subscription& sub);

// Where printed lines go (each call gets one whole line with its '\n'). An empty function
// restores standard output. For tests.
void SetOutput(std::function<void(std::string_view line)> sink);

}  // namespace ferrox::log
