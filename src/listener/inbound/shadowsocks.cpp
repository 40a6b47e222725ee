/*
 * Builds the entry that runs a Shadowsocks server, leaving the start to the shared ServerEntry.
 */
#include "listener/inbound/shadowsocks.hpp"

#include "listener/inbound/server_entry.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "log/log.hpp"

namespace ferrox::listener::inbound {

Result<constant::InboundListenerPtr> NewShadowSocks(ShadowSocksOption option) {
  // Must precede the move of option below; an error returns before any entry exists.
  Base base = TRY(NewEntryBase(option));
  return constant::InboundListenerPtr(std::make_shared<ServerEntry<config::ShadowsocksServer, shadowsocks::Listener>>(
      "shadowsocks", "ShadowSocks", std::move(option), std::move(base), &shadowsocks::New));
}

}  // namespace ferrox::listener::inbound
