/*
 * Turns the raw bytes of an owner table into OwnerRow values. LayoutOf supplies the byte offsets
 * for the table kind, and ParseOwnerTable checks the row count against the size once, then reads
 * each row with Word, Port and Address. Those helpers check no bounds themselves and rely on that
 * check.
 */
#include "platform/owner_table.hpp"

#include <array>
#include <cstring>

namespace ferrox::platform {
namespace {

using common::net::IPAddr;

// Where each field sits in a row; -1 where the row has none.
struct Layout {
  size_t row_size;
  size_t ip_size;
  int local_ip, local_port, remote_ip, remote_port, state, pid;
};

// In kTCP4 rows the state comes first, so the local address starts at 4; the other kinds start
// with the local address.
constexpr Layout LayoutOf(OwnerTable kind) {
  switch (kind) {
    case OwnerTable::kTCP4:
      return {24, 4, 4, 8, 12, 16, 0, 20};
    case OwnerTable::kUDP4:
      return {12, 4, 0, 4, -1, -1, -1, 8};
    case OwnerTable::kTCP6:
      // The four bytes after each address, at 16 and 40, are skipped.
      return {56, 16, 0, 20, 24, 44, 48, 52};
    case OwnerTable::kUDP6:
      return {28, 16, 0, 20, -1, -1, -1, 24};
  }
  return {};
}

// The tables hold the machine's own (little-endian) 32-bit words.
uint32_t Word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A port is stored in network order in the low two bytes of its word.
uint16_t Port(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

IPAddr Address(const uint8_t* p, size_t size) {
  if (size == 4) return IPAddr::V4({p[0], p[1], p[2], p[3]});
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, b.size());
  return IPAddr::V6(b);
}

IPAddr Unspecified(size_t size) { return size == 4 ? IPAddr::V4(0, 0, 0, 0) : IPAddr::V6({}); }

}  // namespace

Result<std::vector<OwnerRow>> ParseOwnerTable(std::span<const uint8_t> table, OwnerTable kind) {
  static const Error kShort = Error::New("owner table shorter than its row count");
  if (table.size() < 4) return kShort;
  const Layout l = LayoutOf(kind);
  const uint64_t count = Word(table.data());
  // Dividing avoids an overflowing product: a 52-byte table has room for (52 - 4) / 24 = 2 kTCP4
  // rows, so a count of 3 fails. Spare bytes after the last row are accepted.
  if (count > (table.size() - 4) / l.row_size) return kShort;
  std::vector<OwnerRow> rows;
  rows.reserve(static_cast<size_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* row = table.data() + 4 + i * l.row_size;
    OwnerRow r;
    r.local = Address(row + l.local_ip, l.ip_size);
    r.local_port = Port(row + l.local_port);
    r.remote = l.remote_ip >= 0 ? Address(row + l.remote_ip, l.ip_size) : Unspecified(l.ip_size);
    r.remote_port = l.remote_port >= 0 ? Port(row + l.remote_port) : 0;
    r.state = l.state >= 0 ? static_cast<int32_t>(Word(row + l.state)) : -1;
    r.pid = Word(row + l.pid);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace ferrox::platform
