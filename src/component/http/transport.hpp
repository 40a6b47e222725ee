// Shutting down an HTTP client transport completely, busy HTTP/2 connections included, without
// hanging on a stuck peer.
#pragma once

#include <memory>

namespace ferrox::component::http {

// An HTTP client transport (the round-tripper of the HTTP-carried proxy transports). Each
// ability answers false when the transport does not offer it. Any method may be called while
// requests are in flight on the transport in other tasks.
class Transport {
 public:
  virtual ~Transport() = default;

  // Closes the connections that carry no request.
  virtual bool CloseIdleConnections() { return false; }
  // HTTP/2 transports: closes every pooled connection at once (running requests fail) and
  // empties the pool so later requests dial anew; a TLS connection whose close takes more than
  // 1 second is cut by closing the plain connection below it.
  virtual bool ForceClosePool() { return false; }
  // Closes the transport as a whole; the result is ignored.
  virtual bool Close() { return false; }
};
using TransportPtr = std::shared_ptr<Transport>;

// Idle connections first, then the HTTP/2 pool, then the transport itself.
void CloseTransport(Transport& transport);

}  // namespace ferrox::component::http
