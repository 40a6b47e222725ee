// The executor: turns a parsed configuration into the running engine, in one fixed order under its
// own mutex; reads the configuration file; reports and temporarily installs general settings; and
// closes the TUN device on shutdown.
//
// The listener registry, DNS and the REST controller are reached through `Services`, whose empty
// entries do nothing, so that each subsystem plugs in from the program's start-up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "config/config.hpp"
#include "hub/engine.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::component::updater {
class UIUpdater;
}  // namespace ferrox::component::updater

namespace ferrox::hub::executor {

using ConfigPtr = std::shared_ptr<config::Config>;

// Called with a provider's name after its initial load succeeded ("loaded" push).
void SetProviderLoadedHook(std::function<void(const std::string&)> hook);
// The listeners-on switch of the control channel.
void SetListenersOn(bool on);
bool ListenersOn();

// The file's plain bytes: a missing file's status error, "configuration file %s is empty", or a
// read error.
Result<std::string> ReadConfig(const std::string& path);
Result<ConfigPtr> ParseWithPath(const std::string& path);
// The built-in default configuration (the default record through the staged parse).
ConfigPtr DefaultConfig();

// The subsystems the executor steers beyond the routing core, as hooks (each may be empty).
struct Services {
  // Re-creates the named and top-level listeners from the configuration.
  std::function<void(const config::Config&, const tunnel::TunnelPtr&)> update_listeners;
  // Closes every top-level listener.
  std::function<void()> stop_listeners;
  // Closes the TUN listener.
  std::function<void()> stop_tun;
  // Applies the fixed-target tunnels.
  std::function<void(const config::Config&, const tunnel::TunnelPtr&)> patch_tunnels;
  // Applies the DNS section (resolvers, enhancer, server) with the general IPv6 switch.
  std::function<void(const config::DNS&, bool ipv6)> update_dns;
  // Keeps the fake-IP pool's position on shutdown.
  std::function<void()> store_fake_pool;
  // Installs the local accounts (an empty list turns authentication off).
  std::function<void(const std::vector<config::AuthUser>&)> update_users;
  // Re-creates the REST controller's servers from the configuration's controller settings.
  std::function<void(const config::Config&)> recreate_controller;
  // The groups' selectable side, for restoring stored selections.
  std::function<void(const config::ProxyMap& proxies, const std::map<std::string, std::string>& selected)>
      force_select;
};
void SetServices(Services services);

// Applies `cfg` to every subsystem in the fixed order; never fails as a whole.
Task<void> ApplyConfig(ConfigPtr cfg);
// The live general settings.
config::General GetGeneral();
// Installs `g` and returns the function that restores what was live before.
std::function<void()> TemporaryUpdateGeneral(const config::General& g);
void Shutdown();
// The web UI updater of the last applied configuration; null before the first.
std::shared_ptr<component::updater::UIUpdater> CurrentUIUpdater();

// The executor as the control channel's Engine.
class Executor final : public Engine {
 public:
  Task<Error> ApplyFile(std::string path) override;
  void PatchSelectGroup(const std::map<std::string, std::string>& selected) override;
  void Update(const boost::json::object& params) override;
  void UpdateListeners() override;
  void StopListeners() override;
  void Shutdown() override;
  Result<std::string> RawConfigJSON(std::string_view yaml) override;
  std::vector<std::string> ProxyNameList() override;

  ConfigPtr Current() const;

 private:
  mutable std::mutex mu_;
  ConfigPtr current_;
};

}  // namespace ferrox::hub::executor
