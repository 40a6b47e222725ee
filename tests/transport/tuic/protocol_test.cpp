// The TUIC commands of both versions byte for byte, the address edge cases, fragmentation and
// reassembly of version 5 packets, and the version 4 token digest.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "support/hex_bytes.hpp"
#include "transport/tuic/protocol.hpp"

namespace ferrox::transport::tuic {
namespace {

using test::HexBytes;
using test::HexText;

// The optional from NewAddress is dereferenced unchecked, so name must be short enough to encode:
// 255 bytes at most, as the length has one byte.
Address Domain(std::string_view name, uint16_t port) {
  constant::Metadata m;
  m.Host = std::string(name);
  m.DstPort = port;
  return *NewAddress(m);
}

// The fragment fields keep their defaults, which encode as total 1 and id 0 (the "01 00" in the
// version 5 vector). The packet id reaches the wire in version 5 alone.
Packet MakePacket(uint8_t version, Address addr, std::string_view data) {
  Packet p;
  p.version = version;
  p.assoc_id = 0x0102;
  p.pkt_id = 0xbeef;
  p.addr = std::move(addr);
  p.data.assign(std::as_bytes(std::span(data)).begin(), std::as_bytes(std::span(data)).end());
  return p;
}

TEST(TuicCodec, CommandsEncodeAndDecodeByteForByte) {
  const Address v4addr = NewAddressAddrPort({*common::net::IPAddr::Parse("10.0.0.1"), 53});
  struct Case {
    std::string name;
    std::vector<std::byte> bytes;
    std::string hex;
  };
  std::vector<Case> cases;
  // fill runs at once on a fresh buffer, so the lambdas passed in may capture locals by reference.
  auto add = [&](std::string name, std::string hex, auto fill) {
    std::vector<std::byte> b;
    fill(b);
    cases.push_back({std::move(name), std::move(b), std::move(hex)});
  };
  add("v5 connect domain", "0501 00 0b 6578616d706c652e636f6d 01bb",
      [&](auto& b) { AppendConnect(b, kVersion5, Domain("example.com", 443)); });
  add("v4 connect ipv4", "0401 01 0a000001 0035", [&](auto& b) { AppendConnect(b, kVersion4, v4addr); });
  // After the head come association id, packet id, fragment total 01, fragment id 00, payload
  // length 0002, address and payload. The length counts "hi" alone, not the address.
  add("v5 packet", "0502 0102 beef 01 00 0002 01 0a000001 0035 6869",
      [&](auto& b) { AppendPacket(b, MakePacket(kVersion5, v4addr, "hi")); });
  // Version 4 widens the association id to four bytes and has no packet id or fragment fields; the
  // length still comes before the address.
  add("v4 packet", "0402 00000102 0002 01 0a000001 0035 6869",
      [&](auto& b) { AppendPacket(b, MakePacket(kVersion4, v4addr, "hi")); });
  // A fragment after the first names no destination: the empty Address becomes the single byte ff,
  // with no port behind it.
  add("v5 later fragment", "0502 0102 beef 03 02 0001 ff 7a", [&](auto& b) {
    Packet p = MakePacket(kVersion5, Address{}, "z");
    p.frag_total = 3;
    p.frag_id = 2;
    AppendPacket(b, p);
  });
  add("v5 dissociate", "0503 0102", [&](auto& b) { AppendDissociate(b, kVersion5, 0x0102); });
  add("v4 dissociate", "0403 01020304", [&](auto& b) { AppendDissociate(b, kVersion4, 0x01020304); });
  add("v4 response failed", "04ff ff", [&](auto& b) { AppendResponse(b, false); });
  for (const auto& c : cases) {
    // Passing the expected text through HexBytes and back drops its spacing, so both sides are
    // compared in one form.
    EXPECT_EQ(HexText(c.bytes), HexText(HexBytes(c.hex))) << c.name;
    SpanReader r(c.bytes);
    auto h = ReadHead(r);
    ASSERT_TRUE(h) << c.name;
    switch (h->type) {
      case kConnect: EXPECT_TRUE(ReadConnectWithHead(*h, r)) << c.name; break;
      case kPacket: {
        auto p = ReadPacketWithHead(*h, r);
        ASSERT_TRUE(p) << c.name;
        std::vector<std::byte> again;
        // Encoding the decoded packet again checks its fields together: one lost or misread would
        // change the bytes.
        AppendPacket(again, *p);
        EXPECT_EQ(HexText(again), HexText(c.bytes)) << c.name;
        break;
      }
      case kDissociate: EXPECT_TRUE(ReadDissociateWithHead(*h, r)) << c.name; break;
      case kResponse: EXPECT_EQ(ReadResponseWithHead(*h, r).value(), 0xff) << c.name; break;
      default: ADD_FAILURE() << c.name;
    }
    EXPECT_TRUE(r.Rest().empty()) << c.name;
    // Every shorter prefix is refused as cut short.
    for (size_t n = 2; n < c.bytes.size(); ++n) {
      // Cuts start at 2 because the head takes two bytes and ReadHead is dereferenced unchecked
      // below; each cut therefore ends inside the command's body.
      SpanReader cut(std::span(c.bytes).first(n));
      auto ch = *ReadHead(cut);
      Error e = ch.type == kConnect      ? ReadConnectWithHead(ch, cut).error()
                : ch.type == kPacket     ? ReadPacketWithHead(ch, cut).error()
                : ch.type == kDissociate ? ReadDissociateWithHead(ch, cut).error()
                                         : ReadResponseWithHead(ch, cut).error();
      EXPECT_TRUE(e.IsKind(ErrorKind::kUnexpectedEOF)) << c.name << " cut at " << n;
    }
  }
  std::vector<std::byte> auth;
  // Two head bytes and the 48-byte body make 50.
  AppendAuthenticate(auth, kVersion5, std::vector<std::byte>(48));
  EXPECT_EQ(auth.size(), 50u);
  // The overhead both versions count: a version 4 Packet with an IPv6 address and no data.
  std::vector<std::byte> v6;
  // Head 2, association id 4, length 2, address type 1, IPv6 address 16 and port 2 add up to 27
  // bytes.
  AppendPacket(v6, MakePacket(kVersion4, NewAddressAddrPort({*common::net::IPAddr::Parse("::"), 0}), ""));
  EXPECT_EQ(v6.size(), kDatagramOverhead);
}

TEST(TuicCodec, AddressEdgesAndTexts) {
  struct Case {
    std::string hex;
    uint8_t version;
    size_t consumed;
    std::string text;
  } cases[] = {
      {"ff 0035", kVersion5, 1, ":0"},        // none: one byte, no port
      {"ff 0035", kVersion4, 3, ":53"},       // version 4 always reads the port
      {"07 0035", kVersion5, 3, ":53"},       // unknown type: no address bytes, a port
      {"00 00 0050", kVersion5, 4, ":80"},    // empty name
      {"02 20010db8000000000000000000000001 01bb", kVersion5, 19, "[2001:db8::1]:443"},
  };
  for (const auto& c : cases) {
    auto b = HexBytes(c.hex);
    SpanReader r(b);
    auto a = ReadAddress(r, c.version);
    ASSERT_TRUE(a) << c.hex;
    // What the reader took is the input less what is left. In the first row 3 - 2 = 1, which shows
    // that the port bytes were not touched.
    EXPECT_EQ(b.size() - r.Rest().size(), c.consumed) << c.hex;
    EXPECT_EQ(a->String(), c.text) << c.hex;
  }
  std::vector<std::byte> long_name{std::byte{0}, std::byte{255}};
  // Type, length 255, 255 name bytes and two port bytes. resize keeps the first two bytes and
  // fills the rest with 'a', port included.
  long_name.resize(2 + 255 + 2, std::byte{'a'});
  SpanReader r(long_name);
  auto a = ReadAddress(r, kVersion5);
  ASSERT_TRUE(a);
  // The stored address keeps its length byte in front of the name: 1 + 255.
  EXPECT_EQ(a->addr.size(), 256u);
  EXPECT_TRUE(r.Rest().empty());

  EXPECT_EQ(CommandTypeText(9, kVersion5), "UnknowCommand: 0x9");
  EXPECT_EQ(CommandTypeText(0xff, kVersion5), "UnknowCommand: 0xff");
  EXPECT_EQ(CommandTypeText(0xff, kVersion4), "Response");
  auto connect = HexBytes("0501 01 7f000001 0050");
  SpanReader cr(connect);
  auto h = *ReadHead(cr);
  // The body is a well-formed Connect, so only the type in the head can cause this refusal.
  EXPECT_EQ(ReadPacketWithHead(h, cr).error().Message(), "error command type: Connect");

  // A mapped IPv6 destination stays IPv6 in a dial's address, but is unmapped from an endpoint.
  constant::Metadata m;
  m.DstIP = *common::net::IPAddr::Parse("::ffff:1.2.3.4");
  m.DstPort = 80;
  EXPECT_EQ(NewAddress(m)->type, kAddrIPv6);
  EXPECT_EQ(NewAddressAddrPort({m.DstIP, 80}).type, kAddrIPv4);
  EXPECT_EQ(NewAddressNetAddr(common::net::Addr("udp", "example.com", 53))->String(), "example.com:53");
  // A host name takes precedence over the DstIP still set above. At 256 bytes it does not fit the
  // length byte, and NewAddress fails rather than fall back to the IP.
  m.Host = std::string(256, 'a');
  EXPECT_FALSE(NewAddress(m));
  EXPECT_EQ(Domain("example.com", 443).ToSocks().String(), "example.com:443");
}

TEST(TuicFragments, SplitAndReassembleInAnyOrder) {
  std::string payload(3000, '\0');
  // The pattern repeats every 256 bytes, while the fragments start at 0, 1170 and 2340, which are
  // different points in it, so pieces joined in the wrong order would not match.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  const Packet p = MakePacket(kVersion5, Domain("example.com", 53), payload);
  auto frags = Fragment(p, kMaxFragmentPayload);
  ASSERT_TRUE(frags);
  ASSERT_EQ(frags->size(), 3u);
  const size_t sizes[] = {1170, 1170, 660};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*frags)[i].data.size(), sizes[i]);
    EXPECT_EQ((*frags)[i].frag_total, 3);
    EXPECT_EQ((*frags)[i].frag_id, i);
    EXPECT_EQ((*frags)[i].pkt_id, p.pkt_id);
    EXPECT_EQ((*frags)[i].addr.type, i == 0 ? kAddrDomain : kAddrNone);
  }
  DeFragger d;
  EXPECT_FALSE(d.Feed((*frags)[2]));
  EXPECT_FALSE(d.Feed((*frags)[2]));  // a repeat changes nothing
  Packet beyond = (*frags)[1];
  // With a total of 3 the valid ids are 0 to 2, so this one must be ignored without disturbing the
  // fragment already held.
  beyond.frag_id = 3;
  EXPECT_FALSE(d.Feed(beyond));
  EXPECT_FALSE(d.Feed((*frags)[0]));
  auto whole = d.Feed((*frags)[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(whole->data.data()), whole->data.size()), payload);
  EXPECT_EQ(whole->addr.String(), "example.com:53");
  // The joined packet counts as unfragmented, and nothing stays held for its id, which can then be
  // used again.
  EXPECT_EQ(whole->frag_total, 1);
  EXPECT_EQ(d.Pending(), 0u);

  // The same packet id with another total throws away what was held for it.
  EXPECT_FALSE(d.Feed((*frags)[0]));
  Packet other = (*frags)[1];
  other.frag_total = 2;
  other.frag_id = 1;
  // Fragment 0 of the first set must go here. If it survived, ids 0, 1 and 2 would be complete at
  // the feed of fragment 2 below, which is expected to give nothing yet.
  EXPECT_FALSE(d.Feed(other));
  EXPECT_FALSE(d.Feed((*frags)[1]));  // total 3 again: starts over
  EXPECT_FALSE(d.Feed((*frags)[2]));
  EXPECT_TRUE(d.Feed((*frags)[0]));

  // Sizes that cannot be expressed are refused, not wrapped.
  EXPECT_FALSE(Fragment(p, 0));
  // 3000 / 11 rounds up to 273, more than the one-byte total can hold; wrapped, it would read as
  // 17.
  EXPECT_FALSE(Fragment(p, 11));  // 273 fragments
}

TEST(TuicToken, DigestIsBlake3OfTheText) {
  EXPECT_EQ(HexText(GenTKN("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace ferrox::transport::tuic
