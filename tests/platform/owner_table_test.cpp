#include "platform/owner_table.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace ferrox::platform {
namespace {

using common::net::IPAddr;

std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Tables as the IP helper lays them out: the row count, then the rows; words little-endian,
// addresses and ports in network order.
TEST(OwnerTable, RowsOfEachLayout) {
  struct Case {
    OwnerTable kind;
    std::string_view bytes;
    std::vector<OwnerRow> rows;
  } cases[] = {
      {OwnerTable::kTCP4,
       "02000000"
       "05000000 7f000001 1f90 0000 7f000001 d431 0000 e8030000"   // established 127.0.0.1:8080 <- :54321, pid 1000
       "02000000 c0a80102 c350 0000 5db8d822 01bb 0000 10000000",  // SYN-SENT 192.168.1.2:50000 -> :443, pid 16
       {{IPAddr::V4(127, 0, 0, 1), 8080, IPAddr::V4(127, 0, 0, 1), 54321, 5, 1000},
        {IPAddr::V4(192, 168, 1, 2), 50000, IPAddr::V4(93, 184, 216, 34), 443, 2, 16}}},
      {OwnerTable::kUDP4,
       "01000000 00000000 14e9 0000 04000000",  // 0.0.0.0:5353, pid 4
       {{IPAddr::V4(0, 0, 0, 0), 5353, IPAddr::V4(0, 0, 0, 0), 0, -1, 4}}},
      {OwnerTable::kTCP6,
       "01000000"
       "00000000000000000000ffff7f000001 00000000 0050 0000"  // ::ffff:127.0.0.1:80, scope 0
       "00000000000000000000000000000001 00000000 9c40 0000"  // ::1:40000
       "05000000 39300000",                                   // established, pid 12345
       {{*IPAddr::TryParse("::ffff:127.0.0.1"), 80, *IPAddr::TryParse("::1"), 40000, 5, 12345}}},
      {OwnerTable::kUDP6,
       "02000000"
       "00000000000000000000000000000000 00000000 0035 0000 2a000000"   // [::]:53, pid 42
       "fe800000000000000000000000000001 02000000 1f41 0000 2b000000",  // [fe80::1]:8001, pid 43
       {{*IPAddr::TryParse("::"), 53, *IPAddr::TryParse("::"), 0, -1, 42},
        {*IPAddr::TryParse("fe80::1"), 8001, *IPAddr::TryParse("::"), 0, -1, 43}}},
      {OwnerTable::kUDP4, "00000000", {}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = Hex(c.bytes);
    auto rows = ParseOwnerTable(bytes, c.kind);
    ASSERT_TRUE(rows.has_value()) << c.bytes;
    ASSERT_EQ(rows.value().size(), c.rows.size()) << c.bytes;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const OwnerRow& got = rows.value()[i];
      const OwnerRow& want = c.rows[i];
      EXPECT_EQ(got.local, want.local) << c.bytes;
      EXPECT_EQ(got.local_port, want.local_port);
      EXPECT_EQ(got.remote, want.remote);
      EXPECT_EQ(got.remote_port, want.remote_port);
      EXPECT_EQ(got.state, want.state);
      EXPECT_EQ(got.pid, want.pid);
    }
  }
}

// Tables recorded under wine: its IP helper lists the host's own sockets (from the Linux tables)
// with their states, but names no owner (process 0) for any row, its own sockets included. The
// recording process had a loopback connection from port 47184 to its listener on 41295, and a
// UDP socket on 0.0.0.0:35993.
TEST(OwnerTable, TablesRecordedUnderWine) {
  const std::vector<uint8_t> tcp = Hex(
       "14000000050000007f000001ee2800007f000001844d000000000000050000007f000001a2c600007f0000019df50000"
       "00000000050000007f0000019e1200007f0000019e03000000000000050000007f000001b53900007f000001ed3c0000"
       "00000000050000007f0000019aa400007f000001a1f9000000000000050000007f000001ed3c00007f000001b5390000"
       "00000000050000007f0000019df500007f000001a2c6000000000000050000007f000001a14f00007f000001b8500000"
       "00000000050000007f000001844d00007f000001ee28000000000000050000007f000001aa2800007f000001cec50000"
       "00000000050000007f000001b85000007f000001a14f000000000000050000007f000001cec500007f000001aa280000"
       "00000000050000007f000001a1f900007f0000019aa4000000000000050000007f000001b18900007f0000019ff80000"
       "00000000050000007f000001d21100007f000001db84000000000000050000007f000001db8400007f000001d2110000"
       "00000000050000007f000001906100007f000001a23e000000000000050000007f0000019e0300007f0000019e120000"
       "00000000050000007f000001a23e00007f0000019061000000000000050000007f0000019ff800007f000001b1890000"
       "00000000");
  auto rows = ParseOwnerTable(tcp, OwnerTable::kTCP4);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows.value().size(), 20u);
  size_t found = 0;
  for (const OwnerRow& r : rows.value()) {
    if (r.local_port != 47184) continue;
    ++found;
    EXPECT_EQ(r.state, kOwnerRowEstablished);
    EXPECT_EQ(r.local, IPAddr::V4(127, 0, 0, 1));
    EXPECT_EQ(r.remote_port, 41295);
    EXPECT_EQ(r.pid, 0u);
  }
  EXPECT_EQ(found, 1u);

  const std::vector<uint8_t> udp = Hex(
       "090000007f000001b8cf0000000000007f000001bf200000000000007f0000018285000000000000000000008c990000"
       "000000007f00000193140000000000007f00000193f50000000000007f000001970f0000000000007f000001a26e0000"
       "000000007f000001a8e7000000000000");
  rows = ParseOwnerTable(udp, OwnerTable::kUDP4);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows.value().size(), 9u);
  found = 0;
  for (const OwnerRow& r : rows.value()) {
    if (r.local_port != 35993) continue;
    ++found;
    EXPECT_TRUE(r.local.IsUnspecified());
    EXPECT_EQ(r.state, -1);
  }
  EXPECT_EQ(found, 1u);
}

// A count larger than the rows that follow (a table cut short, or one grown since its size was
// asked) is refused, never read past.
TEST(OwnerTable, ShortTablesAreRefused) {
  for (std::string_view bytes : {"", "010000", "01000000 00000000 14e9 0000", "ffffffff 00000000 14e9 0000 04000000"}) {
    EXPECT_FALSE(ParseOwnerTable(Hex(bytes), OwnerTable::kUDP4).has_value()) << bytes;
  }
}

}  // namespace
}  // namespace ferrox::platform
