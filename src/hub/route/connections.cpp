// /connections: the statistics snapshot (or a stream of snapshots), and closing connections.
#include <charconv>

#include "base/clock.hpp"
#include "hub/route/stream.hpp"
#include "tunnel/statistic/manager.hpp"

namespace ferrox::hub::route {
namespace {

Task<void> GetConnections(RouteRequest& r, ResponseWriter& w) {
  auto& manager = tunnel::statistic::DefaultManager();
  if (!IsWebSocketRequest(r)) {
    WriteJSONText(w, 200, manager.GetSnapshot().MarshalJSON());
    co_return;
  }
  // Milliseconds between snapshots when the query gives no interval.
  int64_t interval = 1000;
  if (std::string text = r.Query("interval"); !text.empty()) {
    // The whole text must be a number: "500" passes, "500ms" leaves end short of the text's end,
    // "-5" fails the sign test, and a value beyond int64_t sets ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), interval);
    // A stream needs a positive period.
    if (ec != std::errc() || end != text.data() + text.size() || interval <= 0) {
      WriteError(w, 400, ErrBadRequest);
      co_return;
    }
  }
  // The interval is checked before Start so that a bad one can still be answered with a plain 400.
  std::unique_ptr<JsonStream> stream = co_await JsonStream::Start(r, w);
  if (!stream) co_return;
  const auto period = std::chrono::milliseconds(interval);
  for (;;) {
    // The first snapshot goes out at once. A failed Send is the loop's only return, so a client
    // that left is noticed at the next Send, not during the sleep.
    if (Error err = co_await stream->Send(manager.GetSnapshot().MarshalJSON())) co_return;
    co_await SleepFor(period);
  }
}

Task<void> CloseAllConnections(RouteRequest&, ResponseWriter& w) {
  // Close's result is dropped and the callback returns true either way, so one failed close
  // doesn't change what Range is told.
  tunnel::statistic::DefaultManager().Range([](const tunnel::statistic::TrackerPtr& t) {
    (void)t->Close();
    return true;
  });
  NoContent(w);
  co_return;
}

// An unknown id and a failed Close get the same answer as a success, so a client may repeat the
// request.
Task<void> CloseConnection(RouteRequest& r, ResponseWriter& w) {
  // The id as sent: ids never hold characters that need escaping.
  if (auto t = tunnel::statistic::DefaultManager().Get(std::string(r.Param("id")))) (void)t->Close();
  NoContent(w);
  co_return;
}

}  // namespace

RouterPtr ConnectionRouter() {
  RouterPtr r = Router::New();
  r->Get("/", GetConnections);
  r->Delete("/", CloseAllConnections);
  // CloseConnection reads this segment with Param("id"), so the two names must match.
  r->Delete("/{id}", CloseConnection);
  return r;
}

}  // namespace ferrox::hub::route
