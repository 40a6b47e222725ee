// The "packet too big" reply a tunnel hands back to its stack: addressed back to the sender, the
// right type and MTU, a correct checksum, the offending packet quoted, and never one for an ICMP
// error or a packet too short to quote.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/netstack/icmp.hpp"

namespace ferrox::common::netstack {
namespace {

std::vector<uint8_t> IcmpTestPacket(int version, uint8_t proto, uint8_t first_payload_byte, size_t size) {
  const size_t hl = version == 4 ? 20 : 40;
  std::vector<uint8_t> p(std::max(size, hl + 1), 0xab);
  if (version == 4) {
    p[0] = 0x45;
    p[9] = proto;
    const uint8_t src[] = {10, 0, 0, 2}, dst[] = {192, 0, 2, 7};
    std::copy(std::begin(src), std::end(src), p.begin() + 12);
    std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  } else {
    p[0] = 0x60;
    p[6] = proto;
    std::fill(p.begin() + 8, p.begin() + 24, 0x11);
    std::fill(p.begin() + 24, p.begin() + 40, 0x22);
  }
  p[hl] = first_payload_byte;
  p.resize(size);
  return p;
}

TEST(NetstackIcmp, PacketTooBig) {
  struct Case {
    int version;
    uint8_t proto, first;  // transport protocol and the first payload byte (an ICMP type)
    size_t size;
    size_t reply;  // 0: no reply
  } cases[] = {
      {4, 6, 0, 1500, 20 + 8 + 28},     // TCP: header and 8 bytes quoted
      {4, 1, 8, 1500, 20 + 8 + 28},     // an echo request gets one
      {4, 1, 3, 1500, 0},               // an ICMP error never does
      {4, 6, 0, 24, 20 + 8 + 24},       // a short packet is quoted whole
      {4, 6, 0, 12, 0},                 // too short to be IPv4
      {6, 17, 0, 2000, 1280},           // IPv6: quoted up to the minimum MTU
      {6, 58, 128, 1400, 1280},         // an ICMPv6 echo request gets one
      {6, 58, 1, 1400, 0},              // an ICMPv6 error never does
      {6, 6, 0, 30, 0},                 // too short to be IPv6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "v" << c.version << " proto " << int(c.proto) << " size " << c.size);
    const auto in = IcmpTestPacket(c.version, c.proto, c.first, c.size);
    const auto out = PacketTooBig(in, 1180);
    ASSERT_EQ(out.size(), c.reply);
    if (out.empty()) continue;
    if (c.version == 4) {
      EXPECT_EQ(out[0], 0x45);
      EXPECT_EQ(out[9], 1);
      EXPECT_EQ(size_t(out[2] << 8 | out[3]), out.size());
      EXPECT_TRUE(std::equal(out.begin() + 12, out.begin() + 16, in.begin() + 16));  // from the destination
      EXPECT_TRUE(std::equal(out.begin() + 16, out.begin() + 20, in.begin() + 12));  // to the sender
      EXPECT_EQ(ChecksumFinish(ChecksumAdd(std::span(out).first(20))), 0);
      EXPECT_EQ(out[20], 3);
      EXPECT_EQ(out[21], 4);
      EXPECT_EQ(out[26] << 8 | out[27], 1180);
      EXPECT_EQ(ChecksumFinish(ChecksumAdd(std::span(out).subspan(20))), 0);
      EXPECT_TRUE(std::equal(out.begin() + 28, out.end(), in.begin()));
    } else {
      EXPECT_EQ(out[0], 0x60);
      EXPECT_EQ(out[6], 58);
      EXPECT_EQ(size_t(out[4] << 8 | out[5]), out.size() - 40);
      EXPECT_TRUE(std::equal(out.begin() + 8, out.begin() + 24, in.begin() + 24));
      EXPECT_TRUE(std::equal(out.begin() + 24, out.begin() + 40, in.begin() + 8));
      EXPECT_EQ(out[40], 2);
      EXPECT_EQ(out[41], 0);
      EXPECT_EQ(out[44] << 24 | out[45] << 16 | out[46] << 8 | out[47], 1180);
      uint32_t pseudo = ChecksumAdd(std::span(out).subspan(8, 32)) + uint32_t(out.size() - 40) + 58;
      EXPECT_EQ(ChecksumFinish(ChecksumAdd(std::span(out).subspan(40), pseudo)), 0);
      EXPECT_TRUE(std::equal(out.begin() + 48, out.end(), in.begin()));
    }

    // Read back, the reply names the flow of the packet it quotes, when it quotes enough of it;
    // a reply with a byte changed is not read.
    const auto read = ReadPacketTooBig(out);
    const size_t hl = c.version == 4 ? 20 : 40;
    ASSERT_EQ(read.has_value(), c.size >= hl + 8);
    if (!read) continue;
    EXPECT_EQ(read->mtu, 1180u);
    EXPECT_EQ(read->proto, c.proto);
    const size_t at = c.version == 4 ? 12 : 8, len = c.version == 4 ? 4 : 16;
    EXPECT_TRUE(std::ranges::equal(read->src, std::span(in).subspan(at, len)));
    EXPECT_TRUE(std::ranges::equal(read->dst, std::span(in).subspan(at + len, len)));
    EXPECT_EQ(read->sport, c.first << 8 | 0xab);  // the first payload byte is set
    EXPECT_EQ(read->seq, 0xabababab);
    auto bent = out;
    bent.back() ^= 1;
    EXPECT_FALSE(ReadPacketTooBig(bent));
  }
}

TEST(NetstackIcmp, OnlyPacketTooBigIsRead) {
  auto tcp = IcmpTestPacket(4, 6, 0, 100);
  auto reply = PacketTooBig(tcp, 1000);
  ASSERT_FALSE(reply.empty());
  EXPECT_TRUE(ReadPacketTooBig(reply));
  // Another unreachable code (port unreachable), its checksum made right.
  auto other = reply;
  other[21] = 3;
  other[22] = other[23] = 0;
  const uint16_t sum = ChecksumFinish(ChecksumAdd(std::span(other).subspan(20)));
  other[22] = uint8_t(sum >> 8);
  other[23] = uint8_t(sum);
  EXPECT_FALSE(ReadPacketTooBig(other));
  // The packet itself, and a packet truncated inside its ICMP header.
  EXPECT_FALSE(ReadPacketTooBig(tcp));
  EXPECT_FALSE(ReadPacketTooBig(std::span(reply).first(26)));
}

}  // namespace
}  // namespace ferrox::common::netstack
