// The traffic, memory and log streams.
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/clock.hpp"
#include "common/observable/subscription.hpp"
#include "hub/route/handlers.hpp"
#include "hub/route/stream.hpp"
#include "log/log.hpp"
#include "tunnel/statistic/manager.hpp"

namespace ferrox::hub::route {
namespace {

constexpr auto kTick = std::chrono::seconds(1);

// Waits for the next tick of a one-second ticker that started at `start`.
Task<void> NextTick(Duration& due) {
  due += kTick;
  co_await SleepUntil(due);
}

}  // namespace

Task<void> Traffic(RouteRequest& r, ResponseWriter& w) {
  auto stream = co_await JsonStream::Start(r, w);
  if (!stream) co_return;
  auto& manager = tunnel::statistic::DefaultManager();
  Duration due = GetClock().Monotonic();
  for (;;) {
    co_await NextTick(due);
    auto [up, down] = manager.Now();
    auto [up_total, down_total] = manager.Total();
    common::json::Writer j;
    j.BeginObject().Member("up", up).Member("down", down).Member("upTotal", up_total).Member("downTotal", down_total);
    j.EndObject();
    if (co_await stream->Send(j.str())) co_return;
  }
}

Task<void> Memory(RouteRequest& r, ResponseWriter& w) {
  auto stream = co_await JsonStream::Start(r, w);
  if (!stream) co_return;
  auto& manager = tunnel::statistic::DefaultManager();
  Duration due = GetClock().Monotonic();
  for (bool first = true;; first = false) {
    co_await NextTick(due);
    uint64_t inuse = manager.Memory();
    // The first reading is reported as 0: dashboards treat it as the start of the graph.
    if (first) inuse = 0;
    common::json::Writer j;
    j.BeginObject().Member("inuse", inuse).Member("oslimit", uint64_t{0}).EndObject();
    if (co_await stream->Send(j.str())) co_return;
  }
}

Task<void> GetLogs(RouteRequest& r, ResponseWriter& w) {
  std::string level_name = r.Query("level");
  if (level_name.empty()) level_name = "info";
  auto level = log::ParseLogLevel(level_name);
  // The table's names exactly: the parser also takes other letter cases.
  if (!level || log::String(*level) != level_name) {
    WriteError(w, 400, ErrBadRequest);
    co_return;
  }
  bool structured = r.Query("format") == "structured";

  auto stream = co_await JsonStream::Start(r, w);
  if (!stream) co_return;
  // The subscription's bounded queue drops records for a reader that falls behind, so a slow client
  // loses records and never stalls logging.
  log::Subscription sub = log::Subscribe(co_await asio::this_coro::executor);
  while (auto event = co_await sub->Receive()) {
    if (event->level < *level) continue;
    common::json::Writer j;
    j.BeginObject();
    if (structured) {
      Time now = GetClock().Now().Local();
      std::string_view name = event->level == log::LogLevel::kWarning ? "warn" : event->Type();
      j.Member("time", fmt::format("{:02}:{:02}:{:02}", now.Hour(), now.Minute(), now.Second()));
      j.Member("level", name).Member("message", event->payload);
      j.Key("fields").BeginArray().EndArray();
    } else {
      j.Member("type", event->Type()).Member("payload", event->payload);
    }
    j.EndObject();
    if (co_await stream->Send(j.str())) break;
  }
  log::UnSubscribe(sub);
}

}  // namespace ferrox::hub::route
