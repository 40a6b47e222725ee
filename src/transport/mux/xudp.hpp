// The XUDP client flow as the stream adapters open it: a Mux.Cool session over a carrier that
// already asked for multiplexing (a VMess or VLESS request with the multiplex command), carrying
// one XUDP flow whose datagrams each name their own destination.
#pragma once

#include <string_view>

#include "common/net/conn.hpp"
#include "transport/mux/muxcool.hpp"

namespace ferrox::transport::mux {

// The 8-byte id naming a UDP source to the server: the process-wide keyed hash of `source` (its
// "ip:port" text), least significant byte first; all zero when the source is not valid.
GlobalID XUDPGlobalID(std::string_view source, bool valid);

// An XUDP flow over `carrier`, which it owns from now on (also on failure): closing the flow ends
// the session.
Result<common::net::PacketConnPtr> NewXUDPConn(common::net::ConnPtr carrier, GlobalID global_id);

}  // namespace ferrox::transport::mux
