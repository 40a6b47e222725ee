/*
 * Runs the command loop of the control channel: each line is decoded into an action, its method is
 * looked up in a table, and the handler is spawned as a coroutine that keeps the hub alive. A
 * reply carries the id and method of its action, so handlers may finish in any order. Besides
 * replies, the installed hooks and the log forwarder push events that nobody asked for
 * individually. The current log subscription is shared between handlers and guarded by its own
 * mutex.
 */
#include "hub/hub.hpp"

#include <cstdio>
#include <system_error>

#include <boost/json/parse.hpp>

#include "adapter/adapter.hpp"
#include "base/text.hpp"
#include "common/json/writer.hpp"
#include "common/observable/subscription.hpp"
#include "common/pool/trim.hpp"
#include "common/runtime/control.hpp"
#include "common/runtime/runtime.hpp"
#include "hub/executor/executor.hpp"
#include "log/line.hpp"
#include "tunnel/statistic/manager.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub {
namespace {

// Reply and push data must already be JSON, so plain text has to pass through here before it is
// sent.
std::string JsonString(std::string_view s) {
  std::string out;
  common::json::AppendString(out, s);
  return out;
}

// The data as a JSON object of text values (absent keys read as "").
Result<std::map<std::string, std::string>> DecodeTextMap(std::string_view text) {
  auto obj = DecodeObject(text);
  if (!obj) return obj.error();
  std::map<std::string, std::string> out;
  for (auto& [k, v] : *obj) {
    // One value of another kind fails the whole map: {"a": "x", "b": 1} gives an error that names
    // b, and the entry for a is dropped with it.
    if (!v.is_string()) {
      return Error::Format("the value of {} is not a string", Quote(std::string_view(k)));
    }
    out[std::string(k)] = std::string(v.as_string());
  }
  return out;
}

}  // namespace

// The text `null` counts as an empty object, while an array, a number or an empty text is an
// error.
Result<boost::json::object> DecodeObject(std::string_view text) {
  boost::system::error_code ec;
  // With the error code overload, malformed text comes back as an error result instead of a thrown
  // exception.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Error::Format("{}", ec.message());
  if (v.is_null()) return boost::json::object{};
  if (!v.is_object()) return Error::New("the data is not a JSON object");
  return std::move(v.as_object());
}

Hub::Hub(ChannelPtr channel, EnginePtr engine) : channel_(std::move(channel)), engine_(std::move(engine)) {}

// The hooks are installed outside the hub and may outlive it, so they hold the channel weakly:
// once it is gone they do nothing, and they do not keep it alive.
void Hub::InstallHooks() {
  std::weak_ptr<Channel> weak = channel_;
  adapter::SetDelayHook([weak](const std::string& url, const std::string& name, uint16_t delay) {
    auto ch = weak.lock();
    if (!ch) return;
    common::json::Writer w;
    w.BeginObject().Key("url").String(url).Key("name").String(name);
    // A delay of 0 is reported as -1, so the receiver can tell it from a measured time; 120 stays
    // 120.
    w.Key("value").Int(delay == 0 ? -1 : static_cast<int64_t>(delay)).EndObject();
    ch->Push("delay", w.str());
  });
  tunnel::statistic::SetJoinNotify([weak](const tunnel::statistic::TrackerPtr& t) {
    // The tracker is captured by reference, so the writer callback has to run before `PushWith`
    // returns.
    if (auto ch = weak.lock()) ch->PushWith("request", [&t](common::json::Writer& w) { t->WriteJSON(w); });
  });
  executor::SetProviderLoadedHook([weak](const std::string& name) {
    if (auto ch = weak.lock()) ch->Push("loaded", JsonString(name));
  });
}

// Built once, on the first call. The strings are the method names as they come over the channel,
// so renaming one makes that command go unanswered.
const std::map<std::string, Hub::Handler, std::less<>>& Hub::Table() {
  static const std::map<std::string, Handler, std::less<>> kTable = {
      {"crash", &Hub::Crash},
      {"forceGc", &Hub::ForceGc},
      {"startLog", &Hub::StartLog},
      {"stopLog", &Hub::StopLog},
      {"shutdown", &Hub::ShutdownAction},
      {"getIsInit", &Hub::GetIsInit},
      {"getMemory", &Hub::GetMemory},
      {"initKelvo", &Hub::InitKelvo},
      {"deleteFile", &Hub::DeleteFile},
      {"getProxies", &Hub::GetProxies},
      {"getTraffic", &Hub::GetTraffic},
      {"changeProxy", &Hub::ChangeProxy},
      {"setupConfig", &Hub::SetupConfig},
      {"resetTraffic", &Hub::ResetTraffic},
      {"stopListener", &Hub::StopListener},
      {"updateConfig", &Hub::UpdateConfig},
      {"startListener", &Hub::StartListener},
      {"updateGeoData", &Hub::UpdateGeoData},
      {"getConnections", &Hub::GetConnections},
      {"getCountryCode", &Hub::GetCountryCode},
      {"asyncTestDelay", &Hub::AsyncTestDelay},
      {"getConfigBytes", &Hub::GetConfigBytes},
      {"closeConnection", &Hub::CloseConnection},
      {"getTotalTraffic", &Hub::GetTotalTraffic},
      {"closeConnections", &Hub::CloseConnections},
      {"getExternalProvider", &Hub::GetExternalProvider},
      {"validateConfigBytes", &Hub::ValidateConfigBytes},
      {"getExternalProviders", &Hub::GetExternalProviders},
      {"resetConnectionsMethod", &Hub::ResetConnections},
      {"updateExternalProvider", &Hub::UpdateExternalProvider},
      {"sideLoadExternalProvider", &Hub::SideLoadExternalProvider},
  };
  return kTable;
}

// Ends when the input ends and then closes the channel. The loop does not wait for a handler
// before it reads on, so a later command can overtake an earlier one.
Task<void> Hub::Serve() {
  for (;;) {
    std::optional<std::string> line = co_await channel_->ReadLine();
    if (!line) break;
    std::optional<Action> action = DecodeAction(*line);
    // A line that cannot be decoded ends the whole loop, whereas an unknown method costs only its
    // own line.
    if (!action) break;
    auto it = Table().find(action->method);
    // A method outside the table gets no reply and is not logged.
    if (it == Table().end()) continue;
    // Hub, handler and action are passed to the coroutine as parameters because those are kept in
    // its frame; lambda captures would die with the temporary lambda object.
    Handler h = it->second;
    // Commands run on the control side's threads: under connection load an I/O thread's queue
    // would hold a command (and, behind it, its reply) for seconds.
    common::runtime::Spawn(common::runtime::ControlExecutor(),
                           [](std::shared_ptr<Hub> self, Handler h, Action a) -> Task<void> {
                             co_await((*self).*h)(std::move(a));
                           }(shared_from_this(), h, std::move(*action)),
                           "action");
  }
  channel_->Close();
}

void Hub::Reply(const Action& a, std::string_view data_json, int code) { channel_->Send(a.id, a.method, data_json, code); }
void Hub::ReplyText(const Action& a, std::string_view text, int code) { Reply(a, JsonString(text), code); }
void Hub::ReplyBool(const Action& a, bool b) { Reply(a, b ? "true" : "false"); }

// Data that is not a string reads as empty text, so a handler cannot tell the two apart.
std::string Hub::DataText(const Action& a) {
  return a.data.is_string() ? std::string(a.data.as_string()) : std::string();
}

// An empty result means the error reply has already been sent, so the caller must return without
// replying again.
std::optional<std::map<std::string, std::string>> Hub::TextParams(const Action& a) {
  auto params = DecodeTextMap(DataText(a));
  if (params) return std::move(*params);
  ReplyText(a, params.error().Message());
  return std::nullopt;
}

// ---- this channel's own

Task<void> Hub::Crash(Action a) {
  ReplyBool(a, true);
  // Gives the reply up to two seconds to leave, since the process ends below and would take an
  // unsent reply with it.
  co_await channel_->Drain(std::chrono::seconds(2));
  std::string line = log::FormatLine(Time::FromSystem(std::chrono::system_clock::now()).Local(), "fatal",
                                     "handle invoke crash", false);
  std::fputs(line.c_str(), stderr);
  if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
  // `_Exit` runs no destructors or exit handlers and need not flush the C streams, so all of them
  // are flushed here first.
  std::fflush(nullptr);
  std::_Exit(2);
}

Task<void> Hub::GetIsInit(Action a) {
  ReplyBool(a, IsInit());
  co_return;
}

Task<void> Hub::ResetTraffic(Action a) {
  tunnel::statistic::DefaultManager().ResetStatistic();
  ReplyBool(a, true);
  co_return;
}

// ---- memory and logging

void Hub::DoForceGc() {
  // The request is met by releasing the pool's free pages.
  log::Infoln("[APP] request force GC");
  common::pool::ReleaseFreePages();
}

Task<void> Hub::ForceGc(Action a) {
  DoForceGc();
  ReplyBool(a, true);
  co_return;
}

Task<void> Hub::GetMemory(Action a) {
  auto self = shared_from_this();
  common::runtime::Spawn(
      common::runtime::ControlExecutor(),
      [](std::shared_ptr<Hub> self, Action a) -> Task<void> {
        // The figure goes out as decimal digits inside a JSON string, not as a JSON number.
        self->ReplyText(a, std::to_string(tunnel::statistic::DefaultManager().Memory()));
        co_return;
      }(self, std::move(a)),
      "getMemory");
  co_return;
}

// Runs until `Receive` yields nothing. It takes the channel as an argument, so it goes on pushing
// to the channel it was started with.
Task<void> Hub::ForwardLogs(ChannelPtr channel, log::Subscription sub) {
  for (;;) {
    std::optional<log::Event> ev = co_await sub->Receive();
    if (!ev) co_return;
    // Read again for each event, so a changed log level takes effect without restarting the
    // forwarder. An event below that level is dropped, and at silent all are.
    const log::LogLevel current = log::Level();
    if (current == log::LogLevel::kSilent || ev->level < current) continue;
    channel->Push("log", ev->ToJson());
  }
}

Task<void> Hub::StartLog(Action a) {
  Executor ex = common::runtime::IoExecutor();
  log::Subscription sub = log::Subscribe(ex);
  log::Subscription old;
  {
    std::lock_guard lock(slots_mu_);
    // The slot holds one subscription: a second start swaps out the first and ends it below, so
    // that events are not forwarded twice. Only the swap happens under the lock; unsubscribing is
    // done after it is released.
    old = std::exchange(log_sub_, sub);
  }
  if (old) log::UnSubscribe(old);
  common::runtime::Spawn(ex, ForwardLogs(channel_, sub), "log forwarder");
  ReplyBool(a, true);
  co_return;
}

Task<void> Hub::StopLog(Action a) {
  log::Subscription old;
  {
    std::lock_guard lock(slots_mu_);
    // Leaves the slot empty, so stopping when nothing was started, or stopping twice, skips the
    // unsubscribe and still answers true.
    old = std::exchange(log_sub_, nullptr);
  }
  if (old) log::UnSubscribe(old);
  ReplyBool(a, true);
  co_return;
}

}  // namespace ferrox::hub
