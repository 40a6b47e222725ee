// The 2022 Shadowsocks methods: the published wire vectors byte for byte in both directions, our
// client against our server for every method (streams and datagrams, one key and identity-header
// users), and the refusals: stale time, replayed salts and datagrams, short and forged requests.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.hpp"
#include "common/convert/base64.hpp"
#include "common/net/capability.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/shadowsocks/shadowaead2022/packet.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/shadowsocks_support.hpp"
#include "support/bytes_conn.hpp"
#include "support/hex_bytes.hpp"
#include "support/loopback_pair.hpp"

namespace ferrox::transport::ss2022_test {

using namespace testing_ss;
using namespace shadowsocks::shadowaead2022;
using namespace asio::experimental::awaitable_operators;
using ferrox::testing::BytesConn;
using ferrox::testing::Bytes;
using ferrox::testing::CoRunner;
using test::HexBytes;
using test::HexText;

// Dereferences the lookup without a check, so a name must be a registered method; names that may
// be unknown go through PickCipher in the registry test instead.
const Method& M(std::string_view name) { return *FindMethod(name); }

// Counts up from `from`, one byte per step: Seq(0x10, 16) gives 10..1f, which is why the salts are
// easy to spot at the start of the wire vectors. Values past ff wrap to 00.
std::vector<std::byte> Seq(uint8_t from, size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(from + i);
  return v;
}

std::string B64(std::span<const std::byte> key) {
  return common::convert::Base64Encode({reinterpret_cast<const char*>(key.data()), key.size()},
                                       common::convert::Base64Alphabet::kStd);
}

// Only for key texts known to be good, since the parse result is dereferenced unchecked. The text
// is one base64 key, or several joined by colons with the user key last.
std::shared_ptr<const Keys> KeysOf(const Method& m, std::string_view text) {
  return std::make_shared<const Keys>(*ParseKeys(m, text));
}

std::vector<std::byte> Cat(std::span<const std::byte> a, std::span<const std::byte> b) {
  std::vector<std::byte> v(a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

// Yields the address in SOCKS5 form, the prefix that streams and datagrams here carry before their
// payload. An IPv4 target takes 7 bytes (type, 4 address bytes, 2 port bytes); example.invalid:443
// takes 19 (type, length, 15 name bytes, port).
std::vector<std::byte> Socks(std::string_view hostport) {
  auto a = socks5::ParseAddr(hostport);
  return {a.AsBytes().begin(), a.AsBytes().end()};
}

// Builds by pointer and length, so zero bytes inside ciphertext survive the trip through
// std::string.
std::string Str(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The number in each name is the key length in bytes, which has to match the method's key size.
// kIpsk16 serves as identity key: first in a client's key text, and the identity argument of
// MultiServer.
const std::string kPsk16 = "AAECAwQFBgcICQoLDA0ODw==";
const std::string kPsk32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kIpsk16 = "oKGio6SlpqeoqaqrrK2urw==";
const std::string kHttpGet = "GET / HTTP/1.1\r\n\r\n";

// Each call makes a new state with no salts seen yet. A test that expects a replay to be refused
// must pass the same state twice; one that reuses a wire for another purpose needs a new state.
std::shared_ptr<ServerState> ServerFor(const Method& m, std::string_view key) {
  auto s = std::make_shared<ServerState>();
  s->keys = *ServerKeys::Single(m, key);
  return s;
}

// `users` pairs a name with that user's base64 key; the name is what Conn::User() later reports
// for a matching stream.
std::shared_ptr<ServerState> MultiServer(const Method& m, std::string_view identity,
                                         std::vector<std::pair<std::string, std::string>> users) {
  auto s = std::make_shared<ServerState>();
  s->keys = *ServerKeys::Multi(m, identity, users);
  return s;
}

// What a server connection makes of `wire`: the plaintext it reads, and how reading ended.
std::pair<std::vector<std::byte>, Error> ServerReads(std::span<const std::byte> wire,
                                                    std::shared_ptr<ServerState> state) {
  // The coroutine lambda is called on the spot and Run returns only with its result, so the
  // captured references and the temporary lambda itself outlive the coroutine.
  CoRunner run;
  return run.Run([&]() -> Task<std::pair<std::vector<std::byte>, Error>> {
    auto raw = std::make_shared<BytesConn>(run.executor(), Str(wire), wire.size());
    auto c = Conn::Server(raw, state);
    // ReadToEnd reports through `end` why reading stopped: EOF when the whole wire opened
    // properly, ErrBadHeader when the request was refused. Callers judge acceptance by this, not
    // only by the plaintext.
    Error end;
    auto got = co_await test::ReadToEnd(*c, &end);
    co_return std::pair{got, end};
  }());
}

// ---- vectors

struct TcpVector {
  // Label for SCOPED_TRACE, so a failure names its vector.
  const char* what;
  const char* method;
  std::string keys;  // client key text
  // Takes the place of the random salt, so that the client's output can be compared byte for byte.
  // Its length equals the method's key size, 16 or 32.
  std::vector<std::byte> salt;
  // Padding bytes in the request header. The vector without a payload sets 7, because a request
  // with neither payload nor padding is refused.
  size_t padding;
  std::string target;
  std::string payload;
  // Whole request in hex, starting with the salt in clear.
  std::string wire;
};

TEST(Shadowsocks2022Vectors, TcpRequests) {
  // Requests carry a timestamp, so the clock has to stand still at the vectors' time. The window
  // checked below, 1699999970 to 1700000030, is centred on that time, 1700000000.
  ScopedManualClock clock;
  const std::vector<TcpVector> cases = {
      {"aes-128-gcm", "2022-blake3-aes-128-gcm", kPsk16, Seq(0x10, 16), 0, "example.invalid:443", kHttpGet,
       "101112131415161718191a1b1c1d1e1ff62b42ac395d4aead07a5444c097943f"
       "0c516e309a4e19211118eae19a0c3dc0253175322483f1544284140b3d3bd51b"
       "baffff265cd4be1e1f909e96b0e1208a51bcf2438852e4befa49ad49a7aff996"
       "8529"},
      {"padding only", "2022-blake3-aes-128-gcm", kPsk16, Seq(0x10, 16), 7, "192.0.2.1:80", "",
       "101112131415161718191a1b1c1d1e1ff62b42ac395d4aead07a63fbcd98c810"
       "ad9de1db838941884c252fe3556947a0481119500aea9f2223e87d192b2f0cc2"
       "858abd744db72d566a2dfc"},
      {"chacha20", "2022-blake3-chacha20-poly1305", kPsk32, Seq(0x20, 32), 0, "example.invalid:443", kHttpGet,
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
       "aaf3381628f811755309c86adb2d443be89828af38ca46c01d6795a4de95fd92"
       "6cbf54e283e5aa41687b20a9e141a68e10f0b82998bda6afea1be3d39796d52b"
       "0fcf7cbb2ba76e21f6a74e3e62750f77f82b"},
      {"chacha8", "2022-blake3-chacha8-poly1305", kPsk32, Seq(0x20, 32), 0, "example.invalid:443", kHttpGet,
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
       "31759bb0b5471f53560f3070da3b45b0c6c97ca52e59e2525e87708d3fa59399"
       "c7099f1f96b6e1cf6dedcf576aa3b2663afef8a40fb5145b9be9979663137789"
       "db93d6e71a703879fe9a0a1bcabdc392d7f6"},
      {"aes-128-ccm", "2022-blake3-aes-128-ccm", kPsk16, Seq(0x10, 16), 0, "example.invalid:443", kHttpGet,
       "101112131415161718191a1b1c1d1e1f1dab29ce387df578a4e3d30e662a46c2"
       "31fe26fff42a75e6946d435f829c5daf5de716535a6605203be4fcc5bb484ef6"
       "17542298f69e38dd41998f1f4c07fb7231d65175609498bcf33a506a40d9d9b1"
       "e7ad"},
      {"identity header", "2022-blake3-aes-128-gcm", kIpsk16 + ":" + kPsk16, Seq(0x10, 16), 0,
       "example.invalid:443", kHttpGet,
       "101112131415161718191a1b1c1d1e1f3274c65505c5d276dd4f381a25c069e7"
       "f62b42ac395d4aead07a5444c097943f0c516e309a4e19211118eae19a0c3dc0"
       "253175322483f1544284140b3d3bd51bbaffff265cd4be1e1f909e96b0e1208a"
       "51bcf2438852e4befa49ad49a7aff9968529"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Method& m = M(c.method);
    const auto wire = HexBytes(c.wire);
    // Target and payload go in as one first write, and the server hands back the same bytes: the
    // address stays in front of the plaintext, while padding is removed.
    const auto request = Cat(Socks(c.target), Bytes(c.payload));
    {
      CoRunner run;
      auto raw = std::make_shared<BytesConn>(run.executor(), "");
      // Fixed pins the salt and padding; with the clock held as well, nothing in the output is
      // left to chance.
      auto conn = Conn::Client(raw, m, KeysOf(m, c.keys), Fixed{c.salt, c.padding});
      run.Run([&]() -> Task<void> { EXPECT_FALSE((co_await conn->Write(request)).err); }());
      EXPECT_EQ(HexText(Bytes(raw->Written())), HexText(wire));
    }
    // A colon in the client's key text means it sends an identity header, which only a server set
    // up with an identity key and users can read. The state is kept in a variable because the
    // replay check below needs the one that saw the first request.
    auto server = c.keys.find(':') == std::string::npos ? ServerFor(m, c.keys)
                                                       : MultiServer(m, kIpsk16, {{"user", kPsk16}});
    auto [got, end] = ServerReads(wire, server);
    EXPECT_EQ(HexText(got), HexText(request));
    EXPECT_TRUE(end.IsEOF()) << end.Message();
    // The same request again: its salt is known.
    EXPECT_TRUE(ServerReads(wire, server).second.Is(ErrBadHeader()));
  }
  // Thirty seconds either way is the edge of the window.
  const auto wire = HexBytes(cases[0].wire);
  // Both edges are inclusive: 1700000000 - 30 and 1700000000 + 30 still pass. Each round takes a
  // new server state, otherwise the second would fail as a replay and say nothing about time.
  for (int64_t at : {1699999970, 1700000030}) {
    ScopedManualClock c(Time::FromUnix(at));
    EXPECT_TRUE(ServerReads(wire, ServerFor(M(cases[0].method), kPsk16)).second.IsEOF()) << at;
  }
  // One second beyond either edge. The error is the same as for a replay, and no plaintext gets
  // out, not even the target.
  for (int64_t at : {1699999969, 1700000031}) {
    ScopedManualClock c(Time::FromUnix(at));
    auto [got, end] = ServerReads(wire, ServerFor(M(cases[0].method), kPsk16));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(end.Is(ErrBadHeader())) << at;
  }
}

TEST(Shadowsocks2022Vectors, LaterChunksAndIdentityChains) {
  ScopedManualClock clock;
  const Method& m = M("2022-blake3-aes-128-gcm");
  CoRunner run;
  {
    auto raw = std::make_shared<BytesConn>(run.executor(), "");
    auto conn = Conn::Client(raw, m, KeysOf(m, kPsk16), Fixed{Seq(0x10, 16), 0});
    run.Run([&]() -> Task<void> {
      co_await conn->Write(Cat(Socks("example.invalid:443"), Bytes(kHttpGet)));
      co_await conn->Write(std::string_view("hello"));
    }());
    // The first write takes 98 bytes: 16 of salt, 27 of sealed fixed header (11 + 16 tag) and 55
    // of variable header (19 address, 2 padding length, 18 payload, 16 tag). Hex doubles the
    // offset. What follows is the "hello" chunk, 39 bytes: a sealed length of 2 + 16 and a sealed
    // payload of 5 + 16.
    EXPECT_EQ(HexText(Bytes(raw->Written())).substr(2 * 98),
              "bed015886d1e3d7eb2c2e803f93a63255a12aa333e45045e469f40a5f9ad26ea46f78cfa330062");
  }
  // Two identity keys: the outer header names the second identity key, the inner one the user key.
  const std::string b0 = B64(Seq(0xa0, 16)), b1 = B64(Seq(0xb0, 16));
  auto raw = std::make_shared<BytesConn>(run.executor(), "");
  // Key order matters: outermost identity key first, user key last.
  auto conn = Conn::Client(raw, m, KeysOf(m, b0 + ":" + b1 + ":" + kPsk16), Fixed{Seq(0x10, 16), 0});
  run.Run([&]() -> Task<void> { co_await conn->Write(Cat(Socks("example.invalid:443"), Bytes(kHttpGet))); }());
  // Skips 32 hex digits, the 16-byte salt, and takes 64, which are the two 16-byte identity
  // headers.
  EXPECT_EQ(HexText(Bytes(raw->Written())).substr(32, 64),
            "e8f48ebc8648780091db9e446e2e016ae8994b6db11cac3874e5c80e7efbc93d");
  // A server holding the first identity key sees the second one's hash: not a user of its own.
  auto [got, end] = ServerReads(Bytes(raw->Written()), MultiServer(m, b0, {{"user", kPsk16}}));
  EXPECT_TRUE(end.Is(ErrBadHeader()));
}

TEST(Shadowsocks2022Vectors, TcpResponse) {
  ScopedManualClock clock;
  const Method& m = M("2022-blake3-aes-256-gcm");
  const auto wire = HexBytes(
      "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
      "6874e6d351c385cfdee5455e54edf8f6c233ea6c714db7b18bc0a4e65b484052"
      "8dd5be3b89a9e7f3a8a025410a66226a8409509162dbbc894fd1b8a66ba8ac05"
      "dcab0f7be6f4ea05624ca8b8fb52be222b4dcd0168ec9c5730af357f2cfe");
  const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  CoRunner run;
  // Server side: answer a request that came with salt 20..3f.
  std::string request;
  {
    auto raw = std::make_shared<BytesConn>(run.executor(), "");
    auto client = Conn::Client(raw, m, KeysOf(m, kPsk32), Fixed{Seq(0x20, 32), 0});
    run.Run([&]() -> Task<void> { co_await client->Write(Cat(Socks("example.invalid:443"), Bytes(kHttpGet))); }());
    request = raw->Written();
  }
  auto raw = std::make_shared<BytesConn>(run.executor(), request, request.size());
  // Pins the server's own salt to 40..5f, the first 32 bytes of the expected wire. The padding
  // stays unset; the reply has its 19 payload bytes right after the header.
  auto server = Conn::Server(raw, ServerFor(m, kPsk32), Fixed{Seq(0x40, 32), std::nullopt});
  run.Run([&]() -> Task<void> {
    std::array<std::byte, 64> buf;
    // The read has to come before the write: the response header repeats the request's salt, which
    // the server knows only after opening the request. The plaintext, 19 address and 18 payload
    // bytes, fits the 64-byte buffer.
    EXPECT_FALSE((co_await server->Read(buf)).err);
    EXPECT_FALSE((co_await server->Write(reply)).err);
  }());
  EXPECT_EQ(HexText(Bytes(raw->Written())), HexText(wire));
  // Client side: the response opens for the client that sent salt 20..3f, and for no other.
  for (uint8_t salt_from : {0x20, 0x21}) {
    // Nothing is written by this client; the salt in Fixed stands for the request it would have
    // sent. Both clients hold the right key, so what differs for 21..40 is only the match with the
    // request salt inside the response header.
    auto in = std::make_shared<BytesConn>(run.executor(), Str(wire));
    auto client = Conn::Client(in, m, KeysOf(m, kPsk32), Fixed{Seq(salt_from, 32), 0});
    Error end;
    auto got = run.Run(test::ReadToEnd(*client, &end));
    if (salt_from == 0x20) {
      EXPECT_EQ(Str(got), reply);
      EXPECT_TRUE(end.IsEOF());
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(end.Is(ErrBadHeader()));
    }
  }
}

TEST(Shadowsocks2022Vectors, Datagrams) {
  ScopedManualClock clock;
  const auto dns = HexBytes("123401000001000000000000076578616d706c6507696e76616c69640000010001");
  const auto query = Cat(Socks("192.0.2.53:53"), dns);
  struct Case {
    const char* what;
    const char* method;
    std::string keys;
    // Pinned counter value. The identity case uses 5, so a session's first accepted packet need
    // not be number 0.
    uint64_t packet_id;
    // 24 bytes for the chacha methods, which send the nonce in clear in front of the packet; empty
    // for the AES methods, whose packets start with an encrypted block holding session and packet
    // ID.
    std::vector<std::byte> nonce;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"aes-128-gcm", "2022-blake3-aes-128-gcm", kPsk16, 0, {},
       "18ba69bb4661fee5a7cc9ec1a731e2780f887748f59fbaddc74035aa30f89275"
       "1910e92b8b1f4a409107e792d45d5ce8dbdaa84d7ca815dafb5ffbfbd974171c"
       "5d5d857de6bb98ce068e0280f9c4833b25ec15"},
      {"chacha20", "2022-blake3-chacha20-poly1305", kPsk32, 0, Seq(0x80, 24),
       "808182838485868788898a8b8c8d8e8f909192939495969743ec5a5de2924462"
       "1c1823fb4fbd18d179915cd1839ee908e06a6adb77d21e446d79712579ba80ab"
       "b385fbba09e9315753e7dd6d7d0625d988a73a0d5316890a0c50dc14de9fa538"
       "c1eafe044beceb6f904cd0"},
      {"chacha8", "2022-blake3-chacha8-poly1305", kPsk32, 0, Seq(0x80, 24),
       "808182838485868788898a8b8c8d8e8f90919293949596971cd5e3c3a740cb86"
       "8d0f5a3e3d79ebf4c08aaea9138ed4d53e410a75ba355753cfdb11868c9399f6"
       "83685c090538ee206de72f9411b6926ef5c02916dda180138a15e49fe135fa56"
       "3a36300e26934e53fd1a55"},
      {"aes-128-ccm", "2022-blake3-aes-128-ccm", kPsk16, 0, {},
       "18ba69bb4661fee5a7cc9ec1a731e278b0c23f6e65c3c62d7b5f80afbeb38338"
       "872d4f5581bd48ca5152885219ddff8add11502fbe4054d2b9eba45061c1b7cf"
       "5ae248063c3c9444e123834318c4182294b9e4"},
      {"identity header", "2022-blake3-aes-128-gcm", kIpsk16 + ":" + kPsk16, 5, {},
       "df88b7a7cdc1b1d50d0739d2cfd1b3d783a4ce59d85674fd828d2559b71f4549"
       "e003c6a317c9e48ea60e051210ca1c017098f355e02eb1e09cea2d18a395fb15"
       "9d2eafc5fa14607244bc304da10cd095f734809779ae89a36cfad3d63f2dd342"
       "af97fa"},
  };
  const auto from = common::net::Addr::Udp(*common::net::AddrPort::Parse("127.0.0.1:40000"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Method& m = M(c.method);
    // Pack and Unpack work on buffers alone, so no socket is needed and nullptr will do. The
    // session ID is pinned because the server's reply must name it.
    ClientPacketConn client(nullptr, m, KeysOf(m, c.keys), FixedPacket{0x0102030405060708, c.packet_id, c.nonce, 0});
    auto wire = HexBytes(c.wire);
    EXPECT_EQ(HexText(client.Pack(query)), HexText(wire));
    auto state = c.keys.find(':') == std::string::npos ? ServerFor(m, c.keys)
                                                      : MultiServer(m, kIpsk16, {{"user", kPsk16}});
    ServerPacketConn server(nullptr, state->keys, std::chrono::seconds(300));
    // Each Unpack gets its own copy, so the replay below starts from the same bytes whatever was
    // done to the first buffer.
    auto copy = wire;
    auto got = server.Unpack(copy, from);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(HexText(*got), HexText(query));
    // The same packet ID again is a replay.
    copy = wire;
    EXPECT_FALSE(server.Unpack(copy, from));
    // The reply opens for this client only.
    auto reply = server.Pack(Cat(Socks("192.0.2.53:53"), Bytes("abcd")), from);
    ASSERT_TRUE(reply);
    // Saved before the client opens the reply, so that the second client is tested on the
    // untouched packet.
    auto reply_copy = *reply;
    auto opened = client.Unpack(*reply);
    ASSERT_TRUE(opened) << opened.error().Message();
    // Drops the 7 bytes of the IPv4 source address that precede the data.
    EXPECT_EQ(Str(*opened).substr(7), "abcd");
    // Same keys, but the session ID ends in 09 instead of 08: the refusal comes from the client
    // session named in the reply, not from a wrong key.
    ClientPacketConn other(nullptr, m, KeysOf(m, c.keys), FixedPacket{0x0102030405060709, 0, {}, 0});
    EXPECT_FALSE(other.Unpack(reply_copy));
  }
  // A server packet as published: server session 1112131415161718, packet 0, for client session
  // 0102030405060708, from 192.0.2.53:53.
  const Method& m = M("2022-blake3-aes-128-gcm");
  ClientPacketConn client(nullptr, m, KeysOf(m, kPsk16), FixedPacket{0x0102030405060708, 0, {}, 0});
  auto server_packet = HexBytes(
      "f5b62a6fb8eef776abf657056c2aa5a95aba22e25f5ebfbc60c0d767f7702020"
      "126d3734dbd7f5ff4e2f7665b2dfeb3dd008c6dda4218c647e370c6a");
  auto copy = server_packet;
  auto got = client.Unpack(copy);
  ASSERT_TRUE(got) << got.error().Message();
  // HexBytes("abcd") is the two bytes ab cd, unlike the four letters sent as Bytes("abcd") in the
  // loop above.
  EXPECT_EQ(HexText(*got), HexText(Cat(Socks("192.0.2.53:53"), HexBytes("abcd"))));
  copy = server_packet;
  EXPECT_FALSE(client.Unpack(copy)) << "a replayed server packet";
  // Stale datagrams are dropped both ways.
  ScopedManualClock later(Time::FromUnix(1700000031));
  // Server and client are both new here. The earlier ones have seen these packets and would refuse
  // them as replays, which would hide whether the time check works.
  ServerPacketConn server(nullptr, ServerFor(m, kPsk16)->keys, std::chrono::seconds(300));
  copy = HexBytes(cases[0].wire);
  EXPECT_FALSE(server.Unpack(copy, from));
  ClientPacketConn fresh(nullptr, m, KeysOf(m, kPsk16), FixedPacket{0x0102030405060708, 0, {}, 0});
  copy = server_packet;
  EXPECT_FALSE(fresh.Unpack(copy));
}

TEST(Shadowsocks2022Keys, KeyTextsAndRegistry) {
  const Method& m16 = M("2022-blake3-aes-128-gcm");
  EXPECT_TRUE(DecodeKey(m16, kPsk16));
  EXPECT_TRUE(DecodeKey(m16, "AAECAwQFBgcICQoLDA0ODw"));  // padding left off
  // In order: nothing at all, 15 bytes, 32 bytes, a character outside the alphabet, and a list
  // whose last entry is missing. All must give the same message, whose 16 is the method's key
  // size.
  for (std::string_view bad : {"", "AAECAwQFBgcICQoLDA0O", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                               "AAECAwQFBgcICQoLDA0OD*==", "AAECAwQFBgcICQoLDA0ODw==:"}) {
    auto k = ParseKeys(m16, bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().Message(), "bad key: need 16 bytes in base64");
  }
  // Key lists only where identity headers exist.
  EXPECT_EQ(ParseKeys(m16, kIpsk16 + ":" + kPsk16)->identity.size(), 1u);
  // Both keys are valid by themselves; it is the list that this method refuses.
  EXPECT_FALSE(ParseKeys(M("2022-blake3-chacha20-poly1305"), kPsk32 + ":" + kPsk32));
  // The identity key has the right length for this method, so the refusal is about the method
  // having no identity headers.
  EXPECT_FALSE(ServerKeys::Multi(M("2022-blake3-aes-128-ccm"), kPsk16, {}));
  // The registry takes the exact names only.
  EXPECT_TRUE(shadowsocks::core::PickCipher("2022-blake3-aes-256-gcm", {}, kPsk32));
  EXPECT_FALSE(shadowsocks::core::PickCipher("2022-BLAKE3-AES-256-GCM", {}, kPsk32));
}

// ---- our client against our server

// One stream of `size` bytes each way; the server must see the target first. Returns the user
// name the server matched.
Task<std::string> StreamRoundTrip(const Method& m, std::shared_ptr<const Keys> keys,
                                  std::shared_ptr<ServerState> state, size_t size) {
  auto [a, b] = co_await test::LoopbackConnPair();
  // Salts are not pinned here. Callers run this repeatedly against one server state, and a fixed
  // salt would be refused from the second run on.
  auto client = Conn::Client(a, m, keys);
  auto server = Conn::Server(b, state);
  const auto target = Socks("example.invalid:443");
  // Seeded with the size, so a failing run can be repeated with the same bytes.
  const auto payload = RandomPayload(size, static_cast<uint32_t>(size));
  auto write = [&]() -> Task<void> {
    // The first write carries the target and up to 1000 bytes, or all of a 64 KiB payload (more than
    // the request's variable header holds: the rest follows in pairs within that write); the rest
    // goes in uneven pieces.
    const size_t first = size == 65536 ? size : std::min<size_t>(size, 1000);
    EXPECT_FALSE((co_await client->Write(Cat(target, std::span(payload).first(first)))).err);
    // Steps run 1, 8, 57, 400, 2801, 19608, 47256 and so on; the +1 keeps them from ever being 0,
    // which would loop forever. For 65535 bytes, 1000 go first, six steps cover 22875, and min
    // cuts the seventh to the 41660 left.
    for (size_t off = first, step = 1; off < size; off += step, step = step * 7 % 90001 + 1) {
      EXPECT_FALSE((co_await client->Write(std::span(payload).subspan(off, std::min(step, size - off)))).err);
    }
    // Ends the client's direction only. The server's ReadToEnd needs this to finish, and the other
    // direction must stay open for the response.
    net::HalfClose(*client);
  };
  Error end;
  // Writer and reader run side by side. One after the other, a large payload could fill the socket
  // buffers and leave the writer waiting for a reader that never starts.
  auto got = co_await (write() && test::ReadToEnd(*server, &end));
  EXPECT_TRUE(end.IsEOF()) << end.Message();
  EXPECT_TRUE(got == Cat(target, payload)) << "request of " << size;
  // And the response, as large.
  auto back = [&]() -> Task<void> {
    // With no payload the server still answers, with "ok", so the response direction is never left
    // untested. Otherwise the whole payload goes in a single write.
    auto reply = payload.empty() ? Bytes("ok") : std::span<const std::byte>(payload);
    EXPECT_FALSE((co_await server->Write(reply)).err);
    net::HalfClose(*server);
  };
  auto returned = co_await (back() && test::ReadToEnd(*client, &end));
  EXPECT_TRUE(end.IsEOF()) << end.Message();
  EXPECT_TRUE(payload.empty() ? Str(returned) == "ok" : returned == payload) << "response of " << size;
  client->Close();
  server->Close();
  co_return server->User();
}

// Datagrams to two destinations in one session, and the replies.
Task<void> DatagramRoundTrip(const Method& m, std::shared_ptr<const Keys> keys, std::shared_ptr<ServerState> state) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, so the client has to ask `ub` for its address when
  // sending.
  auto ua = *net::UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto ub = *net::UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto client = std::make_shared<ClientPacketConn>(net::packet::NewEnhancePacketConn(ua), m, keys);
  auto server = std::make_shared<ServerPacketConn>(net::packet::NewEnhancePacketConn(ub), state->keys,
                                                   std::chrono::seconds(300));
  // Both rounds use the same two connections. The second packet must therefore pass the server's
  // replay check as a new one, and its IPv6 address has another length than the first.
  for (std::string_view dest : {"192.0.2.1:53", "[2001:db8::1]:443"}) {
    const auto data = Cat(Socks(dest), RandomPayload(1200, 5));
    EXPECT_FALSE((co_await client->WriteTo(data, ub->LocalAddr())).err);
    auto got = co_await server->WaitReadFrom();
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(HexText(got.data), HexText(data));
    // Goes to the socket address the request came from; the address at the front of `data` tells
    // the client which remote host the reply is from.
    EXPECT_FALSE((co_await server->WriteTo(data, got.addr)).err);
    // Room for the largest datagram here: 1200 payload bytes plus 19 for an IPv6 address.
    std::array<std::byte, 2000> buf;
    auto r = co_await client->ReadFrom(buf);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(HexText(std::span(buf).first(r.n)), HexText(data));
  }
  client->Close();
  server->Close();
}

class Every2022 : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Methods, Every2022,
                         ::testing::Values("2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                                           "2022-blake3-chacha20-poly1305", "2022-blake3-chacha8-poly1305",
                                           "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "2022-blake3-aes-128-gcm" becomes
                           // "2022_blake3_aes_128_gcm".
                           std::string s = info.param;
                           // The cast matters: isalnum is undefined for negative values, which a
                           // plain char may hold.
                           for (char& c : s) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return s;
                         });

TEST_P(Every2022, StreamsAndDatagramsRoundTrip) {
  const Method& m = M(GetParam());
  std::vector<std::byte> key(m.key_size);
  common::frame::RandomBytes(key);
  auto keys = KeysOf(m, B64(key));
  auto state = ServerFor(m, B64(key));
  CoRunner run;
  // 0 sends the target alone; 65535 is the most a two-byte chunk length can state and 65536 one
  // more, so a single write must be split; 1 MiB takes many chunks.
  for (size_t size : {0, 1, 65535, 65536, 1 << 20}) run.Run(StreamRoundTrip(m, keys, state, size));
  run.Run(DatagramRoundTrip(m, keys, state));
}

TEST(Shadowsocks2022Users, ThreeUsersBehindOneIdentityKey) {
  for (const char* name : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm"}) {
    SCOPED_TRACE(name);
    const Method& m = M(name);
    auto random_key = [&] {
      std::vector<std::byte> k(m.key_size);
      common::frame::RandomBytes(k);
      return B64(k);
    };
    const std::string identity = random_key();
    std::vector<std::pair<std::string, std::string>> users = {
        {"alice", random_key()}, {"bob", random_key()}, {"carol", random_key()}};
    auto state = MultiServer(m, identity, users);
    CoRunner run;
    for (const auto& [user, key] : users) {
      auto keys = KeysOf(m, identity + ":" + key);
      // Each user's stream must be matched to that user by name, with all three registered in one
      // state. 70000 bytes are more than one chunk can carry.
      EXPECT_EQ(run.Run(StreamRoundTrip(m, keys, state, 70000)), user);
      run.Run(DatagramRoundTrip(m, keys, state));
    }
    // A user key the server does not know: the stream is refused, the datagram dropped.
    auto stranger = KeysOf(m, identity + ":" + random_key());
    // The identity key is right and only the user key is unknown, so the server can open the
    // identity header but finds nobody for it.
    ClientPacketConn client(nullptr, m, stranger);
    auto packet = client.Pack(Cat(Socks("192.0.2.1:53"), Bytes("x")));
    ServerPacketConn server(nullptr, state->keys, std::chrono::seconds(300));
    EXPECT_FALSE(server.Unpack(packet, common::net::Addr::Udp(*common::net::AddrPort::Parse("127.0.0.1:1"))));
    auto raw = std::make_shared<BytesConn>(run.executor(), "");
    auto c = Conn::Client(raw, m, stranger);
    run.Run([&]() -> Task<void> { co_await c->Write(Cat(Socks("192.0.2.1:80"), Bytes("x"))); }());
    EXPECT_TRUE(ServerReads(Bytes(raw->Written()), state).second.Is(ErrBadHeader()));
  }
}

// However a request is bad, the server says nothing and the client sees the same end: our FIN,
// never a reset, and only once it stops sending.
TEST(Shadowsocks2022Stream, EveryBadRequestEndsTheSameWay) {
  const Method& m = M("2022-blake3-aes-128-gcm");
  // One state for all cases: the replayed request is refused only because this state has accepted
  // it before.
  auto state = ServerFor(m, kPsk16);
  CoRunner run;
  std::string valid;
  {
    auto raw = std::make_shared<BytesConn>(run.executor(), "");
    auto c = Conn::Client(raw, m, KeysOf(m, kPsk16));
    run.Run([&]() -> Task<void> { co_await c->Write(Cat(Socks("192.0.2.1:80"), Bytes("hi"))); }());
    valid = raw->Written();
  }
  std::string flipped = valid;
  // Byte 20 lies behind the 16-byte salt, inside the sealed fixed header (bytes 16 to 42), so its
  // tag no longer matches.
  flipped[20] ^= 1;
  std::string zero_padding_no_payload;
  {
    auto raw = std::make_shared<BytesConn>(run.executor(), "");
    auto c = Conn::Client(raw, m, KeysOf(m, kPsk16), Fixed{{}, 0});
    // Writes the target with no payload, and Fixed forces the padding to 0: the one combination a
    // server must refuse although it is sealed correctly.
    run.Run([&]() -> Task<void> { co_await c->Write(Socks("192.0.2.1:80")); }());
    zero_padding_no_payload = raw->Written();
  }
  EXPECT_TRUE(ServerReads(Bytes(valid), state).second.IsEOF());  // accepted once
  struct Case {
    const char* what;
    std::string bytes;
    // 30 bytes are fewer than the 43 of salt and fixed header, so without a half-close the server
    // would go on waiting and the test would hang.
    bool then_end;  // the client half-closes after its bytes (the server waits for a request cut short)
  };
  const Case cases[] = {
      {"cut short, then ended", valid.substr(0, 30), true},
      {"flipped bit", flipped, false},
      {"replayed", valid, false},
      {"no payload and no padding", zero_padding_no_payload, false},
      {"noise", std::string(200, 'x'), false},
  };
  for (const auto& [what, bytes, then_end] : cases) {
    SCOPED_TRACE(what);
    // The structured bindings are copied into the lambda under their own names rather than caught
    // by the default reference capture.
    run.Run([&, bytes = bytes, then_end = then_end]() -> Task<void> {
      auto [a, b] = co_await test::LoopbackConnPair();
      auto server = Conn::Server(b, state);
      auto probe = [&]() -> Task<void> {
        EXPECT_FALSE((co_await a->Write(Bytes(bytes))).err);
        if (then_end) a->CloseWrite();
        Error end;
        // Waits for the server's end before closing its own side. server->Close() runs only after
        // both tasks are done, so the EOF seen here must come from the refusing read itself; a
        // reset would show up as another error.
        auto got = co_await test::ReadToEnd(*a, &end);
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(end.IsEOF()) << end.Message();
        a->Close();
      };
      Error end;
      auto got = co_await (probe() && test::ReadToEnd(*server, &end));
      EXPECT_TRUE(got.empty());
      // The server's caller gets the same error for all five cases, so the reason for a refusal
      // shows on neither side.
      EXPECT_TRUE(end.Is(ErrBadHeader())) << end.Message();
      server->Close();
    }());
  }
}

}  // namespace ferrox::transport::ss2022_test
