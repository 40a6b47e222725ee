// The executor: turns a parsed configuration into the running engine, in one fixed order under its
// own mutex; reads the configuration file; reports and temporarily installs general settings; and
// closes the TUN device on shutdown.
//
// The staged configuration parse is not part of this tree yet: `Config` here holds the sections the
// executor applies today, read from the file by a small decoder of the same keys and defaults. The
// listener registry, DNS and the controller are reached through `Services`, whose defaults do
// nothing, so each subsystem plugs in as it lands.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "hub/engine.hpp"
#include "log/level.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub::executor {

// Called with a provider's name after its initial load succeeded ("loaded" push).
void SetProviderLoadedHook(std::function<void(const std::string&)> hook);
// The listeners-on switch of the control channel.
void SetListenersOn(bool on);
bool ListenersOn();

struct NtpSection {
  bool enable = false;
  std::string server = "time.apple.com";
  int64_t port = 123;
  int64_t interval = 30;  // minutes
  std::string dialer_proxy;
  bool write_to_system = false;
};

struct General {
  tunnel::TunnelMode mode = tunnel::TunnelMode::kRule;
  tunnel::FindProcessMode find_process_mode = tunnel::FindProcessMode::kStrict;
  log::LogLevel log_level = log::LogLevel::kInfo;
  bool ipv6 = true;
  bool tcp_concurrent = false;
  bool unified_delay = false;
  std::string interface_name;
  bool geodata_mode = false;
  std::string geodata_loader = "memconservative";
  std::string geosite_matcher = "succinct";
  std::string geoip_url, mmdb_url, asn_url, geosite_url;
  bool geo_auto_update = false;
  int64_t geo_update_interval = 24;
  std::string global_client_fingerprint;
  std::string bind_address = "*";
  bool allow_lan = false;
  int64_t port = 0, socks_port = 0, redir_port = 0, tproxy_port = 0, mixed_port = 0;
};

struct Controller {
  std::string external_controller;
  std::string external_ui;
  std::string external_ui_url;
  std::string external_ui_name;
  std::string secret;
};

struct Config {
  General general;
  Controller controller;
  NtpSection ntp;
  bool dns_enable = false;
  std::string dns_listen;
  std::vector<std::pair<std::string, std::string>> users;  // authentication, in order
  bool store_selected = true;
  std::vector<std::string> rules;       // rule lines as written
  std::vector<std::string> proxy_names;  // "DIRECT", "REJECT", then the file's proxies and groups
};
using ConfigPtr = std::shared_ptr<Config>;

// Decodes a configuration file's text over the defaults.
Result<ConfigPtr> Parse(std::string_view yaml);
// The built-in default configuration.
ConfigPtr DefaultConfig();
// The file's plain bytes: a missing file's status error, "configuration file %s is empty", or a
// read error.
Result<std::string> ReadConfig(const std::string& path);
Result<ConfigPtr> ParseWithPath(const std::string& path);

// The subsystems the executor steers beyond the routing core, as hooks (each may be empty).
struct Services {
  // Re-creates the top-level listeners (and named ones) from the configuration.
  std::function<void(const Config&, const tunnel::TunnelPtr&)> update_listeners;
  std::function<void()> stop_listeners;
  // Applies the DNS section (resolvers, enhancer, server).
  std::function<void(const Config&)> update_dns;
  // Re-creates the REST controller's servers (not built yet: nothing happens).
  std::function<void(const Controller&)> recreate_controller;
  // Builds the rule table from the rule lines.
  std::function<Result<tunnel::RuleList>(const std::vector<std::string>&)> parse_rules;
};
void SetServices(Services services);

// Applies `cfg` to every subsystem in the fixed order; never fails as a whole.
Task<void> ApplyConfig(ConfigPtr cfg);
// General settings of the live engine, as a configuration would set them.
General GetGeneral();
// Installs `g` and returns the function that restores what was live before.
std::function<void()> TemporaryUpdateGeneral(const General& g);
void Shutdown();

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
