// The multiplexed form of the gost WebSocket plugin: one stream of a client smux session (version
// 1, keep-alive off) over the WebSocket connection, owning its session.
#pragma once

#include "base/result.hpp"
#include "common/net/conn.hpp"

namespace ferrox::transport::gost_plugin {

// Starts the session over `carrier` and opens its one stream. Closing the returned connection
// closes the stream, then the session. When the stream cannot be opened the session is closed
// and the error returned.
Task<Result<common::net::ConnPtr>> NewMuxConn(common::net::ConnPtr carrier);

}  // namespace ferrox::transport::gost_plugin
