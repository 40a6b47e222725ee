// The system stack's packet handling without a device: header parsing that refuses malformed
// packets, address rewrites whose incremental checksum fixes equal a full recomputation, built
// UDP replies, echo replies, fragments put back together, and the flow table's life cycle.
#include <gtest/gtest.h>

#include <vector>

#include "listener/tun/nat.hpp"
#include "listener/tun/packet.hpp"
#include "listener/tun/reassembly.hpp"

namespace ferrox::listener::tun {
namespace tun_packet_test {

using Bytes = std::vector<uint8_t>;

// Precondition: `ip` is a valid IPv4 or IPv6 literal, as the parse result is unwrapped with
// value() and the helper has no way to report a bad one.
Endpoint Ep(std::string_view ip, uint16_t port) {
  return Endpoint{RawIP::From(common::net::IPAddr::Parse(ip).value()), port};
}

// Stores `v` in network byte order, high byte first: 0x1234 at 4 gives b[4] = 0x12 and b[5] =
// 0x34. The index is not checked, so `at + 1` must lie inside `b`.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Sums source and destination address (bytes 12-19 in IPv4, 8-39 in IPv6), the protocol and the
// transport length. The length comes from p.size(), so `p` must end exactly where its transport
// data ends. The result is neither folded nor complemented, so it can seed a ChecksumAdd over the
// segment.
uint32_t PseudoSum(const Bytes& p, size_t l4, uint8_t proto) {
  const bool v6 = (p[0] >> 4) == 6;
  uint32_t sum = ChecksumAdd({p.data() + (v6 ? 8 : 12), v6 ? 32u : 8u});
  return sum + proto + static_cast<uint32_t>(p.size() - l4);
}

// A TCP segment (20-byte header) with `payload`, checksums filled in from scratch.
Bytes Tcp(const Endpoint& src, const Endpoint& dst, uint8_t flags, std::string_view payload = "") {
  Bytes udp(1500);
  // Start from a UDP packet for the IP header, then swap the transport header for TCP's.
  const size_t ih = src.ip.v6 ? 40 : 20;
  Bytes p(ih + 20 + payload.size());
  // Built with an empty payload because only the first `ih` bytes are used. The length and
  // protocol copied with them describe the UDP packet and are corrected below.
  const size_t n = BuildUDP(udp, src, dst, {});
  std::copy(udp.begin(), udp.begin() + static_cast<ptrdiff_t>(ih), p.begin());
  if (src.ip.v6) {
    Put16(p, 4, static_cast<uint16_t>(20 + payload.size()));
    p[6] = kProtoTCP;
  } else {
    Put16(p, 2, static_cast<uint16_t>(p.size()));
    p[9] = kProtoTCP;
    // The header checksum covers its own field, so the old value must be zeroed before summing. It
    // comes after the length and protocol edits, which it also covers.
    Put16(p, 10, 0);
    Put16(p, 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p.data(), 20}))));
  }
  (void)n;
  Put16(p, ih, src.port);
  Put16(p, ih + 2, dst.port);
  // The data offset sits in the high nibble and counts 32-bit words: 5 words are 20 bytes, a
  // header without options.
  p[ih + 12] = 5 << 4;
  p[ih + 13] = flags;
  Put16(p, ih + 14, 65535);
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<ptrdiff_t>(ih + 20));
  // This has to be the last write: the sum covers ports, flags, window and payload. The checksum
  // field itself is still zero from the vector's initialisation.
  Put16(p, ih + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p.data() + ih, p.size() - ih},
                                                                   PseudoSum(p, ih, kProtoTCP)))));
  return p;
}

// The buffer is cut to the length BuildUDP returns, which matters because PseudoSum and the
// checksum code here take the transport length from the vector's size. Headers and payload
// together must fit in 1500 bytes.
Bytes Udp(const Endpoint& src, const Endpoint& dst, std::string_view payload) {
  Bytes p(1500);
  p.resize(BuildUDP(p, src, dst, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}));
  return p;
}

// A packet that Parse refuses counts as invalid, so callers need no separate parse check. The
// qualified call picks the two-argument check under test rather than this helper.
bool ChecksumsValid(const Bytes& p) {
  auto v = Parse(p);
  return v && tun::ChecksumsValid(p, *v);
}

TEST(TunPacket, RewriteKeepsEveryChecksumValid) {
  struct Case {
    const char* name;
    Bytes packet;
    Endpoint src, dst;
  };
  Bytes no_sum = Udp(Ep("10.0.0.1", 5000), Ep("10.0.0.2", 53), "query");
  // The UDP header starts at byte 20 and its checksum is 6 bytes in, at 26 and 27. In IPv4 a zero
  // there means that the sender computed none.
  no_sum[20 + 6] = no_sum[20 + 7] = 0;
  const Case cases[] = {
      {"tcp4 syn", Tcp(Ep("198.18.0.1", 40000), Ep("93.184.216.34", 80), kTcpSyn), Ep("198.18.0.2", 1024),
       Ep("198.18.0.1", 33333)},
      {"tcp4 data", Tcp(Ep("198.18.0.1", 40000), Ep("93.184.216.34", 80), kTcpAck, "GET / HTTP/1.1\r\n\r\n"),
       Ep("198.18.0.2", 65535), Ep("198.18.0.1", 1)},
      {"tcp6 data odd length", Tcp(Ep("fdfe::1", 40000), Ep("2001:db8::7", 443), kTcpAck, "abc"),
       Ep("fdfe::2", 2048), Ep("fdfe::1", 41000)},
      {"udp4", Udp(Ep("10.0.0.1", 5000), Ep("10.0.0.2", 53), "query"), Ep("1.2.3.4", 7), Ep("5.6.7.8", 9)},
      {"udp6", Udp(Ep("fd00::1", 5000), Ep("fd00::2", 53), "query!"), Ep("fd00::9", 1), Ep("fd00::8", 2)},
  };
  for (const Case& c : cases) {
    Bytes p = c.packet;
    ASSERT_TRUE(ChecksumsValid(p)) << c.name;
    auto v = Parse(p);
    ASSERT_TRUE(v) << c.name;
    // `v` is parsed before the rewrite, yet its payload offset is used again below: a rewrite
    // changes addresses, ports and checksums in place and never moves the payload.
    Rewrite(p, *v, c.src, c.dst);
    auto after = Parse(p);
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->src, c.src) << c.name;
    EXPECT_EQ(after->dst, c.dst) << c.name;
    EXPECT_TRUE(ChecksumsValid(p)) << c.name;
    EXPECT_TRUE(std::equal(p.begin() + static_cast<ptrdiff_t>(v->payload), p.end(),
                           c.packet.begin() + static_cast<ptrdiff_t>(v->payload)))
        << c.name;
  }
  // Offloaded segments carry only the pseudo header's sum; the device completes it from the bytes
  // as they are after the rewrite.
  for (const Case& c : cases) {
    // The protocol byte is at 6 in IPv6 and at 9 in IPv4. The UDP cases are skipped, since the
    // field offset 16 used below is that of the TCP checksum.
    if (c.packet[c.packet[0] >> 4 == 6 ? 6 : 9] != kProtoTCP) continue;
    Bytes p = c.packet;
    auto v = Parse(p);
    ASSERT_TRUE(v) << c.name;
    // The partial sum is stored folded but not complemented, unlike a finished checksum.
    Put16(p, v->l4 + 16, ChecksumFold(PseudoSum(p, v->l4, kProtoTCP)));
    Rewrite(p, *v, c.src, c.dst, true);
    // The field is deliberately not zeroed here: the pseudo header enters the total through it. So
    // Rewrite must have adjusted it for the new addresses but not for the ports, which this sum
    // reads from the segment and would otherwise count twice.
    Put16(p, v->l4 + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p.data() + v->l4, p.size() - v->l4}))));
    EXPECT_TRUE(ChecksumsValid(p)) << c.name << " offloaded";
  }
  // A datagram sent without a checksum keeps none.
  auto v = Parse(no_sum);
  ASSERT_TRUE(v);
  Rewrite(no_sum, *v, Ep("1.1.1.1", 1), Ep("2.2.2.2", 2));
  EXPECT_EQ(no_sum[26], 0);
  EXPECT_EQ(no_sum[27], 0);
}

TEST(TunPacket, MalformedPacketsAreRefused) {
  const Bytes good4 = Tcp(Ep("10.0.0.1", 1), Ep("10.0.0.2", 2), kTcpSyn);
  const Bytes good6 = Udp(Ep("fd00::1", 1), Ep("fd00::2", 2), "x");
  // Takes the packet by value, so each case damages its own copy and the good packets stay intact
  // for the next one.
  auto edit = [](Bytes b, auto fn) {
    fn(b);
    return b;
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"version 5", edit(good4, [](Bytes& b) { b[0] = 0x55; })},
      {"short IPv4 header", Bytes(good4.begin(), good4.begin() + 19)},
      {"header length under 20", edit(good4, [](Bytes& b) { b[0] = 0x44; })},
      {"total length past the read", edit(good4, [](Bytes& b) { Put16(b, 2, 2000); })},
      {"fragment", edit(good4, [](Bytes& b) { Put16(b, 6, 0x2000); })},
      {"TCP data offset past the packet", edit(good4, [](Bytes& b) { b[32] = 0xf0; })},
      {"TCP header cut", edit(good4, [](Bytes& b) { Put16(b, 2, 30); })},
      {"other protocol", edit(good4, [](Bytes& b) { b[9] = 47; })},
      {"UDP length past the packet", edit(good6, [](Bytes& b) { Put16(b, 44, 200); })},
      {"UDP length under 8", edit(good6, [](Bytes& b) { Put16(b, 44, 7); })},
      {"IPv6 payload length past the read", edit(good6, [](Bytes& b) { Put16(b, 4, 4000); })},
      {"IPv6 fragment header", edit(good6, [](Bytes& b) { b[6] = 44; })},
      {"ICMPv4 inside IPv6", edit(good6, [](Bytes& b) { b[6] = kProtoICMP; })},
      {"IPv6 extension header past the packet", edit(good6, [](Bytes& b) {
         // Next header 0 announces a hop-by-hop header at byte 40. Its length byte, 41, counts
         // 8-byte units beyond the first, so 200 claims (200 + 1) * 8 = 1608 bytes in a packet of
         // 49.
         b[6] = 0;
         b[41] = 200;
       })},
  };
  // Both starting packets must parse, or the refusals below could have a cause other than the
  // edit.
  ASSERT_TRUE(Parse(good4));
  ASSERT_TRUE(Parse(good6));
  for (const auto& [name, packet] : cases) EXPECT_FALSE(Parse(packet)) << name;
}

TEST(TunPacket, EchoRequestBecomesItsReply) {
  for (const bool v6 : {false, true}) {
    // An echo request carried in a UDP-built frame: the transport bytes are replaced by ICMP.
    Bytes p = Udp(v6 ? Ep("fd00::1", 0) : Ep("198.18.0.1", 0), v6 ? Ep("fd00::2", 0) : Ep("198.18.0.2", 0),
                  "12345678pingdata");
    const size_t l4 = v6 ? 40 : 20;
    if (v6) {
      p[6] = kProtoICMPv6;
    } else {
      p[9] = kProtoICMP;
      Put16(p, 10, 0);
      Put16(p, 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p.data(), 20}))));
    }
    // The 8-byte UDP header becomes the ICMP header: type, code and checksum replace the ports,
    // while the old UDP length and checksum stay behind as identifier and sequence number.
    p[l4] = v6 ? 128 : 8;
    p[l4 + 1] = 0;
    Put16(p, l4 + 2, 0);
    // ICMPv6 includes the pseudo header in its checksum; ICMPv4 sums the message alone.
    const uint32_t pseudo = v6 ? PseudoSum(p, l4, kProtoICMPv6) : 0;
    Put16(p, l4 + 2, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p.data() + l4, p.size() - l4}, pseudo))));
    ASSERT_TRUE(ChecksumsValid(p)) << v6;
    auto v = Parse(p);
    ASSERT_TRUE(v);
    ASSERT_TRUE(EchoRequestToReply(p, *v));
    auto r = Parse(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(p[l4], v6 ? 129 : 0);
    EXPECT_EQ(r->src.ip, v->dst.ip);
    EXPECT_EQ(r->dst.ip, v->src.ip);
    EXPECT_TRUE(ChecksumsValid(p)) << v6;
    EXPECT_FALSE(EchoRequestToReply(p, *r)) << "a reply is not answered again";
  }
}

// The fragment of `whole` holding its data bytes [from, from + len), as the kernel cuts it (bytes
// past the end of `whole` are filler).
Bytes Fragment(const Bytes& whole, size_t from, size_t len, bool more) {
  const bool v6 = whole[0] >> 4 == 6;
  const size_t ih = v6 ? 40 : 20;
  Bytes f(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(ih));
  Bytes data(whole.begin() + static_cast<ptrdiff_t>(ih), whole.end());
  // Padding lets a fragment reach beyond the datagram: the case at offset 65528 with 48 bytes
  // needs data up to 65576.
  data.resize(std::max(data.size(), from + len), 'z');
  if (v6) {
    // The 8-byte fragment header keeps the original next header and a fixed identification, so
    // that all pieces of a datagram match. Its offset field is filled in next.
    f.insert(f.end(), {whole[6], 0, 0, 0, 0xab, 0xcd, 0x12, 0x34});
    // The offset counts 8-byte units but sits three bits up, so a byte offset divisible by 8 goes
    // in unchanged and bit 0 is left for "more": 1448 with more to come is 0x5a9.
    Put16(f, 42, static_cast<uint16_t>(from | (more ? 1 : 0)));
    f[6] = 44;
    Put16(f, 4, static_cast<uint16_t>(8 + len));
  } else {
    Put16(f, 2, static_cast<uint16_t>(ih + len));
    // IPv4 keeps the unit count in the low 13 bits, so 1480 becomes 185, and 0x2000 marks more to
    // come.
    Put16(f, 6, static_cast<uint16_t>(from / 8 | (more ? 0x2000 : 0)));
  }
  f.insert(f.end(), data.begin() + static_cast<ptrdiff_t>(from), data.begin() + static_cast<ptrdiff_t>(from + len));
  return f;
}

TEST(TunFragments, DatagramsComeBackWholeOrNotAtAll) {
  struct Case {
    const char* name;
    bool v6;
    // Each fragment: data offset, length, more to come.
    std::vector<std::tuple<size_t, size_t, bool>> parts;
    // Whether the parts must yield the datagram. Repeated bytes spoil it: in "overlap" the second
    // part starts at 1472, 8 bytes before the first one ends.
    bool whole;
  };
  // 3000 bytes of UDP payload: 3008 data bytes to cut.
  const std::vector<Case> cases = {
      {"in order", false, {{0, 1480, true}, {1480, 1480, true}, {2960, 48, false}}, true},
      {"last first", false, {{2960, 48, false}, {0, 1480, true}, {1480, 1480, true}}, true},
      {"ipv6 out of order", true, {{1448, 1448, true}, {2896, 112, false}, {0, 1448, true}}, true},
      {"overlap", false, {{0, 1480, true}, {1472, 1488, true}, {2960, 48, false}}, false},
      {"overlap ipv6", true, {{0, 1448, true}, {8, 1448, true}, {1448, 1560, false}}, false},
      {"gap", false, {{0, 1480, true}, {2960, 48, false}}, false},
      {"past 64 KiB", false, {{0, 1480, true}, {65528, 48, false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload(3000, 'x');
    Bytes whole(4000);
    whole.resize(BuildUDP(whole, Ep(c.v6 ? "fd00::2" : "198.18.0.2", 40000), Ep(c.v6 ? "fd00::9" : "10.1.2.3", 53),
                          {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}));
    ASSERT_FALSE(whole.empty());
    if (!c.v6) {
      Put16(whole, 4, 0x1234);  // an identification, and no don't-fragment flag
      Put16(whole, 6, 0);
      Put16(whole, 10, 0);
      Put16(whole, 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({whole.data(), 20}))));
    }
    Reassembler r;
    Bytes out;
    int wholes = 0;
    for (auto [from, len, more] : c.parts) {
      // Counting the verdicts, rather than noting one, also catches a datagram delivered twice.
      if (r.Offer(Fragment(whole, from, len, more), Duration{}, out) == Reassembler::Verdict::kWhole) ++wholes;
    }
    EXPECT_EQ(wholes, c.whole ? 1 : 0);
    if (c.whole) EXPECT_EQ(out, whole);
    EXPECT_TRUE(ChecksumsValid(out) || !c.whole);
    // The fragments were offered at time zero, so an age of exactly kFragmentWait must already be
    // enough to drop an incomplete datagram.
    r.Sweep(kFragmentWait);
    EXPECT_EQ(r.Pending(), 0u);
  }
  // A packet that is no fragment is left alone.
  Reassembler r;
  Bytes out;
  EXPECT_EQ(r.Offer(Udp(Ep("198.18.0.2", 1), Ep("10.1.2.3", 2), "x"), Duration{}, out),
            Reassembler::Verdict::kNotFragment);
}

TEST(TunNat, FlowsOpenOnSynAndExpireOnlyWhenIdleAndUnserved) {
  using std::chrono::seconds;
  // Flows may idle for 75 seconds. The table is handed the time with each call, so the test can
  // jump ahead without sleeping.
  NatTable nat(seconds(75));
  const Endpoint a = Ep("198.18.0.1", 40000), b = Ep("198.18.0.1", 40001), dst = Ep("93.184.216.34", 80);
  EXPECT_FALSE(nat.Outbound(a, dst, false, seconds(0))) << "only an opening SYN makes a flow";
  auto pa = nat.Outbound(a, dst, true, seconds(0));
  auto pb = nat.Outbound(b, dst, true, seconds(0));
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(*pa, *pb);
  EXPECT_EQ(nat.Outbound(a, dst, false, seconds(1)), pa) << "later segments find their flow";
  auto flow = nat.Inbound(*pa, seconds(1));
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->src, a);
  EXPECT_EQ(flow->dst, dst);

  nat.SetServed(*pa, true, seconds(1));
  EXPECT_EQ(nat.Sweep(seconds(1000)), 1u) << "the unserved flow goes, the served one stays";
  EXPECT_TRUE(nat.Inbound(*pa, seconds(1000)));
  EXPECT_FALSE(nat.Inbound(*pb, seconds(1000)));
  // The idle time runs from this call: at 1070 the flow has waited 70 seconds and stays, at 1076
  // it has waited 76 and goes.
  nat.SetServed(*pa, false, seconds(1000));
  EXPECT_EQ(nat.Sweep(seconds(1070)), 0u) << "a closed flow lingers for its closing handshake";
  EXPECT_EQ(nat.Sweep(seconds(1076)), 1u);
  EXPECT_EQ(nat.Size(), 0u);
  // A freed port is not handed out again at once.
  auto pc = nat.Outbound(a, dst, true, seconds(1076));
  ASSERT_TRUE(pc);
  // The same endpoints open a new flow at the very second of the sweep, so the port must differ
  // from both released ones.
  EXPECT_NE(*pc, *pa);
  EXPECT_NE(*pc, *pb);
}

}  // namespace tun_packet_test
}  // namespace ferrox::listener::tun
