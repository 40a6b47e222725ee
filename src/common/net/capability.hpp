// Looking up optional connection abilities through wrappers: the object itself when it offers
// the ability, else its Upstream(), else the connection beneath a layer such as TLS (NetConn()).
#pragma once

#include "common/net/conn.hpp"

namespace ferrox::common::net {

// The next connection down the wrapper chain, or nullptr.
inline ConnPtr Beneath(const Conn& c) {
  if (auto up = c.Upstream()) return up;
  return c.NetConn();
}

// NeedHandshake of the first connection along the chain that answers it; false when none does.
bool NeedHandshake(const Conn* conn);

// Half-closes `conn` through the first layer that offers CloseWrite; closes it completely when no
// layer does. Returns the error of the call made.
Error HalfClose(Conn& conn);

}  // namespace ferrox::common::net
