// Capsules and the IP proxying capsule values: capsules cut at every byte, the routes a client
// advertises byte for byte, and the values that must be refused.
#include <gtest/gtest.h>

#include "transport/quic/varint.hpp"
#include "support/hex_bytes.hpp"
#include "transport/masque/capsule.hpp"

namespace ferrox::transport::masque {
namespace {

using common::net::IPAddr;

std::string Hex(std::span<const std::byte> b) { return test::HexText(b); }
std::vector<std::byte> Bytes(std::string_view hex) { return test::HexBytes(hex); }

TEST(MasqueCapsule, WholeCapsulesOnly) {
  std::vector<std::byte> wire;
  AppendCapsule(wire, kCapsuleRouteAdvertisement, EncodeRoutes(DefaultRoutes()));
  // 0x4242 is 16962, above the 16383 that a two-byte varint can hold, so this type takes four
  // bytes on the wire.
  AppendCapsule(wire, 0x4242, Bytes("abcd"));
  // Every cut short of the first capsule's end asks for more.
  auto first = DecodeCapsule(wire);
  ASSERT_TRUE(first && first->capsule);
  // The cuts start at 0, so empty input is covered too. A cut capsule is a success with no capsule
  // in it, not an error: a reader can tell "wait for more bytes" from "give up".
  for (size_t cut = 0; cut < first->consumed; ++cut) {
    auto step = DecodeCapsule(std::span(wire).first(cut));
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->capsule) << cut;
  }
  EXPECT_EQ(first->capsule->type, kCapsuleRouteAdvertisement);
  // Each range is version, start, end, protocol: 1 + 4 + 4 + 1 = 10 bytes for IPv4, then 1 + 16 +
  // 16 + 1 = 34 for IPv6.
  EXPECT_EQ(Hex(first->capsule->value),
            "04" "00000000" "ffffffff" "00" "06" + std::string(32, '0') + std::string(32, 'f') + "00");
  // `consumed` counts type, length and value, so it is also the offset of the next capsule.
  auto second = DecodeCapsule(std::span(wire).subspan(first->consumed));
  ASSERT_TRUE(second && second->capsule);
  EXPECT_EQ(second->capsule->type, 0x4242u);
  EXPECT_EQ(Hex(second->capsule->value), "abcd");
  EXPECT_EQ(first->consumed + second->consumed, wire.size());

  // Type 0 with a four-byte length of 0x20000, or 131072, and no value behind it. The header alone
  // must bring an error, not a request for more bytes.
  auto huge = DecodeCapsule(Bytes("00" "80020000"));
  EXPECT_FALSE(huge);
}

TEST(MasqueCapsule, AddressesAndRoutesRoundTripOrRefuse) {
  std::vector<AssignedAddress> addresses{{1, *common::net::Prefix::Parse("10.0.0.2/32")},
                                         {2, *common::net::Prefix::Parse("fd00::2/128")}};
  auto encoded = EncodeAddresses(addresses);
  // Each entry is request ID, version, address, prefix length; 0x20 is 32 and 0x80 is 128.
  EXPECT_EQ(Hex(encoded), "01" "04" "0a000002" "20" "02" "06" "fd000000000000000000000000000002" "80");
  auto decoded = DecodeAddresses(encoded);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[1].prefix.String(), "fd00::2/128");

  for (std::string_view bad : {"01" "05" "0a000002" "20",   // no IP version 5
                               "01" "04" "0a000002" "21",   // 33 bits of IPv4
                               "01" "04" "0a0000",          // cut address
                               "01"}) {
    EXPECT_FALSE(DecodeAddresses(Bytes(bad))) << bad;
  }
  // The second case has 9 of the 10 bytes an IPv4 range needs; the last claims version 6, but the
  // 9 bytes after it cannot hold even one 16-byte address.
  for (std::string_view bad : {"04" "0a000002" "0a000001" "00",  // start after end
                               "04" "00000000" "ffffffff",        // no protocol
                               "06" "00000000" "ffffffff" "00"}) {
    EXPECT_FALSE(DecodeRoutes(Bytes(bad))) << bad;
  }
}

TEST(MasqueCapsule, IPDatagramsCarryContextZero) {
  const auto packet = Bytes("4500001c");
  auto payload = EncodeIPDatagram(packet);
  EXPECT_EQ(Hex(payload), "004500001c");
  auto back = DecodeIPDatagram(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(Hex(*back), "4500001c");
  // The same packet under context 2 is refused, and so is an empty payload, which has no context
  // ID to read.
  EXPECT_FALSE(DecodeIPDatagram(Bytes("024500001c")));
  EXPECT_FALSE(DecodeIPDatagram({}));
}

}  // namespace
}  // namespace ferrox::transport::masque
