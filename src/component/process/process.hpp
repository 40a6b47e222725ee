// The owner-process lookup behind the process rules: which program owns the socket a connection
// came from, found from the connection's network, source address and source port in the
// kernel's socket tables. Nothing is cached: every lookup reads the tables afresh, so the tunnel
// does it lazily, at most once per connection, and never for the engine's own connections.
//
// Blocking (it dumps a socket table and scans /proc): call it from the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"
#include "common/net/netip.hpp"
#include "constant/metadata.hpp"
#include "platform/socket_diag.hpp"

namespace ferrox::component::process {

// "invalid network": a network text other than "tcp" and "udp".
const Error& ErrInvalidNetwork();
// "process not found": no row of the table fits, or no process holds the socket.
const Error& ErrNotFound();

struct Owner {
  uint32_t uid = 0;  // always 0: user ids are not looked up here
  std::string path;  // the executable's path
};

// The owner of the local socket `src_ip`:`src_port` of `network` ("tcp" or "udp") whose remote end
// is `dialled` (the address the connection reached here; an invalid address when not known). TCP
// looks at established rows only; a UDP socket bound to the unspecified address matches any source
// address. IPv4 sources are also searched among IPv6 rows, where a dual-stack socket shows them
// in mapped form.
Result<Owner> FindProcessName(std::string_view network, const common::net::IPAddr& src_ip, uint16_t src_port,
                              const common::net::AddrPort& dialled = {});

// Always "not support on this platform": no package names exist here, so the process name stays
// the executable's file name.
Result<std::string> FindPackageName(const constant::Metadata& metadata);

// The first row that is the socket sought: TCP rows must be established; the port must be equal;
// the local address must equal `ip` (mapped addresses taken as IPv4), or, for UDP only, be
// unspecified. With a valid `dialled` address the row's remote end must be it as well: Linux lets
// two sockets share a local address and port when their remote ends differ (the engine's own
// outgoing connection may share its client's), so the local end alone can name the wrong one. An
// unconnected UDP row has no remote end; it is taken when no connected row fits. Exposed for tests
// over synthetic tables.
std::optional<size_t> SearchRows(std::span<const platform::SocketRow> rows, bool tcp, const common::net::IPAddr& ip,
                                 uint16_t port, const common::net::AddrPort& dialled = {});

}  // namespace ferrox::component::process
