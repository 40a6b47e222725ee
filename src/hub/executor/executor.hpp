// The executor: turns a parsed configuration into the running engine, in one fixed order under its
// own mutex; reads the configuration file; reports and temporarily installs general settings; and
// closes the TUN device and keeps the fake-IP pool's position on shutdown.
//
// The listeners, DNS and the other subsystems an apply re-creates are called directly
// (executor/subsystems.hpp), so none of them can be left unconnected.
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
#include "listener/config/tuic_server.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::component::updater {
class UIUpdater;
}  // namespace ferrox::component::updater

namespace ferrox::hub::executor {

using ConfigPtr = std::shared_ptr<config::Config>;

// Called with a provider's name after its initial load succeeded ("loaded" push); installed by the
// control channel at start.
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

// Applies `cfg` to every subsystem and to `t` in the fixed order; never fails as a whole.
Task<void> ApplyConfig(ConfigPtr cfg, tunnel::TunnelPtr t);
// The live general settings, with the switches of `t`.
config::General GetGeneral(const tunnel::Tunnel& t);
// Installs `g` and returns the function that restores what was live before.
std::function<void()> TemporaryUpdateGeneral(const config::General& g, const tunnel::TunnelPtr& t);
void Shutdown();
// Applies the keys of a `tun` patch object that a patch may change (every key of the record but
// `inet4-address`, `inet6-address` aside): `enable` is a plain flag (absent means false); every
// other present key replaces the value in `opts`; a value of the wrong kind is ignored.
void PatchTunOptions(config::RawTun& opts, const boost::json::object& tun);
// The TUIC server record of the `tuic-server` section.
listener::config::TuicServer TuicServerOf(const config::RawTuicServer& raw);
// Applies a `tuic-server` patch object: `enable` is a plain flag (absent means false); `listen`,
// `token`, `users`, `certificate`, `private-key`, `congestion-controller`, `max-idle-time`,
// `authentication-timeout`, `alpn`, `max-udp-relay-packet-size` and `cwnd` replace the record's
// value when present. False (and the record unchanged) when a value is of the wrong kind.
bool PatchTuicServer(listener::config::TuicServer& record, const boost::json::object& patch);
// The web UI updater of the last applied configuration; null before the first.
std::shared_ptr<component::updater::UIUpdater> CurrentUIUpdater();

// The executor as the control channel's Engine: it owns the routing core every configuration is
// applied to.
class Executor final : public Engine {
 public:
  explicit Executor(tunnel::TunnelPtr tunnel) : tunnel_(std::move(tunnel)) {}

  const tunnel::TunnelPtr& Tunnel() const override { return tunnel_; }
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
  const tunnel::TunnelPtr tunnel_;
  mutable std::mutex mu_;
  ConfigPtr current_;
};

}  // namespace ferrox::hub::executor
