// Connections sent to a local port by an iptables REDIRECT rule: the destination each was first
// addressed to is read back from the kernel and becomes the connection's target. No LAN gate, no
// authentication.
#pragma once

#include "listener/proxy_server.hpp"

namespace ferrox::listener::redir {


// "DEFAULT-REDIR" without additions. A connection whose original destination cannot be read is
// closed without a reply.
Result<StreamServerPtr> New(std::string_view address, constant::TunnelPtr tunnel, Additions additions);

}  // namespace ferrox::listener::redir
