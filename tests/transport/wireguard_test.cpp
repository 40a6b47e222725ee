// The handshake, transport seal and obfuscated format against fixed vectors, and the receive-side
// checks (replay window, classification, configuration refusal).
#include <gtest/gtest.h>

#include <sodium.h>

#include <cctype>
#include <cstring>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <set>

#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "support/co_run.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"
#include "transport/wireguard/device.hpp"
#include "transport/wireguard/noise.hpp"
#include "transport/wireguard/obfuscation.hpp"

namespace ferrox::transport::wireguard {
namespace {

using test::HexBytes;

// Checks the WireGuard message functions on their own and then whole devices against each other.
// Fixed keys, indexes and timestamps make the handshake messages reproducible, so they are
// compared as hex with known vectors, and what one side creates is consumed by the other until
// both hold matching session keys. Further tests cover the cookie reply, the replay window, and
// the parsing and drawing of the settings that change prefixes, message types and preamble
// datagrams. The last part puts two devices on loopback sockets, where Side records what is
// delivered; there each device is configured before it is started.
Bytes32 Key(std::string_view hex) {
  Bytes32 k{};
  auto b = HexBytes(hex);
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

// HexBytes yields std::byte while the WireGuard functions take uint8_t, so the bytes are copied
// across.
std::vector<uint8_t> U8(std::string_view hex) {
  auto b = HexBytes(hex);
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(b.data()),
                              reinterpret_cast<const uint8_t*>(b.data()) + b.size());
}

std::string Hex(std::span<const uint8_t> b) {
  return test::HexText(std::span(reinterpret_cast<const std::byte*>(b.data()), b.size()));
}

// The worked example's parties.
struct Parties {
  KeyPair initiator = KeyPair::FromPrivate(Key("483ac9dccb949b68b5403dc4e275aa970eb9d806dcbef2ffe4e48871d4ceecee"));
  KeyPair responder = KeyPair::FromPrivate(Key("3b89c555c37e6ed93a5a7a6226b02a3a276fa974d6a963b0ccd654b04365d89a"));
  KeyPair ei = KeyPair::FromPrivate(Key("620be318ccfe9b1685ba2954a24c1b57f2cec0e57e5e2e0ae7c831e91d14309f"));
  KeyPair er = KeyPair::FromPrivate(Key("4f59b20a2e70ef843c89814a5b15c851882fccafd2ffbde0f825b60d0f90f5ae"));
  // Members are initialised in the order they are declared, so the key pairs have to stay above
  // the RemoteKeys made from them.
  RemoteKeys to_responder = RemoteKeys::For(responder.pub, {});
  RemoteKeys to_initiator = RemoteKeys::For(initiator.pub, {});
  // TAI64N is 2^62 plus the seconds, big-endian, then four bytes of nanoseconds. 1700000000 is
  // 0x6553f100, and the offset of 10 s turns it into 400000006553f10a.
  std::array<uint8_t, 12> stamp = Tai64n(Time::FromUnix(1700000000));
};

TEST(WireGuardNoise, PlainInitiationMatchesVector) {
  Parties p;
  EXPECT_EQ(Hex(p.initiator.pub), "8bed1fe26bceea3309b65961117a3a24a55898cc9430e68af460c15dcfe3f170");
  EXPECT_EQ(Hex(p.stamp), "400000006553f10a00000000");
  uint8_t msg[kInitiationSize];
  InitiatorState st;
  // The ephemeral key and the timestamp are passed in rather than drawn inside, which is what
  // makes the output repeatable. The null argument means there is no cookie, so mac2 stays zero.
  CreateInitiation(p.initiator, p.to_responder, kTypeInitiation, 0x11223344, p.stamp, p.ei, nullptr, msg, st);
  // Fields in order: type (4 bytes), sender index (4), ephemeral key (32), sealed static key (48),
  // sealed timestamp (28), mac1 (16) and mac2 (16), 148 in all. Integers are little-endian, so
  // index 0x11223344 reads 44332211.
  EXPECT_EQ(Hex(msg), std::string("01000000") + "44332211" +
                          "e91cb54a921625d460fb12619c852bb40a21b4e55077827fd19a9bca6607cd5c" +
                          "d273d6512a10a6640848105b9e99296cbad5de0f331737b94b51be805afaadc6bfebc48992d21af6b195a5e8efac2d3e" +
                          "b878a0b7d48edc02df5c8f6a34ab74c168c3094340bdb6e0d4860cb9" + "cde5790bdcda84da118f0fce80400400" +
                          std::string(32, '0'));
}

// The obfuscated exchange: the responder reads the prefixed initiation, answers with its own
// prefix and type, and both ends derive the same keys; the keepalive then opens on the far side.
TEST(WireGuardNoise, ObfuscatedExchangeMatchesVectors) {
  Parties p;
  Obfuscation o;
  // The s keys set how many bytes go in front of a message and the h keys the type number it
  // carries. Here an initiation has 12 bytes in front and a type from 1234567 to 1234999, a
  // response 5 bytes and a transport message 8.
  ASSERT_TRUE(o.Set("s1", "12").has_value());
  ASSERT_TRUE(o.Set("h1", "1234567-1234999").has_value());
  ASSERT_TRUE(o.Set("s2", "5").has_value());
  ASSERT_TRUE(o.Set("h2", "987654321").has_value());
  ASSERT_TRUE(o.Set("s4", "8").has_value());
  ASSERT_TRUE(o.Set("h4", "3000000000").has_value());
  ASSERT_FALSE(o.Validate());

  // After the 12 prefix bytes comes the type 87d61200, which is 0x0012d687 = 1234567, the lowest
  // value the h1 range allows.
  auto wire = U8(
      "c3a1f09e5b7d2244e810aa7787d6120044332211"
      "e91cb54a921625d460fb12619c852bb40a21b4e55077827fd19a9bca6607cd5c"
      "d273d6512a10a6640848105b9e99296cbad5de0f331737b94b51be805afaadc6bfebc48992d21af6b195a5e8efac2d3e"
      "b878a0b7d48edc02df5c8f6a34ab74c168c3094340bdb6e0d4860cb9"
      "7968494d10cf3a567909bbf97526d0e700000000000000000000000000000000");
  auto c = o.Classify(wire);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->kind, MessageKind::kInitiation);
  // mac1 is keyed from the receiver's public key, so an initiation is checked with the responder's
  // key and the response further down with the initiator's.
  EXPECT_TRUE(VerifyMac1(RemoteKeys::For(p.responder.pub, {}).mac1_key, c->msg));
  // c->msg starts at the type field, past the prefix. The info returned here also carries the
  // handshake state that CreateResponse needs.
  auto info = ConsumeInitiation(p.responder, c->msg.data());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->initiator_pub, p.initiator.pub);
  EXPECT_EQ(Hex(info->timestamp), "400000006553f10a00000000");

  // Our own initiation with the drawn type gives the same mac1.
  uint8_t mine[kInitiationSize];
  InitiatorState st;
  // Uses the same keys, index and timestamp as the wire message above, so the state left in st
  // belongs to that handshake and can take the response later.
  CreateInitiation(p.initiator, p.to_responder, 1234567, 0x11223344, p.stamp, p.ei, nullptr, mine, st);
  // mac1 sits at offset 116 and covers everything before it, the type included. The drawn type
  // therefore has to be known when the message is built.
  EXPECT_EQ(Hex(std::span(mine + 116, 16)), "7968494d10cf3a567909bbf97526d0e7");
  // Patching only the type of a plain initiation breaks mac1.
  uint8_t patched[kInitiationSize];
  // A separate state, so st keeps the one that ConsumeResponse is given below.
  InitiatorState st2;
  CreateInitiation(p.initiator, p.to_responder, kTypeInitiation, 0x11223344, p.stamp, p.ei, nullptr, patched, st2);
  StoreLE32(patched, 1234567);
  EXPECT_FALSE(VerifyMac1(p.to_responder.mac1_key, patched));

  uint8_t resp[kResponseSize];
  SessionKeys rk = CreateResponse(p.to_initiator, *info, 987654321, 0x55667788, p.er, resp);
  // CreateResponse writes the bare message; the five prefix bytes are put in front here by hand.
  std::vector<uint8_t> resp_wire = U8("0102030405");
  resp_wire.insert(resp_wire.end(), resp, resp + kResponseSize);
  // Type 987654321 is 0x3ade68b1 and reads b168de3a. After it come the responder's own index
  // 0x55667788 and then the initiator's index, repeated so that the initiator can find its
  // handshake.
  EXPECT_EQ(Hex(resp_wire),
            "0102030405b168de3a8877665544332211"
            "83b5a6ba9c40fbdba070e69b84ff3d88191fba6b8c604849de918e5a5743ef3c"
            "bef87c47031fc0a75b78aed5b7e56bf394950752031afaa5c5dbb0cf81940c5800000000000000000000000000000000");
  auto rc = o.Classify(resp_wire);
  ASSERT_TRUE(rc);
  ASSERT_EQ(rc->kind, MessageKind::kResponse);
  EXPECT_TRUE(VerifyMac1(RemoteKeys::For(p.initiator.pub, {}).mac1_key, rc->msg));
  auto ik = ConsumeResponse(p.initiator, p.to_responder, st, rc->msg.data());
  ASSERT_TRUE(ik);
  EXPECT_EQ(Hex(ik->send), "23b479d2c02ff6c2ff538fb2fd2a79159e41a11e9ee02b01dd19a6e18286323f");
  EXPECT_EQ(Hex(ik->recv), "f028f4b1f6544188db6ad56845004f4d621ecf309eed156094e6851781585196");
  // The two ends hold the same keys crosswise: what the initiator sends with, the responder
  // receives with.
  EXPECT_EQ(ik->send, rk.recv);
  EXPECT_EQ(ik->remote_index, 0x55667788u);

  // Eight prefix bytes, type 3000000000 (0xb2d05e00, read as 005ed0b2), the receiver's index, an
  // 8-byte counter of zero and a 16-byte tag over no data.
  auto ka = U8("deadbeefcafef00d005ed0b2887766550000000000000000" "8eec17f2c315489e8090ab57463c388f");
  auto kc = o.Classify(ka);
  ASSERT_TRUE(kc);
  ASSERT_EQ(kc->kind, MessageKind::kTransport);
  // A keepalive opens to zero bytes, so success is an optional holding 0, not an empty optional.
  // The header is cut off first because only the part after it is encrypted.
  EXPECT_EQ(OpenTransport(rk.recv, 0, kc->msg.subspan(kTransportHeaderSize)), std::optional<size_t>(0));
  uint8_t sealed[kTransportMinSize];
  SealTransport(ik->send, 3000000000u, 0x55667788, 0, {}, sealed);
  // Sealing is deterministic for a given key and counter, so the result has to equal the vector.
  // SealTransport adds no prefix, hence the comparison from byte 8.
  EXPECT_EQ(Hex(sealed), Hex(std::span(ka).subspan(8)));
  // An unpadded keepalive from an older sender is still a transport message.
  auto old = std::vector<uint8_t>(ka.begin() + 8, ka.end());
  auto oc = o.Classify(old);
  ASSERT_TRUE(oc);
  EXPECT_EQ(oc->kind, MessageKind::kTransport);
}

TEST(WireGuardNoise, CookieReplyOpensWithTheInitiationMac) {
  Parties p;
  uint8_t init[kInitiationSize];
  InitiatorState st;
  CreateInitiation(p.initiator, p.to_responder, kTypeInitiation, 7, p.stamp, p.ei, nullptr, init, st);
  // A responder under load seals a cookie for the initiator, bound to the initiation's mac1.
  const Mac16 cookie{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Built by hand: type 3, the index 7 of the initiation being answered, a 24-byte nonce at offset
  // 8 and the sealed cookie from offset 32.
  uint8_t reply[kCookieReplySize] = {3, 0, 0, 0};
  StoreLE32(reply + 4, 7);
  std::memset(reply + 8, 0x5a, 24);
  unsigned long long len = 0;
  // The initiation's mac1 goes in as associated data. It isn't sent in the reply, but the reply
  // opens only for someone who holds the same mac1.
  crypto_aead_xchacha20poly1305_ietf_encrypt(reply + 32, &len, cookie.data(), cookie.size(), st.mac1.data(), 16,
                                             nullptr, reply + 8, p.to_responder.cookie_key.data());
  auto got = ConsumeCookieReply(p.to_responder, st.mac1, reply);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, cookie);
  Mac16 other = st.mac1;
  // One flipped bit changes the associated data, so the tag no longer matches and the cookie must
  // be refused.
  other[0] ^= 1;
  EXPECT_FALSE(ConsumeCookieReply(p.to_responder, other, reply));
  // The next initiation carries mac2 under that cookie.
  uint8_t again[kInitiationSize];
  CreateInitiation(p.initiator, p.to_responder, kTypeInitiation, 8, p.stamp, p.ei, &*got, again, st);
  // mac2 is keyed with the cookie and covers the first 132 bytes, mac1 included, so it has to be
  // computed last.
  EXPECT_EQ(Mac(*got, std::span<const uint8_t>(again, 132)), *reinterpret_cast<Mac16*>(again + 132));
}

TEST(WireGuardNoise, ReplayWindow) {
  ReplayWindow w;
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // The steps share one window, so their order matters. With 5000 as the highest counter, 3100
  // (1,900 behind) is still taken, while 2900 (2,100 behind) is too old although it was never
  // seen. After 9000 the same holds for 7100 and 6900. Accepted counters are refused when
  // repeated, and 4999 shows that late arrival alone is no reason to refuse.
  const Step steps[] = {
      {0, true},    {0, false},    {1, true},     {5000, true},  {1, false},   {4999, true},
      {3100, true}, {3100, false}, {2900, false}, {5000, false}, {9000, true},  {7100, true},
      {6900, false}, {8999, true}, {1u << 20, true}, {9000, false},
  };
  for (const Step& s : steps) EXPECT_EQ(w.Accept(s.counter), s.accepted) << s.counter;
}

TEST(WireGuardObfuscation, RefusedConfigurations) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string error;  // empty: accepted
  };
  // The type ranges have to be disjoint because the type tells the kinds of message apart: 100-200
  // and 150-300 share 150 to 200. Messages are compared as whole strings, so rewording an error
  // means changing it here too.
  const Case cases[] = {
      {{{"jc", "4"}, {"jmin", "40"}, {"jmax", "70"}}, ""},
      {{{"jmin", "80"}, {"jmax", "70"}}, "jmin is greater than jmax"},
      {{{"jc", "3"}}, ""},
      {{{"h1", "100-200"}, {"h2", "150-300"}}, "h1 overlaps h2"},
      {{{"h1", "5"}, {"h2", "6"}, {"h3", "7"}, {"h4", "8"}}, ""},
      {{{"h3", "9-7"}}, "invalid type range 9-7"},
      {{{"i1", "<x 1>"}}, "invalid i1: unknown tag <x 1>"},
      {{{"i2", "<b 0xzz>"}}, "invalid i2: invalid hex in tag <b 0xzz>"},
      {{{"j1", "<r ten>"}}, "invalid j1: invalid count in tag <r ten>"},
      {{{"s1", "-1"}}, "invalid s1 value -1"},
      {{{"itime", "60"}, {"j1", "<b 0xab><t><c><wt 10>"}}, ""},
  };
  for (const Case& c : cases) {
    Obfuscation o;
    std::string got;
    for (const auto& [k, v] : c.keys) {
      auto r = o.Set(k, v);
      if (!r) {
        // The first refused key ends the case. Validate runs only when Set has taken every key, as
        // it judges the finished settings.
        got = r.error().Message();
        break;
      }
      // Set gives three answers: an error for a bad value, true for a key it knows and false for a
      // key that isn't its own, such as listen_port below.
      EXPECT_TRUE(*r) << k;
    }
    if (got.empty()) {
      if (Error e = o.Validate()) got = e.Message();
    }
    EXPECT_EQ(got, c.error);
  }
  Obfuscation o;
  EXPECT_FALSE(*o.Set("listen_port", "1"));
}

TEST(WireGuardObfuscation, SpecialDatagramsAndJunk) {
  auto prog = TagProgram::Parse("<b 0xc70000000108><r 4><rc 3><rd 2><t>");
  ASSERT_TRUE(prog);
  auto out = prog->Render(Time::FromUnix(1700000000), 0);
  // The tags render in order: 6 fixed bytes, 4 random bytes, 3 letters at 10 to 12, 2 digits at 13
  // and 14, and a 4-byte time, 19 in all. The random bytes can't be checked beyond their count.
  ASSERT_EQ(out.size(), 6u + 4 + 3 + 2 + 4);
  EXPECT_EQ(Hex(std::span(out).first(6)), "c70000000108");
  for (size_t k = 10; k < 13; ++k) EXPECT_TRUE(std::isalpha(out[k])) << k;
  for (size_t k = 13; k < 15; ++k) EXPECT_TRUE(std::isdigit(out[k])) << k;
  // The time tag is plain Unix seconds in big-endian order, without the 10 s offset of the
  // handshake timestamp.
  EXPECT_EQ(Hex(std::span(out).last(4)), "6553f100");
  // An odd number of hex digits is padded with a leading zero, so abc becomes the bytes 0a bc.
  EXPECT_EQ(Hex(TagProgram::Parse("<b 0xabc>")->Render(Time{}, 0)), "0abc");

  Obfuscation o;
  ASSERT_TRUE(o.Set("jc", "4").has_value());
  ASSERT_TRUE(o.Set("jmin", "40").has_value());
  ASSERT_TRUE(o.Set("jmax", "70").has_value());
  ASSERT_TRUE(o.Set("i1", "<b 0x01>").has_value());
  ASSERT_TRUE(o.Set("j1", "<b 0x02>").has_value());
  // The flag chooses between the i and the j scripts. The scripted datagram comes first and the
  // four junk ones follow, which makes five; their sizes run from 40 to 70, both ends included.
  auto with_i = o.Preamble(Time{}, true, 0);
  ASSERT_EQ(with_i.size(), 5u);
  EXPECT_EQ(with_i[0], std::vector<uint8_t>{1});
  for (size_t k = 1; k < 5; ++k) EXPECT_TRUE(with_i[k].size() >= 40 && with_i[k].size() <= 70);
  auto with_j = o.Preamble(Time{}, false, 0);
  ASSERT_EQ(with_j.size(), 5u);
  EXPECT_EQ(with_j[0], std::vector<uint8_t>{2});
  // A count without a size range sends nothing rather than empty datagrams.
  Obfuscation count_only;
  ASSERT_TRUE(count_only.Set("jc", "4").has_value());
  EXPECT_TRUE(count_only.Preamble(Time{}, true, 0).empty());

  // Range draws stay in the range and vary.
  ASSERT_TRUE(o.Set("h4", "100-200").has_value());
  std::set<uint32_t> seen;
  // Of 101 possible values, 1,000 draws coming out all equal is too unlikely to matter, so more
  // than one distinct value shows that the draw varies.
  for (int k = 0; k < 1000; ++k) {
    const uint32_t v = o.DrawType(MessageKind::kTransport);
    ASSERT_TRUE(v >= 100 && v <= 200) << v;
    seen.insert(v);
  }
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace ferrox::transport::wireguard

namespace ferrox::transport::wireguard {
namespace {

// An IPv4 packet from `src` to `dst` carrying `payload` (the device reads addresses and length).
std::vector<uint8_t> Ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, std::string_view payload) {
  // The vector starts zeroed, so the fields not set below, the header checksum among them, stay
  // zero.
  std::vector<uint8_t> p(20 + payload.size());
  // IP version 4 and a header of 5 words of 4 bytes, which gives the 20 bytes allocated above.
  p[0] = 0x45;
  // Total length in big-endian order, header included: "hello b" has 7 bytes, so the packet is 27
  // long and the field holds 00 1b.
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(p.data() + 12, src.data(), 4);
  std::memcpy(p.data() + 16, dst.data(), 4);
  std::memcpy(p.data() + 20, payload.data(), payload.size());
  return p;
}

std::string HexOf(const Bytes32& k) {
  std::string out;
  // Two digits with a leading zero, since 0x0a printed as "a" would shift the rest of the key.
  for (uint8_t b : k) out += fmt::format("{:02x}", b);
  return out;
}

// One device of ours on a loopback socket, recording the payloads (past a 20-byte IPv4 header)
// it delivers.
struct Side {
  std::shared_ptr<common::net::UdpConn> sock;
  std::shared_ptr<Device> dev;
  Executor strand;  // the device's: SendPacket runs there
  // Guards got, which the device's deliver callback fills while the test's thread reads it.
  std::mutex mu;
  std::vector<std::string> got;

  // Replaces strand, open and deliver in the options and leaves the caller's other settings alone.
  // Returns false, with no device made, if the socket can't be opened.
  bool Make(DeviceOptions o) {
    auto s = common::net::UdpConn::Listen(common::runtime::IoExecutor(),
                                          asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (!s) return false;
    sock = *s;
    strand = common::runtime::MakeStrand(common::runtime::IoExecutor());
    o.strand = strand;
    // Hands over the socket bound above instead of opening one, so Port() is known before the
    // device starts and can go into the other side's endpoint.
    o.open = [sock = sock]() -> Task<Result<common::net::PacketConnPtr>> {
      co_return common::net::PacketConnPtr(sock);
    };
    // Captures this, so the Side has to stay in place for as long as its device can deliver.
    o.deliver = [this](std::span<const uint8_t> ip) {
      std::lock_guard lock(mu);
      // Relies on packets of at least 20 bytes, which Ipv4() guarantees for what these tests send.
      got.emplace_back(reinterpret_cast<const char*>(ip.data()) + 20, ip.size() - 20);
    };
    dev = std::make_shared<Device>(std::move(o));
    return true;
  }
  uint16_t Port() const { return sock->LocalAddr().IP()->port; }
  void Send(std::vector<uint8_t> pkt) {
    // Posting keeps SendPacket on the device's strand and in the order of the calls. The closure
    // owns the packet and a reference to the device, so neither can go away before it runs.
    asio::post(strand, [d = dev, pkt = std::move(pkt)] { d->SendPacket(pkt); });
  }
  // Waits for at least n payloads, not exactly n, so the tests compare the full list from Got()
  // afterwards.
  bool WaitFor(size_t n) {
    return testing::WaitFor([&] {
      std::lock_guard lock(mu);
      return got.size() >= n;
    });
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Two devices of ours on loopback, one the other's peer, with the same obfuscation set: the
// handshake and data in both directions, junk and scripted datagrams ignored by the receiver.
TEST(WireGuardDevicePair, ObfuscatedTunnelBothWays) {
  const KeyPair a = KeyPair::Generate(), b = KeyPair::Generate();
  // Both ends need the same text, since the receiver finds a message by the prefix lengths and
  // type ranges the sender used. The four type ranges don't overlap.
  const std::string obfs = "jc=3\njmin=20\njmax=60\ns1=15\ns2=7\ns3=9\ns4=11\nh1=1000-1999\nh2=2000\nh3=3000-3999\n"
                           "h4=40000-49999\ni1=<b 0xc700><r 8><t>\nj1=<rd 4>\nitime=30\n";
  Side sa, sb;
  for (Side* s : {&sa, &sb}) {
    DeviceOptions o;
    o.obfuscated = true;
    o.reserved_handling = false;
    ASSERT_TRUE(s->Make(std::move(o)));
  }
  testing::CoRunner run;
  EXPECT_FALSE(run.Run(sa.dev->IpcSet("private_key=" + HexOf(a.priv) + "\n" + obfs + "public_key=" + HexOf(b.pub) +
                                      "\nendpoint=127.0.0.1:" + std::to_string(sb.Port()) +
                                      "\nallowed_ip=10.0.0.1/32\n")));
  // No endpoint for sa here: sb learns the address from the handshake it receives, so sa has to
  // send first.
  EXPECT_FALSE(run.Run(sb.dev->IpcSet("private_key=" + HexOf(b.priv) + "\n" + obfs +
                                      "public_key=" + HexOf(a.pub) + "\nallowed_ip=10.0.0.2/32\n")));
  sa.dev->Start();
  sb.dev->Start();
  sa.Send(Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, "hello b"));
  // Once this packet is in, the session is up and sb knows where to send its answers.
  ASSERT_TRUE(sb.WaitFor(1));
  sb.Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "hello a"));
  // A packet whose source the peer may not use is dropped.
  sb.Send(Ipv4({10, 9, 9, 9}, {10, 0, 0, 2}, "spoofed"));
  sb.Send(Ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "again"));
  ASSERT_TRUE(sa.WaitFor(2));
  EXPECT_EQ(sb.Got(), std::vector<std::string>{"hello b"});
  EXPECT_EQ(sa.Got(), (std::vector<std::string>{"hello a", "again"}));
  // The initiator and the responder both count a completed handshake, and the one session carried
  // the traffic in both directions.
  EXPECT_EQ(sa.dev->Handshakes(), 1u);
  EXPECT_EQ(sb.dev->Handshakes(), 1u);
  sa.dev->Close();
  sb.dev->Close();
}

// A responder under load answers an initiation without a valid mac2 with a cookie reply; the
// initiator's next attempt carries the cookie and is served.
TEST(WireGuardDevicePair, UnderLoadTheResponderAsksForACookie) {
  const KeyPair a = KeyPair::Generate(), b = KeyPair::Generate();
  Side sa, sb;
  DeviceOptions initiator;
  initiator.timings.rekey_timeout = std::chrono::milliseconds(200);  // the retry that carries the cookie
  ASSERT_TRUE(sa.Make(std::move(initiator)));
  DeviceOptions responder;
  responder.load_initiations = 0;  // every initiation counts as one too many
  ASSERT_TRUE(sb.Make(std::move(responder)));
  testing::CoRunner run;
  EXPECT_FALSE(run.Run(sa.dev->IpcSet("private_key=" + HexOf(a.priv) + "\npublic_key=" + HexOf(b.pub) +
                                      "\nendpoint=127.0.0.1:" + std::to_string(sb.Port()) +
                                      "\nallowed_ip=10.0.0.1/32\n")));
  EXPECT_FALSE(run.Run(sb.dev->IpcSet("private_key=" + HexOf(b.priv) + "\npublic_key=" + HexOf(a.pub) +
                                      "\nallowed_ip=10.0.0.2/32\n")));
  sa.dev->Start();
  sb.dev->Start();
  // Sent just once, so the device has to hold the packet while the first initiation is answered
  // with a cookie reply and the second, 200 ms later, completes the handshake.
  sa.Send(Ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, "through the cookie"));
  ASSERT_TRUE(sb.WaitFor(1));
  EXPECT_EQ(sb.Got(), std::vector<std::string>{"through the cookie"});
  // At least one, because timing may bring a further cookie reply before the handshake that
  // counts.
  EXPECT_GE(sb.dev->CookieReplies(), 1u);
  EXPECT_EQ(sb.dev->Handshakes(), 1u);
  sa.dev->Close();
  sb.dev->Close();
}

}  // namespace
}  // namespace ferrox::transport::wireguard
