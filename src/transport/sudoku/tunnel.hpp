// The HTTP tunnel modes at the Sudoku level. The client opens the tunnel with the early handshake
// in its opening round trip (early_handshake.hpp), or runs the full client handshake over it when
// the server answers without one; the server looks at every accepted connection first and either answers it
// (a tunnel request served here), hands back a tunnel stream (then the handshake follows with the
// disguise off and a longer handshake time-out), or hands it back unchanged for the usual
// handshake.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "component/http/client.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/crypto/record_conn.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel.hpp"

namespace ferrox::transport::sudoku {

// Opens the tunnel of `cfg` (a tunnel mode with the disguise on) through `dial` and returns the
// keyed connection.
Task<Result<std::shared_ptr<crypto::RecordConn>>> DialHTTPMaskTunnel(context::ContextPtr ctx, const ProtocolConfig& cfg,
                                                                     component::http::Dial dial);

class HTTPMaskTunnelServer {
 public:
  // No tunnel server unless `cfg` is a tunnel mode with the disguise on. With
  // `pass_through_on_reject`, refused tunnel requests come back marked for a fallback.
  HTTPMaskTunnelServer(std::shared_ptr<const ProtocolConfig> cfg, bool pass_through_on_reject);

  struct Wrapped {
    common::net::ConnPtr conn;                // what to run the handshake on (or to relay to a fallback)
    std::shared_ptr<const ProtocolConfig> cfg;  // the configuration for that handshake
    bool handled = false;                     // answered here: nothing more to do
    bool rejected = false;                    // a refused tunnel request, for the fallback
    Error err;
  };
  Task<Wrapped> WrapConn(common::net::ConnPtr conn);

  bool Active() const { return server_ != nullptr; }

 private:
  std::shared_ptr<const ProtocolConfig> cfg_;
  std::shared_ptr<const ProtocolConfig> tunnel_cfg_;  // the disguise off, time-out at least 15 s
  obfs::httpmask::TunnelServerPtr server_;
};

}  // namespace ferrox::transport::sudoku
