// KIP messages and hellos byte for byte, the key schedule between the two ends, table resolution
// and the replay store.
#include <gtest/gtest.h>

#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "transport/sudoku/kip.hpp"
#include "transport/sudoku/replay.hpp"
#include "transport/sudoku/session_keys.hpp"

namespace ferrox::transport::sudoku {
namespace {

using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;

TEST(SudokuKIP, MessageFraming) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<BytesConn>(ex, "");
    std::vector<uint8_t> big(65535, 7);
    EXPECT_FALSE(co_await WriteKIPMessage(sink.get(), 16, big));
    // The header is six bytes: "kip", the type (16 is 0x10) and the payload length in two bytes,
    // high byte first. 65535 is ff ff, the largest length that fits.
    EXPECT_EQ(sink->Written().substr(0, 6), std::string("kip\x10\xff\xff", 6));
    EXPECT_EQ(sink->Written().size(), 6u + 65535);
    big.push_back(7);
    Error err = co_await WriteKIPMessage(sink.get(), 16, big);
    EXPECT_EQ(err.Message(), "kip protocol error: payload too large: 65536");
    EXPECT_TRUE(err.Is(ErrKIPProtocol()));
    // The oversized message is refused before anything is written, so the sink still holds just
    // the first message and the stream is not left with half a header.
    EXPECT_EQ(sink->Written().size(), 6u + 65535);
    EXPECT_EQ((co_await WriteKIPMessage(nullptr, 1, {})).Message(), "kip protocol error: nil writer");

    struct Case {
      std::string wire, error;
      uint8_t type;
      size_t payload, consumed;
    };
    // The lengths are passed explicitly because the texts contain zero bytes, and "abcdef" is a
    // separate literal so that its letters are not read as part of the hex escape. Reading stops
    // exactly at the end of a message: 6 + 3 = 9 bytes, with "def" left for the next reader. An
    // end before the first byte is EOF, a later one is unexpected EOF.
    const Case cases[] = {
        {std::string("kip\x11\x00\x00rest", 10), "", 17, 0, 6},
        {std::string("kip\x01\x00\x03" "abcdef", 12), "", 1, 3, 9},
        {"kip", "unexpected EOF", 0, 0, 3},
        {"", "EOF", 0, 0, 0},
        {std::string("kop\x01\x00\x00", 6), "kip protocol error: bad magic", 0, 0, 6},
        {std::string("kip\x01\x00\x05" "ab", 8), "unexpected EOF", 0, 0, 8},
    };
    for (const auto& c : cases) {
      // With four bytes per read, even the six-byte header needs two reads.
      auto src = std::make_shared<BytesConn>(ex, c.wire, 4);
      auto msg = co_await ReadKIPMessage(src.get());
      EXPECT_EQ(src->Consumed(), c.consumed) << c.wire;
      if (!c.error.empty()) {
        EXPECT_EQ(msg.error().Message(), c.error) << c.wire;
        continue;
      }
      if (!msg.has_value()) {
        ADD_FAILURE() << c.wire << ": " << msg.error().Message();
        continue;
      }
      EXPECT_EQ(msg->type, c.type);
      EXPECT_EQ(msg->payload.size(), c.payload);
    }
  }());
}

TEST(SudokuKIP, HelloLayouts) {
  KIPClientHello h;
  h.timestamp = 0x0102030405060708;
  h.user_hash.fill(0xAA);
  h.nonce.fill(0xBB);
  h.client_pub.fill(0xCC);
  h.features = kKIPFeatures;
  auto p = h.EncodePayload();
  // 8 bytes of timestamp, 8 of user hash, 16 of nonce, 32 of public key and 4 of features make 68.
  // Numbers are stored high byte first, so p[0] is 1 and p[7] is 8. A table hint adds four bytes
  // at the end.
  ASSERT_EQ(p.size(), 68u);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[7], 8);
  EXPECT_EQ(p[8], 0xAA);
  EXPECT_EQ(p[16], 0xBB);
  EXPECT_EQ(p[32], 0xCC);
  EXPECT_EQ(p[67], 0x17);
  h.has_table_hint = true;
  h.table_hint = 0xDEADBEEF;
  p = h.EncodePayload();
  ASSERT_EQ(p.size(), 72u);
  EXPECT_EQ(p[68], 0xDE);

  // The hint is optional and recognised by length alone: at 71 bytes the three extra bytes are
  // ignored and no hint is set, while at 80 the hint is read and the eight bytes after it are
  // ignored.
  for (size_t n : {68, 71, 72, 80}) {
    std::vector<uint8_t> cut = p;
    cut.resize(n, 0x55);
    auto d = DecodeKIPClientHelloPayload(cut);
    ASSERT_TRUE(d.has_value()) << n;
    EXPECT_EQ(d->has_table_hint, n >= 72) << n;
    EXPECT_EQ(d->timestamp, h.timestamp);
    EXPECT_EQ(d->nonce, h.nonce);
    EXPECT_EQ(d->client_pub, h.client_pub);
    EXPECT_EQ(d->features, 0x17u);
    if (n >= 72) EXPECT_EQ(d->table_hint, 0xDEADBEEF);
  }
  EXPECT_EQ(DecodeKIPClientHelloPayload(std::span(p.data(), 67)).error().Message(),
            "kip protocol error: client hello too short");

  KIPServerHello s;
  s.nonce.fill(1);
  s.server_pub.fill(2);
  s.selected_feats = 0x17;
  auto sp = s.EncodePayload();
  // 16 bytes of nonce, 32 of public key and 4 of features. Unlike the client hello, this length
  // has to match exactly, so both one byte more and one byte less are refused.
  ASSERT_EQ(sp.size(), 52u);
  auto sd = DecodeKIPServerHelloPayload(sp);
  ASSERT_TRUE(sd.has_value());
  EXPECT_EQ(sd->server_pub, s.server_pub);
  EXPECT_EQ(sd->selected_feats, 0x17u);
  sp.push_back(0);
  EXPECT_EQ(DecodeKIPServerHelloPayload(sp).error().Message(), "kip protocol error: server hello bad len: 53");
  EXPECT_EQ(DecodeKIPServerHelloPayload(std::span(sp.data(), 51)).error().Message(),
            "kip protocol error: server hello bad len: 51");
}

// The key is trimmed first. Text that is valid hex is decoded, other text is used as it stands,
// and the hash is the first eight bytes of SHA-256 over the result.
TEST(SudokuKIP, UserHash) {
  EXPECT_EQ(KIPUserHashFromKey("  \t "), (std::array<uint8_t, 8>{}));
  // "6869" is hex for "hi": hashed as the bytes it encodes.
  EXPECT_EQ(KIPUserHashFromKey(" 6869 "), KIPUserHashFromKey("hi"));
  EXPECT_NE(KIPUserHashFromKey("686"), KIPUserHashFromKey("h"));  // odd length: the text itself
  // SHA-256("hi") begins 8f434346648f6b96.
  EXPECT_EQ(KIPUserHashFromKey("hi"), (std::array<uint8_t, 8>{0x8f, 0x43, 0x43, 0x46, 0x64, 0x8f, 0x6b, 0x96}));
}

TEST(SudokuKeySchedule, BothEndsAgree) {
  const auto psk = DerivePSKDirectionalBases("seed");
  // Each direction gets its own base, so the two sides never encrypt under the same one.
  EXPECT_NE(psk.c2s, psk.s2c);
  EXPECT_EQ(DerivePSKDirectionalBases("seed").c2s, psk.c2s);
  EXPECT_NE(DerivePSKDirectionalBases("seed2").c2s, psk.c2s);

  const auto client = GenerateX25519(), server = GenerateX25519();
  // Each end combines its own private key with the other's public key, and X25519 gives both the
  // same secret. Equal session bases on both sides depend on this.
  const auto s1 = *X25519SharedSecret(client.priv, server.pub);
  const auto s2 = *X25519SharedSecret(server.priv, client.pub);
  EXPECT_EQ(s1, s2);
  std::array<uint8_t, 16> nonce{};
  nonce[3] = 9;
  const auto a = *DeriveSessionDirectionalBases("seed", s1, nonce);
  const auto b = *DeriveSessionDirectionalBases("seed", s2, nonce);
  EXPECT_EQ(a.c2s, b.c2s);
  EXPECT_EQ(a.s2c, b.s2c);
  EXPECT_NE(a.c2s, a.s2c);
  EXPECT_NE(a.c2s, psk.c2s);
  // Seed and secret stay the same and one nonce byte changes, which shows that the nonce alone is
  // enough to give a session new bases.
  nonce[3] = 10;
  EXPECT_NE((*DeriveSessionDirectionalBases("seed", s1, nonce)).c2s, a.c2s);

  const std::array<uint8_t, 32> low_order{};  // the all-zero point gives an all-zero secret
  EXPECT_TRUE(X25519SharedSecret(client.priv, low_order).error().Message().starts_with("ecdh: "));
  // 31 bytes are not a valid point length, so this fails while the key is parsed, before any
  // exchange. The different prefix tells the two failures apart.
  EXPECT_TRUE(X25519SharedSecret(client.priv, std::span(low_order).first(31)).error().Message().starts_with(
      "parse peer pub: "));
}

TEST(SudokuKIP, ResolveClientHelloTable) {
  using obfs::sudoku::NewTableWithCustom;
  // The ascii tables differ by key, while the entropy tables share a key and differ by pattern.
  // This gives one pair that can stand in for each other and one pair that cannot.
  auto ascii1 = *NewTableWithCustom("k", "prefer_ascii", "");
  auto ascii2 = *NewTableWithCustom("k2", "prefer_ascii", "");
  auto ent1 = *NewTableWithCustom("k", "prefer_entropy", "");
  auto ent2 = *NewTableWithCustom("k", "prefer_entropy", "xpxvvpvv");
  const std::vector<obfs::sudoku::TablePtr> all = {ascii1, ascii2, ent1, ent2};
  auto hello = [](std::optional<uint32_t> hint) {
    KIPClientHello h;
    h.has_table_hint = hint.has_value();
    h.table_hint = hint.value_or(0);
    return h;
  };
  EXPECT_EQ(*ResolveClientHelloTable(ent1, all, hello(std::nullopt)), ent1);
  EXPECT_EQ(*ResolveClientHelloTable(ent1, all, hello(ent1->Hint())), ent1);
  // A hint may move the choice from one ascii table to the other. Between the two entropy tables
  // the same move is refused, because the hint contradicts the table the uplink was probed with.
  EXPECT_EQ(*ResolveClientHelloTable(ascii1, all, hello(ascii2->Hint())), ascii2);
  EXPECT_EQ(ResolveClientHelloTable(ent1, all, hello(ent2->Hint())).error().Message(),
            fmt::format("table hint {} mismatches probed uplink table", ent2->Hint()));
  EXPECT_EQ(ResolveClientHelloTable(ent1, all, hello(12345)).error().Message(), "unknown table hint: 12345");
  // An empty candidate list is reported as such, before the hint is looked up. A null selected
  // table is likewise an error of its own.
  EXPECT_EQ(ResolveClientHelloTable(ent1, {}, hello(12345)).error().Message(), "no table candidates");
  EXPECT_EQ(ResolveClientHelloTable(nullptr, all, hello(1)).error().Message(), "nil selected table");
}

TEST(SudokuReplay, NoncesPerUserFor60Seconds) {
  ReplayProtector store;
  const WallTime t0{std::chrono::seconds(1'700'000'000)};
  std::array<uint8_t, 16> n{};
  n[0] = 1;
  EXPECT_TRUE(store.Allow("u1", n, t0));
  // At 59 seconds the nonce is still held, and at exactly 60 it is free again. The refused attempt
  // does not renew the period, or the call at 60 seconds would fail too.
  EXPECT_FALSE(store.Allow("u1", n, t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(store.Allow("u2", n, t0));
  EXPECT_TRUE(store.Allow("", n, t0));
  EXPECT_FALSE(store.Allow("_", n, t0));  // no user hash shares the "_" key
  EXPECT_TRUE(store.Allow("u1", n, t0 + std::chrono::seconds(60)));

  NonceSet set;
  for (uint32_t i = 0; i < NonceSet::kMaxEntries + 1; ++i) {
    std::array<uint8_t, 16> k{};
    // Copying the counter into the first four bytes makes every nonce different. All are added at
    // the same moment, so none can expire and only the size limit can remove one.
    std::memcpy(k.data(), &i, sizeof i);
    ASSERT_TRUE(set.Allow(k, t0, std::chrono::seconds(60)));
  }
  EXPECT_EQ(set.Size(), NonceSet::kMaxEntries + 1);  // checked before the new one is added
  std::array<uint8_t, 16> fresh{};
  // The loop set only the first four bytes, so a nonce with its last byte set cannot be a repeat.
  fresh[15] = 0xFF;
  EXPECT_TRUE(set.Allow(fresh, t0, std::chrono::seconds(60)));
  EXPECT_EQ(set.Size(), NonceSet::kMaxEntries + 1);  // one evicted, the new one added
}

}  // namespace
}  // namespace ferrox::transport::sudoku
