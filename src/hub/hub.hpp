// The control channel's dispatcher and state: one task per action, the method table, the
// configuration and query handlers, and the hooks that turn delay results, new connections and
// loaded providers into pushes.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/async_semaphore.hpp"
#include "constant/adapters.hpp"
#include "constant/provider/interface.hpp"
#include "hub/channel.hpp"
#include "hub/engine.hpp"
#include "log/log.hpp"

namespace ferrox::hub {

// The selectable side of a proxy's adapter (a group whose member can be chosen), or null; it keeps
// the adapter alive.
std::shared_ptr<Selectable> FindSelectable(const constant::ProxyPtr& proxy);

// Checks an updateConfig object: keys of the wrong JSON type or enumeration values outside their
// texts give the decode error.
Error CheckUpdateParams(const boost::json::object& params);

// Strict decode of a JSON text into an object (empty text and non-objects fail).
Result<boost::json::object> DecodeObject(std::string_view text);

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  Hub(ChannelPtr channel, EnginePtr engine);

  // Fills the three push hooks (delay, new connection, loaded provider).
  void InstallHooks();
  // The reader loop: runs until the stream ends, a read fails or a line is not an action.
  Task<void> Serve();

  bool IsInit() const { return is_init_.load(std::memory_order_acquire); }

 private:
  using Handler = Task<void> (Hub::*)(Action);
  static const std::map<std::string, Handler, std::less<>>& Table();

  void Reply(const Action& a, std::string_view data_json, int code = 0);
  void ReplyText(const Action& a, std::string_view text, int code = 0);
  // The action's data as a JSON object of text values; when it is not one, the decode error is
  // the reply and nothing is returned.
  std::optional<std::map<std::string, std::string>> TextParams(const Action& a);
  void ReplyBool(const Action& a, bool b);
  // The data as text; other JSON types read as "".
  static std::string DataText(const Action& a);
  // The configuration file's bytes that the action carries in base64.
  static Result<std::string> ConfigBytes(const Action& a);

  Task<void> Crash(Action a);
  Task<void> ForceGc(Action a);
  Task<void> StartLog(Action a);
  Task<void> StopLog(Action a);
  Task<void> ShutdownAction(Action a);
  Task<void> GetIsInit(Action a);
  Task<void> GetMemory(Action a);
  Task<void> InitKelvo(Action a);
  Task<void> DeleteFile(Action a);
  Task<void> GetProxies(Action a);
  Task<void> GetTraffic(Action a);
  Task<void> GetTotalTraffic(Action a);
  Task<void> ChangeProxy(Action a);
  Task<void> ChangeProxyWork(Action a);
  Task<void> SetupConfig(Action a);
  Task<void> ResetTraffic(Action a);
  Task<void> StopListener(Action a);
  Task<void> UpdateConfig(Action a);
  Task<void> StartListener(Action a);
  // Turns the listeners on or off and answers true.
  Task<void> SwitchListeners(Action a, bool on);
  Task<void> UpdateGeoData(Action a);
  Task<void> GetConnections(Action a);
  Task<void> GetCountryCode(Action a);
  Task<void> AsyncTestDelay(Action a);
  Task<void> GetConfigBytes(Action a);
  Task<void> CloseConnection(Action a);
  Task<void> CloseConnections(Action a);
  Task<void> GetExternalProvider(Action a);
  Task<void> ValidateConfigBytes(Action a);
  Task<void> GetExternalProviders(Action a);
  Task<void> ResetConnections(Action a);
  Task<void> UpdateExternalProvider(Action a);
  Task<void> SideLoadExternalProvider(Action a);

  Task<Error> ApplyConfig(std::map<std::string, std::string> selected, std::string test_url);
  void DoForceGc();
  // Holds the channel it writes to, not the hub: it runs until the subscription ends.
  static Task<void> ForwardLogs(ChannelPtr channel, log::Subscription sub);
  std::shared_ptr<constant::provider::Provider> FindExternal(const std::string& name);

  ChannelPtr channel_;
  EnginePtr engine_;
  common::runtime::AsyncMutex control_mu_;
  common::runtime::AsyncSemaphore test_batch_{50};
  std::atomic<bool> is_init_{false};
  std::atomic<int64_t> version_{0};

  std::mutex slots_mu_;  // guards the two slots replaced whole
  log::Subscription log_sub_;
  std::map<std::string, std::shared_ptr<constant::provider::Provider>> external_providers_;
};

}  // namespace ferrox::hub
