// Connections sent to a local port by an iptables REDIRECT rule: the destination each was first
// addressed to is read back from the kernel and becomes the connection's target. No LAN gate, no
// authentication.
#pragma once

#include "listener/http/listener.hpp"

namespace ferrox::listener::redir {

using Additions = http::Additions;
using Listener = StreamServer;
using ListenerPtr = std::shared_ptr<Listener>;

// "DEFAULT-REDIR" without additions. A connection whose original destination cannot be read is
// closed without a reply.
Result<ListenerPtr> New(std::string_view address, constant::TunnelPtr tunnel, Additions additions);

}  // namespace ferrox::listener::redir
