// Addresses of a proxy stream that arrived as an HTTP request, so that the stream can be
// presented as a connection with proper local and remote addresses.
#pragma once

#include <optional>
#include <string_view>

#include "common/net/addr.hpp"

namespace ferrox::component::http {

// Embedded by connection wrappers to answer RemoteAddr and LocalAddr.
class NetAddr {
 public:
  // The stored address; empty when none was found.
  const common::net::Addr& RemoteAddr() const { return remote_addr_; }
  const common::net::Addr& LocalAddr() const { return local_addr_; }

  // Fills the addresses from a request: `remote_addr` is the request's remote-address text
  // ("[::ffff:192.0.2.1]:443"), `local_addr` the listener-side address of the connection the
  // request came on when the server recorded one. Each address that cannot be found stays as it
  // was.
  void SetAddrFromRequest(std::string_view remote_addr, const std::optional<common::net::Addr>& local_addr);

 private:
  common::net::Addr remote_addr_;
  common::net::Addr local_addr_;
};

}  // namespace ferrox::component::http
