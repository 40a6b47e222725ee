// The named inbounds that run the local proxy servers, the redirect and transparent listeners and
// the fixed-target tunnels under a name of their own. A constructor validates and opens nothing;
// Listen opens one server (and for SOCKS, mixed, TProxy and tunnels one UDP socket) per address,
// and closes everything it opened when one of them fails.
#pragma once

#include "constant/inbound.hpp"
#include "listener/inbound/base.hpp"

namespace ferrox::listener::inbound {

Result<constant::InboundListenerPtr> NewHTTP(HTTPOption option);
Result<constant::InboundListenerPtr> NewSocks(SocksOption option);
Result<constant::InboundListenerPtr> NewMixed(MixedOption option);
Result<constant::InboundListenerPtr> NewRedir(RedirOption option);
Result<constant::InboundListenerPtr> NewTProxy(TProxyOption option);
Result<constant::InboundListenerPtr> NewTunnel(TunnelOption option);
// A TUN device under the entry's name: its Listen starts the TUN listener with the entry's
// additions and the TUN keys (enable on); Address is the listener's description.
Result<constant::InboundListenerPtr> NewTun(TunOption option);

}  // namespace ferrox::listener::inbound
