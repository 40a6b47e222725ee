// The TCP keep-alive of the general settings ("keep-alive-idle", "keep-alive-interval",
// "disable-keep-alive") applied to every socket dialer and to the inbound listen configuration,
// and the address-reuse control for UDP sockets.
#pragma once

#include <functional>

#include "base/error.hpp"
#include "base/time.hpp"
#include "common/sockopt/socket_config.hpp"

namespace ferrox::common::net {
class PacketConn;
}

namespace ferrox::component::keepalive {

// Tells every subscriber the switch of newly published settings (each in a task of its own).
void AnnounceKeepAliveSwitch(bool disable);

// Subscribers of the switch (the inbound listen configuration re-applies its settings). Returns
// an id for Unsubscribe.
uint64_t SubscribeKeepAliveSwitch(std::function<void(bool)> fn);
void UnsubscribeKeepAliveSwitch(uint64_t id);

// Whether the system accepts a per-socket probe count (probed once).
bool SupportTCPKeepAliveCount();

void SetNetDialer(common::sockopt::SocketDialer& d);
void SetNetListenConfig(common::sockopt::ListenConfig& lc);

// SO_REUSEADDR on the socket.
Error RawConnReuseaddr(int fd);
// The control hook form, for a listen configuration's chain.
common::sockopt::Control ReuseaddrControl();

}  // namespace ferrox::component::keepalive
