// The VLESS encryption layer: the settings grammar, the record header and records, the header
// masking of "random" mode, and the handshakes of our client against our server in every mode,
// with tickets, replays, refused tickets and wrong keys.
#include <gtest/gtest.h>

#include "common/net/read_full.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "support/loopback_pair.hpp"
#include "support/stream_echo.hpp"
#include "support/tap_conn.hpp"
#include "transport/vless/encryption.hpp"

namespace ferrox::transport::vless::encryption {
namespace {

using common::net::ConnPtr;

struct Keys {
  KeyPair x = GenerateX25519();
  KeyPair m = GenerateMlkem768();
  KeyPair x2 = GenerateX25519();
};
const Keys& TestKeys() {
  static const Keys k;
  return k;
}

std::string Client(std::string_view mode, std::string_view rtt, const std::vector<const KeyPair*>& keys,
                   std::string_view padding = "") {
  std::string s = fmt::format("mlkem768x25519plus.{}.{}", mode, rtt);
  if (!padding.empty()) s += fmt::format(".{}", padding);
  for (const auto* k : keys) s += "." + EncodeKey(k->public_key);
  return s;
}
std::string Server(std::string_view mode, std::string_view life, const std::vector<const KeyPair*>& keys,
                   std::string_view padding = "") {
  std::string s = fmt::format("mlkem768x25519plus.{}.{}", mode, life);
  if (!padding.empty()) s += fmt::format(".{}", padding);
  for (const auto* k : keys) s += "." + EncodeKey(k->private_key);
  return s;
}

TEST(VlessEncryption, SettingsGrammar) {
  const auto& k = TestKeys();
  const std::string x = EncodeKey(k.x.public_key);
  const std::string xs = EncodeKey(k.x.private_key);
  const std::string m = EncodeKey(k.m.public_key);
  const std::string long33 = EncodeKey(Bytes(33));
  struct Case {
    bool server;
    std::string value;
    std::string error;  // empty: accepted
  } cases[] = {
      {false, "mlkem768x25519plus.native.0rtt." + x, ""},
      {false, "mlkem768x25519plus.random.1rtt." + m + "." + x, ""},
      {false, "mlkem768x25519plus.native.1rtt", "invaild vless encryption value: mlkem768x25519plus.native.1rtt"},
      {false, "mlkem768x25519plus.plain.1rtt." + x, "invaild vless encryption value: mlkem768x25519plus.plain.1rtt." + x},
      {false, "mlkem768x25519plus.native.2rtt." + x, "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + x},
      {false, "mlkem768x25519plus.native.1rtt." + long33, "invaild vless encryption value: mlkem768x25519plus.native.1rtt." + long33},
      {false, "mlkem768x25519plus.native.1rtt.100-35-35", "failed to use encryption: empty nfsPKeysBytes"},
      {false, "mlkem768x25519plus.native.1rtt.100-35-35." + x, ""},
      {false, "mlkem768x25519plus.native.1rtt.99-500-500." + x, "failed to use encryption: first padding length must not be smaller than 35"},
      {false, "mlkem768x25519plus.native.1rtt.100-34-500." + x, "failed to use encryption: first padding length must not be smaller than 35"},
      {false, "mlkem768x25519plus.native.1rtt.100-35-65553." + x, ""},
      {false, "mlkem768x25519plus.native.1rtt.100-35-65553.0-0-0.1-0-1." + x, "failed to use encryption: total padding length must not be larger than 65553"},
      {false, "mlkem768x25519plus.native.1rtt.100-35." + x, "failed to use encryption: invalid padding lenth/gap parameter: 100-35"},
      {false, "mlkem768x25519plus.native.1rtt.100--35-1." + x, "failed to use encryption: invalid padding lenth/gap parameter: 100--35-1"},
      {true, "mlkem768x25519plus.native.600s." + xs, ""},
      {true, "mlkem768x25519plus.xorpub.600." + xs, ""},
      {true, "mlkem768x25519plus.random.300-600s." + xs + "." + EncodeKey(k.m.private_key), ""},
      {true, "mlkem768x25519plus.native.0s." + xs, ""},
      {true, "mlkem768x25519plus.native.abc." + xs, "invaild vless decryption value: mlkem768x25519plus.native.abc." + xs},
      {true, "mlkem768x25519plus.native.1-2-3." + xs, "invaild vless decryption value: mlkem768x25519plus.native.1-2-3." + xs},
      // A lifetime the ticket's two bytes cannot carry.
      {true, "mlkem768x25519plus.native.70000." + xs, "failed to use decryption: ticket lifetime must not be larger than 65535 seconds"},
      {true, "mlkem768x25519plus.native.600.100-35-35", "failed to use decryption: empty nfsSKeysBytes"},
      {true, "mlkem768x25519plus.native.600." + m, "invaild vless decryption value: mlkem768x25519plus.native.600." + m},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 60));
    Error err;
    bool made = false;
    if (c.server) {
      auto r = NewServer(c.value);
      if (r) made = *r != nullptr; else err = r.error();
    } else {
      auto r = NewClient(c.value);
      if (r) made = *r != nullptr; else err = r.error();
    }
    if (c.error.empty()) {
      EXPECT_TRUE(made) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
  for (std::string_view none : {"", "none"}) {
    EXPECT_EQ(*NewClient(none), nullptr);
    EXPECT_EQ(*NewServer(none), nullptr);
  }
}

TEST(VlessEncryption, PaddingDraws) {
  auto p = *ParsePadding("100-40-40.100-7-7.0-5-9");
  int zeros = 0;
  for (int i = 0; i < 50; ++i) {
    auto d = DrawPadding(p);
    ASSERT_EQ(d.lens.size(), 2u);
    EXPECT_EQ(d.lens[0], 40u);
    // P = 0 draws a length only when r is 0 too.
    if (d.lens[1] == 0) ++zeros; else EXPECT_TRUE(d.lens[1] >= 5 && d.lens[1] < 9);
    EXPECT_EQ(d.gaps, (std::vector<int64_t>{7}));
  }
  EXPECT_GT(zeros, 40);
  for (int i = 0; i < 200; ++i) {
    auto d = DrawPadding(Padding{});
    ASSERT_EQ(d.lens.size(), 2u);
    EXPECT_GE(d.lens[0], 111u);
    EXPECT_LT(d.lens[0], 1111u);
    EXPECT_LT(d.lens[1], 3333u);
    EXPECT_LT(d.gaps.at(0), 111);
  }
}

TEST(VlessEncryption, RecordHeaders) {
  struct Case {
    std::array<uint8_t, 5> h;
    size_t length;
    std::string error;
  } cases[] = {
      {{0x17, 3, 3, 0, 17}, 17, ""},
      {{0x17, 3, 3, 0x42, 0x68}, 17000, ""},
      {{0x17, 3, 3, 0, 16}, 16, "invalid header: [23 3 3 0 16]"},
      {{0x17, 3, 3, 0x42, 0x69}, 17001, "invalid header: [23 3 3 66 105]"},
      {{0x16, 3, 3, 0, 40}, 0, "invalid header: [22 3 3 0 40]"},
  };
  for (const auto& c : cases) {
    auto d = DecodeHeader(std::as_bytes(std::span(c.h)));
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.err.Message(), c.error);
    if (!c.error.empty()) EXPECT_TRUE(d.err.Is(ErrInvalidHeader()));
  }
}

// A pair of record connections keyed alike, the writer's output recorded.
TEST(VlessEncryption, RecordsSplitSealAndOpen) {
  ferrox::testing::CoRunner run;
  const Bytes united(96, std::byte{7});
  const Bytes ctx(16, std::byte{1});
  auto out = std::make_shared<ferrox::testing::BytesConn>(run.executor(), "");
  CommonConn::Setup w{.conn = out, .use_aes = false, .united_key = united};
  w.aead.emplace(ctx, united, false);
  w.peer_aead.emplace(ctx, united, false);
  CommonConn writer(std::move(w));
  const auto payload = test::RandomPayload(20000, 3);
  EXPECT_EQ(run.Run(writer.Write(payload)).n, 20000u);
  EXPECT_EQ(run.Run(writer.Write(std::span<const std::byte>{})).n, 0u);
  const std::string& wire = out->Written();
  std::vector<size_t> lens;
  for (size_t at = 0; at + 5 <= wire.size();) {
    const size_t l = static_cast<uint8_t>(wire[at + 3]) << 8 | static_cast<uint8_t>(wire[at + 4]);
    EXPECT_EQ(wire.substr(at, 3), "\x17\x03\x03");
    lens.push_back(l - 16);
    at += 5 + l;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{8192, 8192, 3616}));

  // The reader gets the bytes back; a flipped body bit fails authentication.
  for (bool flip : {false, true}) {
    std::string bytes = wire;
    if (flip) bytes[100] ^= 1;
    CommonConn::Setup r{.conn = std::make_shared<ferrox::testing::BytesConn>(run.executor(), bytes, 5000),
                        .use_aes = false, .united_key = united};
    r.aead.emplace(ctx, united, false);
    r.peer_aead.emplace(ctx, united, false);
    CommonConn reader(std::move(r));
    Bytes back(payload.size());
    auto got = run.Run(common::net::ReadFull(reader, back));
    if (flip) {
      EXPECT_TRUE(got.err);
    } else {
      EXPECT_FALSE(got.err) << got.err.Message();
      EXPECT_EQ(back, payload);
    }
  }
}

// Masking is independent of how the bytes are cut into writes and reads, a header split across
// writes included, and only headers change.
TEST(VlessEncryption, HeaderMaskingAcrossSplits) {
  const Bytes key(96, std::byte{9});
  const std::array<std::byte, 16> iv{};
  std::string plain = "HELLO";  // 5 bytes skipped first
  plain += std::string("\x17\x03\x03\x00\x14", 5) + std::string(20, 'a');
  plain += std::string("\x17\x03\x03\x00\x11", 5) + std::string(17, 'b');
  const Bytes original(reinterpret_cast<const std::byte*>(plain.data()),
                       reinterpret_cast<const std::byte*>(plain.data()) + plain.size());
  auto mask = [&](std::vector<size_t> cuts, bool incoming, Bytes data) {
    XorConn::Walker w;
    w.dir = {std::make_unique<MaskStream>(key, iv), 5};
    size_t at = 0;
    for (size_t c : cuts) {
      EXPECT_FALSE(w.Walk(std::span(data).subspan(at, c), incoming));
      at += c;
    }
    EXPECT_FALSE(w.Walk(std::span(data).subspan(at), incoming));
    return data;
  };
  const Bytes whole = mask({}, false, original);
  EXPECT_EQ(mask({7}, false, original), whole);  // a header cut after two bytes
  EXPECT_EQ(mask({1, 1, 1, 1, 1, 1, 1, 1, 20, 3}, false, original), whole);
  EXPECT_NE(Bytes(whole.begin() + 5, whole.begin() + 10), Bytes(original.begin() + 5, original.begin() + 10));
  EXPECT_EQ(Bytes(whole.begin() + 10, whole.begin() + 30), Bytes(original.begin() + 10, original.begin() + 30));
  EXPECT_EQ(mask({6, 2}, true, whole), original);
}

struct Ends {
  ConnPtr client, server;
  Error client_err, server_err;
  std::shared_ptr<ferrox::testing::TapConn> tap;  // what the client sent
  std::shared_ptr<ferrox::testing::TapConn> back;  // what the server sent
  bool server_done = false;
};

// Runs both handshakes over a pipe; the server's may finish only after the client's first write
// (0-RTT), which the caller makes.
Task<std::shared_ptr<Ends>> Connect(ClientInstancePtr c, ServerInstancePtr s, std::string replay = "") {
  auto ex = co_await asio::this_coro::executor;
  // Real sockets: a handshake writes more than the peer reads before answering.
  auto [a, b] = co_await test::LoopbackConnPair();
  auto ends = std::make_shared<Ends>();
  ends->tap = std::make_shared<ferrox::testing::TapConn>(a);
  ends->back = std::make_shared<ferrox::testing::TapConn>(b);
  ferrox::testing::Spawn(ex, [ends, s]() -> Task<void> {
    auto r = co_await s->Handshake(ends->back);
    if (r) ends->server = *r; else ends->server_err = r.error();
    ends->server_done = true;
    if (!r) ends->back->Close();
  });
  if (!replay.empty()) {
    co_await ends->tap->Write(ferrox::testing::Bytes(replay));
    co_return ends;
  }
  auto r = co_await c->Handshake(ends->tap);
  if (r) ends->client = *r; else ends->client_err = r.error();
  co_return ends;
}

// Client to server and back: `size` bytes each way through the pair.
Task<void> Exchange(std::shared_ptr<Ends> e, size_t size, uint32_t seed) {
  CO_ASSERT(e->client);
  const auto up = test::RandomPayload(size, seed);
  ferrox::testing::Spawn(co_await asio::this_coro::executor, [e, up]() -> Task<void> {
    EXPECT_FALSE((co_await e->client->Write(up)).err);
  });
  CO_ASSERT(co_await ferrox::testing::Eventually([e] { return e->server_done; }));
  CO_ASSERT(e->server);
  Bytes got(size);
  auto r = co_await common::net::ReadFull(*e->server, got);
  CO_ASSERT(!r.err);
  EXPECT_EQ(got, up);
  const auto down = test::RandomPayload(size, seed + 1);
  ferrox::testing::Spawn(co_await asio::this_coro::executor, [e, down]() -> Task<void> {
    EXPECT_FALSE((co_await e->server->Write(down)).err);
  });
  r = co_await common::net::ReadFull(*e->client, got);
  CO_ASSERT(!r.err);
  EXPECT_EQ(got, down);
}

// The relay section's length for `keys`.
size_t RelaysLength(const std::vector<const KeyPair*>& keys) {
  size_t n = 0;
  for (const auto* k : keys) n += k->public_key.size() == 32 ? 64 : 1120;
  return n - 32;
}

TEST(VlessEncryption, HandshakesInEveryMode) {
  const auto& k = TestKeys();
  struct Case {
    std::string mode;
    std::vector<const KeyPair*> keys;
    bool aes;
  } cases[] = {
      {"native", {&k.x}, true},
      {"native", {&k.m}, false},
      {"xorpub", {&k.x, &k.m, &k.x2}, true},
      {"xorpub", {&k.m, &k.x}, false},
      {"random", {&k.x}, false},
      {"random", {&k.m, &k.x2}, true},
  };
  // One fixed padding length (40) and no gaps: the first record's place on the wire is known.
  constexpr std::string_view kPadding = "100-40-40";
  for (const auto& c : cases) {
    for (std::string_view rtt : {"1rtt", "0rtt"}) {
      SCOPED_TRACE(c.mode + " " + std::string(rtt) + " keys " + std::to_string(c.keys.size()) + (c.aes ? " aes" : " chacha"));
      ferrox::testing::CoRunner run;
      auto client = *NewClient(Client(c.mode, rtt, c.keys, kPadding));
      auto server = *NewServer(Server(c.mode, "600s", c.keys, kPadding));
      client->SetUseAES(c.aes);
      // The first connection is a full handshake; with 0-RTT the second one presents the ticket.
      for (int i = 0; i < 2; ++i) {
        const bool zero_rtt = rtt == "0rtt" && i == 1;
        EXPECT_EQ(client->HasTicket(), zero_rtt);
        auto e = run.Run(Connect(client, server));
        ASSERT_FALSE(e->client_err) << e->client_err.Message();
        run.Run(Exchange(e, 50000 + i, i));
        EXPECT_FALSE(e->server_err) << e->server_err.Message();
        // Where each side's first record starts: after the hello (the 0-RTT one rides with it) and
        // after the server's reply or IV.
        const size_t up = RelaysLength(c.keys) + (zero_rtt ? 66 : 1266 + 40);
        const size_t down = zero_rtt ? 16 : 1168 + 40;
        ASSERT_GT(e->tap->sent.size(), up + 5);
        ASSERT_GT(e->back->sent.size(), down + 5);
        const bool plain_headers = c.mode != "random";
        EXPECT_EQ(e->tap->sent.substr(up, 3) == "\x17\x03\x03", plain_headers);
        EXPECT_EQ(e->back->sent.substr(down, 3) == "\x17\x03\x03", plain_headers);
      }
    }
  }
}

// A 0-RTT hello sent twice is refused the second time; a ticket the server does not know gets
// random bytes and makes the client's next handshake a full one.
TEST(VlessEncryption, TicketsReplaysAndRefusals) {
  const auto& k = TestKeys();
  ferrox::testing::CoRunner run;
  auto client = *NewClient(Client("native", "0rtt", {&k.x, &k.m}));
  auto server = *NewServer(Server("native", "300-600", {&k.x, &k.m}));
  run.Run(Exchange(run.Run(Connect(client, server)), 100, 1));
  ASSERT_TRUE(client->HasTicket());
  EXPECT_EQ(server->SessionCount(), 1u);
  auto first = run.Run(Connect(client, server));
  run.Run(Exchange(first, 100, 2));
  auto replayed = run.Run(Connect(client, server, first->tap->sent));
  EXPECT_TRUE(run.Run(ferrox::testing::Eventually([&] { return replayed->server_done; })));
  EXPECT_EQ(replayed->server_err.Message(), "replay detected");
  EXPECT_TRUE(replayed->back->sent.empty());

  // A fresh server with the same keys knows no tickets.
  auto other = *NewServer(Server("native", "600", {&k.x, &k.m}));
  auto refused = run.Run(Connect(client, other));
  ASSERT_TRUE(refused->client);
  run.Run([&]() -> Task<void> {
    EXPECT_FALSE((co_await refused->client->Write(ferrox::testing::Bytes("hi"))).err);
    std::array<std::byte, 64> buf;
    auto r = co_await refused->client->Read(buf);
    EXPECT_EQ(r.err.Message(), "new handshake needed");
  }());
  EXPECT_EQ(refused->server_err.Message(), "expired ticket");
  EXPECT_GE(refused->back->sent.size(), 1279u);
  EXPECT_LE(refused->back->sent.size(), 2278u);
  EXPECT_FALSE(client->HasTicket());
  run.Run(Exchange(run.Run(Connect(client, other)), 100, 3));
  EXPECT_TRUE(client->HasTicket());

  // A server without lifetimes refuses 0-RTT outright.
  auto no_tickets = *NewServer(Server("native", "0", {&k.x, &k.m}));
  auto e = run.Run(Connect(client, no_tickets));
  run.Run([&]() -> Task<void> {
    co_await e->client->Write(ferrox::testing::Bytes("hi"));
    EXPECT_TRUE(co_await ferrox::testing::Eventually([&] { return e->server_done; }));
  }());
  EXPECT_EQ(e->server_err.Message(), "0-RTT is not allowed");
}

// A session goes once the minute two above its longest lifetime has come: its ticket is then
// refused.
TEST(VlessEncryption, SessionsExpire) {
  const auto& k = TestKeys();
  ScopedManualClock clock;
  ferrox::testing::CoRunner run;
  // No gaps: the clock is ours, so the handshake must not wait on it.
  auto client = *NewClient(Client("native", "0rtt", {&k.x}, "100-35-35"));
  auto server = *NewServer(Server("native", "120", {&k.x}, "100-35-35"));
  run.Run(Exchange(run.Run(Connect(client, server)), 10, 1));
  EXPECT_EQ(server->SessionCount(), 1u);
  auto zero = run.Run(Connect(client, server));
  run.Run(Exchange(zero, 10, 2));
  clock->Advance(std::chrono::seconds(120 + 180));
  auto late = run.Run(Connect(client, server, zero->tap->sent));
  EXPECT_TRUE(run.Run(ferrox::testing::Eventually([&] { return late->server_done; })));
  EXPECT_EQ(late->server_err.Message(), "expired ticket");
  EXPECT_EQ(server->SessionCount(), 0u);
  EXPECT_FALSE(client->HasTicket());  // its own lifetime (60 to 119 s) is over as well
}

// A client with other keys than the server's is refused without a byte of reply.
TEST(VlessEncryption, WrongKeysGetNoReply) {
  const auto& k = TestKeys();
  const KeyPair stranger = GenerateX25519();
  struct Case {
    std::string mode;
    std::vector<const KeyPair*> client, server;
    std::string error_prefix;
  } cases[] = {
      {"native", {&stranger}, {&k.x}, "message authentication failed"},
      {"xorpub", {&k.x, &stranger}, {&k.x, &k.x2}, "unexpected hash32: ["},
      {"xorpub", {&k.m}, {&k.x}, ""},  // another key type: the hello is cut differently
  };
  for (const auto& c : cases) {
    ferrox::testing::CoRunner run;
    auto client = *NewClient(Client(c.mode, "1rtt", c.client));
    auto server = *NewServer(Server(c.mode, "600", c.server));
    auto e = run.Run(Connect(client, server));
    EXPECT_TRUE(e->server_done);
    EXPECT_TRUE(e->server_err);
    if (!c.error_prefix.empty()) EXPECT_EQ(e->server_err.Message().substr(0, c.error_prefix.size()), c.error_prefix);
    EXPECT_TRUE(e->back->sent.empty());
    EXPECT_TRUE(e->client_err);
  }
}

}  // namespace
}  // namespace ferrox::transport::vless::encryption
