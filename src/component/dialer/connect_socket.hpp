// The connect of a dial's TCP socket, in the form each system does it best (connect_socket*.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/task.hpp"
#include "common/net/netip.hpp"
#include "context/context.hpp"

namespace ferrox::component::dialer {

// Connects `sock` (open, non-blocking) to `ep`, whose address is `ip`. The error reads
// "connect: …", or is the context's own error when `ctx` (optional) ended the wait.
Task<Error> ConnectSocket(const context::ContextPtr& ctx, asio::ip::tcp::socket& sock,
                          const asio::ip::tcp::endpoint& ep, const common::net::IPAddr& ip);

}  // namespace ferrox::component::dialer
