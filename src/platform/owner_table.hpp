// The owner tables of the Windows IP helper (GetExtendedTcpTable with TCP_TABLE_OWNER_PID_*,
// GetExtendedUdpTable with UDP_TABLE_OWNER_PID): a 32-bit row count, then fixed-size rows that name
// each socket's local end, its state (TCP) and the process that owns it. Plain code over bytes, so
// that every system can test it against recorded tables; socket_diag_windows.cpp reads the tables.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"

namespace ferrox::platform {

// One layout per row type: MIB_TCPROW_OWNER_PID, MIB_UDPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID,
// MIB_UDP6ROW_OWNER_PID.
enum class OwnerTable { kTCP4, kUDP4, kTCP6, kUDP6 };

// MIB_TCP_STATE_ESTAB.
inline constexpr int32_t kOwnerRowEstablished = 5;

struct OwnerRow {
  common::net::IPAddr local;   // IPv4 rows give IPv4 addresses; IPv6 rows keep mapped ones mapped
  uint16_t local_port = 0;
  common::net::IPAddr remote;  // TCP rows only; the unspecified address of the family otherwise
  uint16_t remote_port = 0;
  int32_t state = -1;          // MIB_TCP_STATE_* for TCP rows, -1 for UDP rows
  uint32_t pid = 0;
};

// The rows of `table`, in table order. Fails when the table is shorter than its count says.
Result<std::vector<OwnerRow>> ParseOwnerTable(std::span<const uint8_t> table, OwnerTable kind);

}  // namespace ferrox::platform
