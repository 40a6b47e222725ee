// The ShadowsocksR primitives against published vectors and their stated properties, and every
// protocol plugin's client against our server side: over memory in torn pieces, and over loopback
// through the stream cipher below it; datagrams both ways; the decoders' refusals.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/frame/aead.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/shadowsocks/shadowstream/conn.hpp"
#include "transport/shadowsocks_support.hpp"
#include "transport/ssr/protocol/protocol.hpp"
#include "transport/ssr/tools/tools.hpp"
#include "support/loopback_pair.hpp"
#include "support/hex_bytes.hpp"

namespace ferrox::transport::ssr_test {

using namespace testing_ss;
using namespace asio::experimental::awaitable_operators;
using ferrox::testing::CoRunner;
using test::HexBytes;
using test::HexText;
namespace tools = ssr::tools;
namespace protocol = ssr::protocol;
using tools::Bytes;
using tools::XorShift128Plus;

// A copy, so the result outlives the text it was made from.
Bytes Of(std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}

TEST(SsrTools, DigestsMatchRfc2202) {
  const Bytes hi = Of("Hi There");
  EXPECT_EQ(HexText(tools::HmacMD5(Bytes(16, std::byte{0x0b}), hi)), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(HexText(tools::HmacSHA1(Bytes(20, std::byte{0x0b}), hi)), "b617318655057264e28bc0b6fb378c8ef146be00");
  // Keys longer than a block are hashed first.
  const Bytes big = Of("Test Using Larger Than Block-Size Key - Hash Key First");
  // 80 bytes is over the 64-byte block of both hashes.
  EXPECT_EQ(HexText(tools::HmacMD5(Bytes(80, std::byte{0xaa}), big)), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  EXPECT_EQ(HexText(tools::HmacSHA1(Bytes(80, std::byte{0xaa}), big)), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  // An empty key is allowed and still gives a full digest.
  EXPECT_EQ(tools::HmacMD5({}, hi).size(), 16u);
  EXPECT_EQ(HexText(tools::MD5Sum(Of("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(HexText(tools::SHA1Sum(Of("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(SsrTools, XorShiftSeedsAndSteps) {
  XorShift128Plus g;
  g.InitFromBin(Bytes(16));
  // Shifts and xors of zero stay zero, so a zero state never leaves zero.
  EXPECT_EQ(g.Next(), 0u);
  EXPECT_EQ(g.Next(), 0u);
  // s = (1, 2): x = 1 ^ 1<<23, then x ^ 2 ^ x>>17 ^ 2>>26 = 0x800043; the sum with 2.
  g.InitFromBin(HexBytes("0100000000000000 0200000000000000"));
  EXPECT_EQ(g.Next(), 0x800045u);
  XorShift128Plus a, b;
  // A seed shorter than 16 bytes is filled up with zeros at the end.
  a.InitFromBin(HexBytes("010203"));
  b.InitFromBin(HexBytes("01020300000000000000000000000000"));
  EXPECT_EQ(a.s, b.s);
  // Of a longer seed the first 16 bytes count: the last four here change nothing. Seeding again
  // also replaces the whole earlier state, since both generators have been used before.
  a.InitFromBin(HexBytes("000102030405060708090a0b0c0d0e0f10111213"));
  b.InitFromBin(HexBytes("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(a.s, b.s);
  a.InitFromBinAndLength(HexBytes("000102030405060708090a0b0c0d0e0f"), 1440);
  // 1440 and 1440 + 65536 share their low 16 bits, and no more of the length goes into the seed.
  b.InitFromBinAndLength(HexBytes("000102030405060708090a0b0c0d0e0f"), 1440 + 65536);
  EXPECT_EQ(a.s, b.s);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.Next(), b.Next());
}

TEST(SsrProtocol, RegistryAndHeaderLength) {
  protocol::Base base{Bytes(16, std::byte{1}), 5, ""};
  // Two names in the wrong case and one that isn't registered; the error quotes each as given.
  for (std::string_view bad : {"Origin", "AUTH_CHAIN_A", "auth_chain_c"}) {
    auto p = protocol::PickProtocol(bad, base);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), fmt::format("protocol {} not supported", bad));
  }
  // A refused name leaves the base as it was.
  EXPECT_EQ(base.Overhead, 5);
  EXPECT_TRUE(protocol::PickProtocol("auth_chain_a", base));
  // PickProtocol changes the caller's base: auth_chain_a adds its own 4 to the overhead, 5 + 4 =
  // 9, while origin adds nothing. Picking twice with one base would add twice, so the tests below
  // start from a new base or a copy.
  EXPECT_EQ(base.Overhead, 9);
  EXPECT_TRUE(protocol::PickProtocol("origin", base));
  EXPECT_EQ(base.Overhead, 9);

  // The whole address block, which a first write should not split: type, 4 address bytes and port
  // make 1 + 4 + 2 = 7.
  EXPECT_EQ(protocol::GetDataLength(HexBytes("01c0000201 0050")), 7u);
  // Type 3 carries a length byte, here 0d = 13, so the block is 1 + 1 + 13 + 2 = 17 bytes.
  Bytes domain = HexBytes("030d");
  domain.resize(17, std::byte{'a'});
  EXPECT_EQ(protocol::GetDataLength(domain), 17u);
  // A lone type byte is too short to tell an address; the answer doesn't go past the data there
  // is.
  EXPECT_EQ(protocol::GetDataLength(HexBytes("01")), 1u);
  // An unknown address type gives a random length, 30 plus 0 to 31. The 100 bytes leave room for
  // that whole range, and 50 draws look for one outside it.
  Bytes other(100, std::byte{0});
  other[0] = std::byte{5};
  for (int i = 0; i < 50; ++i) {
    const size_t n = protocol::GetDataLength(other);
    EXPECT_TRUE(n >= 30 && n <= 61) << n;
  }
  // The user identity from the parameter.
  protocol::Base with_user{Bytes(16, std::byte{7}), 0, "12345:secret"};
  auto u = protocol::ParseUser(with_user, "auth_chain_a", nullptr);
  // 12345 is 0x3039, stored low byte first in four bytes.
  EXPECT_EQ(HexText(u.id), "39300000");
  // Without a digest function the key text is used as it stands; with one, as in the next check,
  // it is hashed first.
  EXPECT_EQ(u.key, Of("secret"));
  EXPECT_EQ(protocol::ParseUser(with_user, "auth_aes128_md5", tools::MD5Sum).key, tools::MD5Sum(Of("secret")));
  // An id that isn't a number, no colon, and no key after the colon: each falls back to the key of
  // the base.
  for (std::string_view param : {"1a:secret", "777", "5:"}) {
    protocol::Base b{Bytes(16, std::byte{7}), 0, std::string(param)};
    EXPECT_EQ(protocol::ParseUser(b, "auth_chain_a", nullptr).key, b.Key) << param;
  }
}

const char* const kProtocols[] = {"origin", "auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                  "auth_chain_b"};

// Feeds `wire` to `codec` in pieces of growing sizes; the plaintext that comes out.
Bytes DecodeTorn(protocol::Codec& codec, const Bytes& wire) {
  Bytes out, in;
  // The steps run 1, 6, 31, 156, 781, 905 and stay within 3001, so cuts fall inside length fields,
  // checks and data alike. `off` moves by the old step before the new one is set.
  for (size_t off = 0, step = 1; off < wire.size(); off += step, step = step * 5 % 3001 + 1) {
    const size_t n = std::min(step, wire.size() - off);
    in.insert(in.end(), wire.begin() + off, wire.begin() + off + n);
    EXPECT_FALSE(codec.Decode(out, in));
  }
  // Bytes left over would mean that the wire ended in the middle of a block.
  EXPECT_TRUE(in.empty());
  return out;
}

TEST(SsrProtocol, EveryProtocolClientToServerOverMemory) {
  for (const char* name : kProtocols) {
    for (std::string param : {"", "4660:user key"}) {
      SCOPED_TRACE(std::string(name) + " " + param);
      Bytes key(16);
      common::frame::RandomBytes(key);
      // Built anew each time, as PickProtocol adds to its overhead.
      protocol::Base base{key, 5, param};
      auto proto = *protocol::PickProtocol(name, base);
      Bytes iv(16);
      common::frame::RandomBytes(iv);
      // Both ends get the same IV, as they would once the server had read the client's.
      auto client = proto->NewStream(iv, false);
      auto server = proto->NewStream(iv, true);
      // A null codec means that the plugin changes nothing on the stream; origin alone may answer
      // so.
      if (!client) {
        EXPECT_STREQ(name, "origin");
        continue;
      }
      const Bytes target = HexBytes("01c000020100 50");
      const Bytes payload = RandomPayload(100000, 3);
      Bytes wire;
      // The first write holds the target and 500 bytes of data, so the server must give back the
      // block of the address and the data behind it without a seam.
      Bytes first = target;
      first.insert(first.end(), payload.begin(), payload.begin() + 500);
      ASSERT_FALSE(client->Encode(wire, first));
      // Write sizes go 1, 4, 13, 40, 121 and on up to at most 40001, for tiny blocks as well as
      // writes that must be split. Encode appends, so `wire` gathers them all.
      for (size_t off = 500, step = 1; off < payload.size(); off += step, step = step * 3 % 40001 + 1) {
        ASSERT_FALSE(client->Encode(wire, std::span(payload).subspan(off, std::min(step, payload.size() - off))));
      }
      Bytes expected = target;
      expected.insert(expected.end(), payload.begin(), payload.end());
      EXPECT_TRUE(DecodeTorn(*server, wire) == expected);
      // And back.
      Bytes back;
      // This direction comes second on purpose: the client can decode only after it has encoded
      // its own header, which happened above. One long write and one short one land in the same
      // buffer.
      ASSERT_FALSE(server->Encode(back, payload));
      ASSERT_FALSE(server->Encode(back, Of("tail")));
      Bytes want = payload;
      want.insert(want.end(), {std::byte{'t'}, std::byte{'a'}, std::byte{'i'}, std::byte{'l'}});
      EXPECT_TRUE(DecodeTorn(*client, back) == want);

      // Datagrams where the plugin has a form for them.
      auto pc = proto->NewPacket(false), ps = proto->NewPacket(true);
      // No datagram form: on to the next parameter.
      if (!pc) continue;
      // Nothing, a single byte, and about a full network packet.
      for (size_t n : {0, 1, 1400}) {
        const Bytes d = RandomPayload(n, 4);
        Bytes up;
        ASSERT_FALSE(pc->EncodePacket(up, d));
        auto got = ps->DecodePacket(up);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_TRUE(Bytes(got->begin(), got->end()) == d);
        Bytes down;
        // The reply goes through the same two codecs, so each has both encoded and decoded by the
        // end of a round.
        ASSERT_FALSE(ps->EncodePacket(down, d));
        auto got2 = pc->DecodePacket(down);
        ASSERT_TRUE(got2) << got2.error().Message();
        EXPECT_TRUE(Bytes(got2->begin(), got2->end()) == d);
      }
      // Empty datagrams come through however the padding falls.
      for (int i = 0; i < 300; ++i) {
        Bytes up, down;
        ASSERT_FALSE(pc->EncodePacket(up, {}));
        ASSERT_FALSE(ps->EncodePacket(down, {}));
        ASSERT_TRUE(ps->DecodePacket(up));
        ASSERT_TRUE(pc->DecodePacket(down));
      }
    }
  }
}

// The adapter's layering over a socket: stream cipher, then the plugin with the cipher's IV; the
// server reads the client's IV first. Target and data one way, an echo the other.
TEST(SsrProtocol, EveryProtocolThroughTheStreamCipherOverLoopback) {
  namespace stream = shadowsocks::shadowstream;
  for (const char* name : kProtocols) {
    SCOPED_TRACE(name);
    const Bytes key = shadowsocks::core::Kdf("ssr password", 16);
    protocol::Base base{key, 0, ""};
    auto proto = *protocol::PickProtocol(name, base);
    auto cipher = *stream::AESCFB(key);
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto [a, b] = co_await test::LoopbackConnPair();
      auto ca = std::make_shared<stream::Conn>(a, cipher);
      // The IV is taken from the cipher layer before anything is written, and the plugin is keyed
      // with it.
      auto client = proto->StreamConn(ca, *ca->ObtainWriteIV());
      // Type 3, a name of 0b = 11 bytes and port 01bb = 443: 15 bytes.
      const Bytes target = HexBytes("030b 6578616d706c652e636f6d 01bb");
      const Bytes payload = RandomPayload(300000, 8);
      auto send = [&]() -> Task<void> {
        Bytes first = target;
        // Ten bytes of data ride along with the target; the other 299990 follow in a second write.
        first.insert(first.end(), payload.begin(), payload.begin() + 10);
        EXPECT_FALSE((co_await client->Write(first)).err);
        EXPECT_FALSE((co_await client->Write(std::span(payload).subspan(10))).err);
      };
      auto receive = [&]() -> Task<void> {
        auto sb = std::make_shared<stream::Conn>(b, cipher);
        auto iv = co_await sb->ObtainReadIV();
        EXPECT_TRUE(iv);
        Bytes want = target;
        want.insert(want.end(), payload.begin(), payload.end());
        // Built only now, because the plugin needs the IV that the client has just sent.
        auto server = proto->StreamConn(sb, *iv, true);
        Bytes got(want.size());
        EXPECT_FALSE((co_await ReadFull(*server, got)).err);
        EXPECT_TRUE(got == want);
        EXPECT_FALSE((co_await server->Write(payload)).err);
      };
      // Neither end can finish alone: the server waits for the IV and the client's data, so both
      // run at once.
      co_await (send() && receive());
      Bytes echo(payload.size());
      EXPECT_FALSE((co_await ReadFull(*client, echo)).err);
      EXPECT_TRUE(echo == payload);
      a->Close();
      b->Close();
    }());
  }
}

TEST(SsrProtocol, DecodersRefuseBadInput) {
  protocol::Base base{Bytes(16, std::byte{9}), 0, ""};
  struct Case {
    const char* protocol;
    Bytes wire;
    const char* error;
  };
  // Length fields with a matching check: sha1_v4 takes the CRC of the length, so 00 06 with its
  // CRC-16 is a block of length 6.
  Bytes short_sha1 = HexBytes("0006");
  // The CRC is worked out over the two length bytes before the call appends its low 16 bits to
  // them.
  tools::PutLE16(short_sha1, static_cast<uint16_t>(tools::Crc32(short_sha1)));
  short_sha1.push_back(std::byte{0});
  const std::vector<Case> cases = {
      {"auth_sha1_v4", short_sha1, "auth_sha1_v4 decode data wrong length"},
      {"auth_sha1_v4", HexBytes("0010 0000 00"), "auth_sha1_v4 decode data wrong crc32"},
      {"auth_aes128_md5", HexBytes("0010 0000 00"), "auth_aes128 decode data wrong mac"},
      {"auth_chain_a", HexBytes("ffff 0000 00"), "auth_chain decode data wrong length"},
  };
  // Each wire goes to a client codec, as if a server had sent it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    // auth_chain masks the length with a hash of the client's random header: about one header in
    // sixteen unmasks ffff to a plausible length, and the decoder rightly waits for more. Another
    // header is tried then.
    Error err;
    Bytes in;
    // Stops at the first error, so the other protocols need one turn. At one chance in sixteen,
    // eight headers in a row all miss about once in four billion runs.
    for (int header = 0; header < 8 && !err; ++header) {
      // A copy, since PickProtocol would add to the overhead of the shared base on every turn.
      protocol::Base b = base;
      auto proto = *protocol::PickProtocol(c.protocol, b);
      // A new codec each turn, because the random header belongs to the codec's state.
      auto codec = proto->NewStream(Bytes(16), false);
      Bytes head;
      codec->Encode(head, HexBytes("01c000020100 50"));  // a client reads only after its header
      Bytes out;
      in = c.wire;
      err = codec->Decode(out, in);
    }
    EXPECT_EQ(err.Message(), c.error);
    // On a refusal the decoder also drops the input, so the same bytes aren't looked at again.
    EXPECT_TRUE(in.empty());
  }
  // A wrong length switches to passing bytes through; a wrong length check does not.
  protocol::Base b = base;
  auto sha1 = (*protocol::PickProtocol("auth_sha1_v4", b))->NewStream(Bytes(16), false);
  Bytes out, in = short_sha1;
  // The error was checked above; this call is here for the change of state it causes.
  sha1->Decode(out, in);
  in = Of("plain bytes");
  EXPECT_FALSE(sha1->Decode(out, in));
  // `out` was not cleared in between, so the refused block has left nothing in it.
  EXPECT_EQ(out, Of("plain bytes"));

  auto aes = (*protocol::PickProtocol("auth_aes128_md5", b))->NewPacket(false);
  Bytes three = HexBytes("010203");
  EXPECT_EQ(aes->DecodePacket(three).error().Message(), "auth_aes128 decode data wrong length");
  auto chain = (*protocol::PickProtocol("auth_chain_a", b))->NewPacket(false);
  // Eight bytes are still too short; nine pass the length check and fail at the checksum, which
  // pins the shortest length from both sides.
  Bytes eight(8);
  EXPECT_EQ(chain->DecodePacket(eight).error().Message(), "auth_chain decode data wrong length");
  Bytes nine(9);
  EXPECT_EQ(chain->DecodePacket(nine).error().Message(), "auth_chain decode data wrong checksum");
}

}  // namespace ferrox::transport::ssr_test
