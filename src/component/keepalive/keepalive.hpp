// Process-wide TCP keep-alive settings ("keep-alive-idle", "keep-alive-interval",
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

// 0 means the socket default of 15 seconds.
void SetKeepAliveIdle(Duration d);
void SetKeepAliveInterval(Duration d);
// Stores the switch, then tells every subscriber (each in a task of its own).
void SetDisableKeepAlive(bool disable);
Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();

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
