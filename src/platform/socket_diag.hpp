// The kernel's socket tables and the processes behind them: sock_diag over netlink for the rows,
// /proc for the descriptor that holds a socket and the executable of a process. All calls block
// (a /proc scan touches every process): run them on the blocking pool, never on an I/O thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"

namespace ferrox::platform {

enum class SocketProtocol { kTCP, kUDP };

// TCP state numbers as the kernel reports them; an unconnected UDP socket reads as kClose.
inline constexpr uint8_t kTCPEstablished = 1;
inline constexpr uint8_t kTCPListen = 10;

struct SocketRow {
  common::net::IPAddr local;  // as the table stores it: IPv4-mapped IPv6 addresses stay mapped
  uint16_t local_port = 0;
  uint8_t state = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0 for a socket no descriptor holds any more (TIME-WAIT and the like)
  common::net::IPAddr remote;  // the unspecified address for an unconnected socket
  uint16_t remote_port = 0;    // 0 for an unconnected socket
};

// One netlink dump of the table of `protocol` for `family` (AF_INET or AF_INET6). With
// `established_only` the kernel returns established TCP rows only.
Result<std::vector<SocketRow>> DumpSockets(SocketProtocol protocol, int family, bool established_only);

// Whether sock_diag can be used at all (a netlink socket of that family opens).
Error ProbeSocketDiag();

// The id of a process holding a descriptor of the socket `inode`; none when no process that this
// one may inspect holds it.
std::optional<int> FindSocketHolder(uint64_t inode);

// The path of a process's executable (the target of /proc/<pid>/exe).
Result<std::string> ExecutablePath(int pid);

}  // namespace ferrox::platform
