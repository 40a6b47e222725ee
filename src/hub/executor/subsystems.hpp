// The subsystems a configuration apply re-creates beyond the routing core: listeners, fixed-target
// tunnels, DNS, local accounts and stored selections. The executor calls them directly, in its
// fixed apply order; none of them may be left out of an apply.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "component/resolver/host_value.hpp"
#include "config/config.hpp"
#include "constant/settings.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub::executor {

// Publishes the settings record `g` holds, as it is, and sets the switches of `t` (`announce` logs
// the settings worth a line at configuration time).
void UpdateGeneral(const config::General& g, tunnel::Tunnel& t, bool announce);
// Starts, re-creates or stops the NTP service (its "dialer-proxy" is looked up in `t`).
void UpdateNTP(const config::NTP& n, const tunnel::TunnelPtr& t);
// Re-creates the named and top-level listeners from the configuration.
void ReCreateListeners(const config::Config& cfg, const tunnel::TunnelPtr& t);
// Closes every top-level listener.
void CloseListeners();
// Applies the fixed-target tunnels.
void PatchTunnels(const config::Config& cfg, const tunnel::TunnelPtr& t);
// Applies the DNS section (resolvers, enhancer, server) and the hosts table (none: the table in
// force stays), publishing them as one DNS state.
void UpdateDNS(const config::DNS& c, std::shared_ptr<const component::resolver::HostsTrie> hosts);
// Keeps the fake-IP pool's position (on shutdown).
void StoreFakePool();
// Installs the local accounts (an empty list turns authentication off).
void UpdateUsers(const std::vector<config::AuthUser>& users);
// Puts each stored choice into the selectable group of that name; other names are skipped.
void ForceSelect(const config::ProxyMap& proxies, const std::map<std::string, std::string>& selected);

}  // namespace ferrox::hub::executor
