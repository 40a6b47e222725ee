// Every inbound TCP listener and UDP socket is opened here, from one process-wide listen
// configuration (TCP Fast Open, multipath TCP, keep-alive), after the listen address is checked:
// "localhost" becomes the loopback address, other hosts must be IP literals (names are never
// resolved for listening).
#pragma once

#include <string>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "context/context.hpp"

namespace ferrox::adapter::inbound {

void SetTfo(bool on);
bool Tfo();
// Multipath TCP for TCP listeners opened from now on, where the kernel offers it.
void SetMPTCP(bool on);
bool MPTCP();

// "invalid network address: <address>" for a host that is neither "localhost" nor an IP literal.
// Networks other than ip/ip4/ip6/tcp/udp and their 4/6 forms, a bare ":port" and a text that does
// not split pass unchanged.
Result<std::string> preResolve(std::string_view network, std::string_view address);

// A TCP listener with the shared settings; accepted connections run on `ex`.
Result<common::net::ListenerPtr> ListenContext(const Executor& ex, const context::ContextPtr& ctx,
                                               std::string_view network, std::string_view address);
Result<common::net::ListenerPtr> Listen(const Executor& ex, std::string_view network, std::string_view address);
// A UDP socket (TCP Fast Open does not apply).
Result<common::net::PacketConnPtr> ListenPacketContext(const Executor& ex, const context::ContextPtr& ctx,
                                                       std::string_view network, std::string_view address);
Result<common::net::PacketConnPtr> ListenPacket(const Executor& ex, std::string_view network, std::string_view address);

}  // namespace ferrox::adapter::inbound
