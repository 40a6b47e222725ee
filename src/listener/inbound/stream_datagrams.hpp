// Datagrams that a protocol server reads off one client stream (Trojan's UDP command, VLESS's UDP
// stream) go straight to the tunnel, each session a source of its own; replies go back on the
// same stream through the session's packet connection.
#pragma once

#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "common/net/conn.hpp"
#include "constant/tunnel.hpp"

namespace ferrox::listener::inbound {

// Reads `pc` until it fails, handing every datagram to `tunnel` under a source named by a fresh
// random id in `network` (the tunnel keys its UDP state by that text), then closes `pc`.
Task<void> ServeStreamDatagrams(common::net::PacketConnPtr pc, std::string network, constant::TunnelPtr tunnel,
                                constant::Type type, std::vector<adapter::inbound::Addition> additions);

}  // namespace ferrox::listener::inbound
