// The traffic and connection actions.
#include "hub/hub.hpp"

#include "common/json/writer.hpp"
#include "component/resolver/resolver.hpp"
#include "tunnel/statistic/manager.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub {
namespace {

// The pair arrives as (up, down) but is written with "down" first: {3, 8} becomes
// {"down":8,"up":3}. Swapping the members at a call would go unnoticed by the compiler.
std::string TrafficJSON(std::pair<int64_t, int64_t> up_down) {
  common::json::Writer w;
  w.BeginObject().Key("down").Int(up_down.second).Key("up").Int(up_down.first).EndObject();
  return w.Take();
}

}  // namespace

// ---- traffic and connections

Task<void> Hub::GetTraffic(Action a) {
  // The argument is optional: data that is missing or not a boolean counts as false.
  const bool only_proxy = a.data.is_bool() && a.data.as_bool();
  ReplyText(a, TrafficJSON(tunnel::statistic::DefaultManager().NowTraffic(only_proxy)));
  co_return;
}

Task<void> Hub::GetTotalTraffic(Action a) {
  const bool only_proxy = a.data.is_bool() && a.data.as_bool();
  ReplyText(a, TrafficJSON(tunnel::statistic::DefaultManager().TotalTraffic(only_proxy)));
  co_return;
}

Task<void> Hub::GetConnections(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  std::string js = tunnel::statistic::DefaultManager().GetSnapshot().MarshalJSON();
  // The text is complete by now, so the lock is released before replying and other actions waiting
  // for control_mu_ are not held up by the reply.
  guard.Unlock();
  ReplyText(a, js);
}

Task<void> Hub::CloseConnection(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  auto t = tunnel::statistic::DefaultManager().Get(DataText(a));
  if (t) (void)t->Close();
  guard.Unlock();
  // The answer says whether a connection with that id was found, not whether closing it succeeded,
  // as the result of Close is dropped.
  ReplyBool(a, t != nullptr);
}

Task<void> Hub::CloseConnections(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  tunnel::statistic::DefaultManager().Range([](const tunnel::statistic::TrackerPtr& t) { return !t->Close(); });
  guard.Unlock();
  // Replies true whatever the individual closes returned, and also when there was nothing to
  // close.
  ReplyBool(a, true);
}

Task<void> Hub::ResetConnections(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  component::resolver::ResetConnection();
  guard.Unlock();
  ReplyBool(a, true);
}

}  // namespace ferrox::hub
