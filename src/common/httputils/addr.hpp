// Addresses of a proxy stream that arrived as an HTTP request, so that the stream can be
// presented as a connection with proper local and remote addresses.
#pragma once

#include <optional>
#include <string_view>

#include "common/net/addr.hpp"

namespace ferrox::common::httputils {

// Embedded by connection wrappers to answer RemoteAddr and LocalAddr.
class NetAddr {
 public:
  // The stored address; empty when none was found.
  const net::Addr& RemoteAddr() const { return remote_addr_; }
  const net::Addr& LocalAddr() const { return local_addr_; }

  // Fills the addresses from a request: `remote_addr` is the request's remote-address text
  // ("[::ffff:192.0.2.1]:443"), `local_addr` the listener-side address of the connection the
  // request came on when the server recorded one. Each address that cannot be found stays as it
  // was.
  void SetAddrFromRequest(std::string_view remote_addr, const std::optional<net::Addr>& local_addr);

 private:
  net::Addr remote_addr_;
  net::Addr local_addr_;
};

}  // namespace ferrox::common::httputils
