// The `shadowsocks` entry of the `listeners` section: one Shadowsocks server over every address of
// the entry, started with the entry's additions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "constant/inbound.hpp"
#include "listener/config/shadowsocks_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"

namespace ferrox::listener::inbound {

using ShadowSocksOption = ServerOption<config::ShadowsocksServer>;

// Validates the base keys; opens nothing.
Result<constant::InboundListenerPtr> NewShadowSocks(ShadowSocksOption option);

}  // namespace ferrox::listener::inbound
