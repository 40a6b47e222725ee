/*
 * Finds the executable that owns a local socket by matching the connection against the kernel's
 * socket tables. FindProcessName first checks that socket diagnostics work, then dumps the table
 * of the source's address family and lets SearchRows pick the row. The row gives a process id,
 * directly or through its inode, and the id gives the path. An IPv4 source gets a second pass over
 * the IPv6 table.
 */
#include "component/process/process.hpp"

#include <cstring>
#include <mutex>

#include "log/log.hpp"

namespace ferrox::component::process {

using common::net::IPAddr;

namespace {

bool SameAddress(const IPAddr& a, const IPAddr& b) {
  const IPAddr x = a.Unmap();
  const IPAddr y = b.Unmap();
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
}

// Checked once per process: without sock_diag no lookup can succeed, so later lookups fail at
// once instead of retrying the kernel for every connection.
const Error& InitError() {
  // A function-local static is initialised once even when threads race, so the log lines appear
  // once too.
  static const Error err = [] {
    Error e = platform::ProbeSocketDiag();
    if (e) {
      log::Errorln("Initialize PROCESS-NAME failed: {}", e);
      log::Warnln("All PROCESS-NAMES rules will be skipped");
    }
    return e;
  }();
  return err;
}

}  // namespace

const Error& ErrInvalidNetwork() {
  static const Error kErr = Error::Sentinel("invalid network");
  return kErr;
}

const Error& ErrNotFound() {
  static const Error kErr = Error::Sentinel("process not found");
  return kErr;
}

std::optional<size_t> SearchRows(std::span<const platform::SocketRow> rows, bool tcp, const IPAddr& ip,
                                 uint16_t port, const common::net::AddrPort& dialled) {
  const bool by_pair = dialled.addr.IsValid();
  std::optional<size_t> unconnected;
  for (size_t i = 0; i < rows.size(); ++i) {
    const platform::SocketRow& row = rows[i];
    if (tcp && row.state != platform::kTCPEstablished) continue;
    if (row.local_port != port) continue;
    if (!SameAddress(row.local, ip) && (tcp || !row.local.IsUnspecified())) continue;
    if (!by_pair) return i;
    if (row.remote_port == dialled.port && SameAddress(row.remote, dialled.addr)) return i;
    // Only remembered, since a later row may match the remote end exactly. If row 0 is unconnected
    // and row 3 is connected to the dialled address, the answer is 3; without row 3 it is 0.
    if (!tcp && row.remote_port == 0 && !unconnected) unconnected = i;
  }
  return unconnected;
}

Result<Owner> FindProcessName(std::string_view network, const IPAddr& src_ip, uint16_t src_port,
                              const common::net::AddrPort& dialled) {
  if (const Error& e = InitError()) return e;
  platform::SocketProtocol protocol;
  if (network == "tcp") {
    protocol = platform::SocketProtocol::kTCP;
  } else if (network == "udp") {
    protocol = platform::SocketProtocol::kUDP;
  } else {
    return ErrInvalidNetwork();
  }
  const bool tcp = protocol == platform::SocketProtocol::kTCP;
  using platform::SocketFamily;
  // A source address that is not valid counts as IPv4, so both tables are searched for it.
  const bool v4 = src_ip.Unmap().Is4() || !src_ip.IsValid();
  const SocketFamily order[] = {v4 ? SocketFamily::kIPv4 : SocketFamily::kIPv6, SocketFamily::kIPv6};
  for (size_t i = 0; i < (v4 ? 2u : 1u); ++i) {
    const auto rows = TRY(platform::DumpSockets(protocol, order[i], tcp));
    const auto found = SearchRows(rows, tcp, src_ip, src_port, dialled);
    // Only a table without a fitting row leads on to the next one. Once a row fits, a missing
    // process ends the search with "process not found".
    if (!found) continue;
    const platform::SocketRow& row = rows[*found];
    // A row that already names its owner saves the search for the process holding the inode.
    const auto pid = row.owner ? std::optional<int>(static_cast<int>(*row.owner)) : platform::FindSocketHolder(row.inode);
    if (!pid) return ErrNotFound();
    auto path = TRY(platform::ExecutablePath(*pid));
    return Owner{0, std::move(path)};
  }
  return ErrNotFound();
}

Result<std::string> FindPackageName(const constant::Metadata&) {
  static const Error kErr = Error::New("not support on this platform");
  return kErr;
}

}  // namespace ferrox::component::process
