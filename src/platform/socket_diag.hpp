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
enum class SocketFamily { kIPv4, kIPv6 };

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
  std::optional<uint32_t> owner;  // the owning process where the table names it (Windows)
};

// The system's table of `protocol` for `family`, read afresh (one netlink dump on Linux; the IP
// helper's owner table on Windows, whose rows name their owner). With `established_only` only
// established TCP rows may be returned (the kernel filters; other systems return all rows).
Result<std::vector<SocketRow>> DumpSockets(SocketProtocol protocol, SocketFamily family, bool established_only);

// Whether the socket tables can be read at all (Linux: a sock_diag netlink socket opens; Windows:
// the IP helper's table functions and the process image query are bound).
Error ProbeSocketDiag();

// The id of a process holding a descriptor of the socket `inode`; none when no process that this
// one may inspect holds it.
std::optional<int> FindSocketHolder(uint64_t inode);

// The path of a process's executable (the target of /proc/<pid>/exe; on Windows the image name,
// ":System Idle Process" for process 0 and ":System" for process 4).
Result<std::string> ExecutablePath(int pid);

}  // namespace ferrox::platform
