// The record layer over scripted carriers: record sizes and positions on the wire, the receiver's
// position checks against records sealed by hand, rekeying, and the key text.
#include <gtest/gtest.h>

#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "transport/sudoku/crypto/ed25519.hpp"
#include "transport/sudoku/crypto/record_conn.hpp"

namespace ferrox::transport::sudoku::crypto {
namespace {

using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;

// Both keys have 32 bytes, the shortest length the connection accepts. The writing helper sends
// under `kUp`, so its output is read back with `kUp` as the receive key.
const std::vector<uint8_t> kUp(32, 0x11), kDown(32, 0x22);

// The position of a record as it stands in clear on the wire, so the tests can follow epochs and
// sequence numbers without decrypting.
struct Record {
  uint32_t epoch;
  uint64_t seq;
  size_t length;  // the length field
};

// Reads `n` bytes with the most significant first, so 01 00 gives 256. There is no bounds check:
// the caller makes sure that `at + n` stays inside the string, and `n` is at most 8 or the upper
// bytes are shifted out.
uint64_t BE(const std::string& s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::vector<Record> Records(const std::string& wire) {
  std::vector<Record> out;
  // Fourteen bytes are the length field of 2, the epoch of 4 and the sequence number of 8. A
  // shorter remainder ends the walk without being reported.
  for (size_t at = 0; at + 14 <= wire.size();) {
    const size_t len = BE(wire, at, 2);
    out.push_back({static_cast<uint32_t>(BE(wire, at + 2, 4)), BE(wire, at + 6, 8), len});
    // The length field does not count its own two bytes, hence the 2 added to reach the next
    // record.
    at += 2 + len;
  }
  return out;
}

// A record sealed by hand at any position, as a peer holding `base` would.
std::string Seal(std::string_view method, const std::vector<uint8_t>& base, uint32_t epoch, uint64_t seq,
                 std::string_view plain) {
  auto aead = *NewEpochAead(method, base, epoch);
  // The parts are the length field, the 12 byte header, the text and a 16 byte tag. A text of one
  // byte makes a record of 31 bytes whose length field says 29.
  std::string rec(2 + 12 + plain.size() + 16, '\0');
  const size_t len = rec.size() - 2;
  rec[0] = static_cast<char>(len >> 8);
  rec[1] = static_cast<char>(len);
  for (int i = 0; i < 4; ++i) rec[2 + i] = static_cast<char>(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) rec[6 + i] = static_cast<char>(seq >> (56 - 8 * i));
  std::memcpy(rec.data() + 14, plain.data(), plain.size());
  auto* p = reinterpret_cast<std::byte*>(rec.data());
  // The 12 header bytes serve both as the nonce and as the associated data, so a record whose
  // epoch or sequence number was altered no longer authenticates. The text is encrypted in place,
  // with the tag written behind it.
  aead->Seal(std::span(p + 2, 12), std::span(p + 14, plain.size() + 16), plain.size(), std::span(p + 2, 12));
  return rec;
}

// Reads records from `wire` with the receive key `base` until an error; returns text and error.
std::pair<std::string, Error> ReadWire(std::string_view method, const std::vector<uint8_t>& base,
                                       const std::string& wire, size_t chunk = 4096, size_t buf = 70000) {
  CoRunner run;
  return run.Run([&]() -> Task<std::pair<std::string, Error>> {
    auto ex = co_await asio::this_coro::executor;
    // The third argument is the send key and the fourth the receive key. Nothing is written here,
    // so the send key merely has to be long enough.
    auto c = *RecordConn::New(std::make_shared<BytesConn>(ex, wire, chunk), method, kDown, base);
    std::string out;
    std::vector<std::byte> b(buf);
    for (;;) {
      IoResult r = co_await c->Read(b);
      // Text delivered along with an error is kept, which lets the callers check what came through
      // before a bad record.
      out.append(reinterpret_cast<const char*>(b.data()), r.n);
      if (r.err) co_return std::pair{out, r.err};
    }
  }());
}

std::string WriteWire(std::string_view method, const std::string& payload, size_t writes = 1) {
  CoRunner run;
  return run.Run([&]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<BytesConn>(ex, "");
    auto c = *RecordConn::New(sink, method, kUp, kDown);
    // The division rounds down, so a remainder goes out in one extra write: 10 bytes in 3 writes
    // go as 3, 3, 3 and 1. A payload with bytes must hold at least `writes` of them, or the step
    // is 0 and the loop does not advance.
    const size_t step = payload.size() / writes;
    for (size_t off = 0; off < payload.size(); off += step) {
      IoResult r = co_await c->Write(ferrox::testing::Bytes(std::string_view(payload).substr(off, step)));
      EXPECT_FALSE(r.err);
    }
    co_return sink->Written();
  }());
}

TEST(SudokuRecordConn, LargeWritesTakeLargestRecords) {
  const std::string payload(100000, 'r');
  for (std::string_view method : {"aes-128-gcm", "chacha20-poly1305", ""}) {
    const std::string wire = WriteWire(method, payload);
    auto recs = Records(wire);
    ASSERT_EQ(recs.size(), 2u) << method;
    // The two byte length field tops out at 65535, of which 12 are header and 16 tag, leaving
    // 65507 for text. The remaining 34493 bytes plus 28 give the second length, 34521.
    EXPECT_EQ(recs[0].length, 65535u);
    EXPECT_EQ(recs[1].length, 34521u);
    // The starting position is not assumed; what is checked is that the second record follows the
    // first directly.
    EXPECT_EQ(recs[1].epoch, recs[0].epoch);
    EXPECT_EQ(recs[1].seq, recs[0].seq + 1);
    // An empty method is read back as chacha20-poly1305, which shows that this is the default the
    // writer chose.
    auto [got, err] = ReadWire(method.empty() ? "chacha20-poly1305" : method, kUp, wire, 1000, 777);
    EXPECT_EQ(got, payload) << method;
    EXPECT_TRUE(err.IsEOF()) << err.Message();
  }
}

TEST(SudokuRecordConn, EpochMovesOnAfterTheBudget) {
  // The payload passes the budget by 70000 bytes, so the writer has to change its epoch on the
  // way, and the count below expects exactly one change.
  const std::string payload(kEpochBudget + 70000, 'e');
  const std::string wire = WriteWire("aes-128-gcm", payload, 64);
  auto recs = Records(wire);
  size_t moved = 0;
  for (size_t i = 1; i < recs.size(); ++i) {
    if (recs[i].epoch == recs[i - 1].epoch) {
      ASSERT_EQ(recs[i].seq, recs[i - 1].seq + 1);
    } else {
      // The epoch rises by one, while the sequence number is left unchecked at this point because
      // a new epoch may begin at any number.
      ASSERT_EQ(recs[i].epoch, recs[i - 1].epoch + 1);
      ++moved;
    }
  }
  EXPECT_EQ(moved, 1u);
  // The reader is told nothing about the change; it has to follow from the epoch in the record
  // header.
  auto [got, err] = ReadWire("aes-128-gcm", kUp, wire);
  EXPECT_EQ(got.size(), payload.size());
  EXPECT_TRUE(err.IsEOF()) << err.Message();
}

TEST(SudokuRecordConn, PositionChecks) {
  const auto m = "chacha20-poly1305";
  struct Case {
    std::string name;
    std::string wire;
    std::string read;
    std::string error;
  };
  // `read` is the text delivered before the stream ends with `error`, so good records ahead of a
  // bad one still count. The epoch limit is tested on both sides: from 7 to 15 is a step of 8 and
  // passes, from 7 to 16 is 9 and does not. A length of 11 is refused because the header alone
  // needs 12.
  const Case cases[] = {
      {"first record at any position", Seal(m, kUp, 0xFFFFFFF0, ~uint64_t{0} - 1, "a"), "a", "EOF"},
      {"consecutive", Seal(m, kUp, 7, 100, "a") + Seal(m, kUp, 7, 101, "b"), "ab", "EOF"},
      {"replayed record", Seal(m, kUp, 7, 100, "a") + Seal(m, kUp, 7, 100, "a"), "a",
       "out of order: epoch=7 got=100 want=101"},
      {"older epoch", Seal(m, kUp, 7, 100, "a") + Seal(m, kUp, 6, 101, "b"), "a", "replayed epoch: got 6 want >=7"},
      {"next epochs, any sequence", Seal(m, kUp, 7, 1, "a") + Seal(m, kUp, 15, 99, "b"), "ab", "EOF"},
      {"nine epochs ahead", Seal(m, kUp, 7, 1, "a") + Seal(m, kUp, 16, 2, "b"), "a",
       "epoch jump too large: got=9 want<=8"},
      {"wrong key", Seal(m, kDown, 3, 4, "a"), "", "decryption failed: epoch=3 seq=4: message authentication failed"},
      {"length below 12", std::string("\x00\x0b", 2) + std::string(11, '\0'), "", "frame too short"},
      {"cut inside the length", Seal(m, kUp, 1, 1, "a") + std::string(1, '\0'), "a", "unexpected EOF"},
      {"cut inside the body", Seal(m, kUp, 1, 1, "a").substr(0, 20), "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    // Carrier reads of five bytes cut through the length field or the header, so each case also
    // tests the gathering of partial records.
    auto [got, err] = ReadWire(m, kUp, c.wire, 5);
    EXPECT_EQ(got, c.read) << c.name;
    EXPECT_EQ(err.Message(), c.error) << c.name;
  }
}

TEST(SudokuRecordConn, KeysAndMethods) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<BytesConn>(ex, "");
    const std::vector<uint8_t> short_key(31, 1);
    auto bad = RecordConn::New(sink, "", short_key, kDown);
    EXPECT_EQ(bad.error().Message(), "invalid send base key: need at least 32 bytes, got 31");
    bad = RecordConn::New(sink, "aes-128-gcm", kUp, {});
    EXPECT_EQ(bad.error().Message(), "invalid recv base key: need at least 32 bytes, got 0");
    EXPECT_EQ(RecordConn::New(nullptr, "", kUp, kDown).error().Message(), "nil conn");

    // With "none" the text passes unchanged and key lengths are not checked, neither when
    // connecting nor in `Rekey`.
    auto plain = *RecordConn::New(sink, "none", {}, {});
    co_await plain->Write(std::string_view("as is"));
    EXPECT_EQ(sink->Written(), "as is");
    EXPECT_FALSE(co_await plain->Rekey({}, short_key));

    // An unknown method does not fail at creation; the error comes with the first write.
    auto odd = *RecordConn::New(sink, "rot13", kUp, kDown);
    IoResult r = co_await odd->Write(std::string_view("x"));
    EXPECT_EQ(r.err.Message(), "unsupported cipher: rot13");

    auto c = *RecordConn::New(sink, "", kUp, kDown);
    EXPECT_EQ((co_await c->Rekey(short_key, kUp)).Message(), "invalid send base key: need at least 32 bytes, got 31");
  }());
}

TEST(SudokuRecordConn, RekeyStartsBothDirectionsAfresh) {
  const auto m = "aes-128-gcm";
  // A key longer than 32 bytes is accepted too, and the 40 byte one has to work the same on both
  // ends.
  const std::vector<uint8_t> up2(40, 0x33), down2(32, 0x44);
  // The peer's records under the first keys, then under the session keys from a new position.
  const std::string inbound = Seal(m, kUp, 9, 9, "hello") + Seal(m, up2, 2, 77, "session");
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto carrier = std::make_shared<BytesConn>(ex, inbound, 7);
    auto c = *RecordConn::New(carrier, m, kDown, kUp);
    std::array<std::byte, 3> small{};
    // The record holds five bytes and the buffer three, so "lo" stays behind in the connection for
    // the next read.
    IoResult r = co_await c->Read(small);
    EXPECT_EQ(ferrox::testing::Text(std::span(small).first(r.n)), "hel");
    const size_t consumed = carrier->Consumed();
    r = co_await c->Read(small);  // the rest of the record, without touching the carrier
    EXPECT_EQ(ferrox::testing::Text(std::span(small).first(r.n)), "lo");
    EXPECT_EQ(carrier->Consumed(), consumed);
    co_await c->Write(std::string_view("before"));
    // The session record has epoch 2 and comes after one with epoch 9. Had `Rekey` kept the old
    // receive position, it would be refused as a replayed epoch, so the position has to be reset
    // together with the keys.
    EXPECT_FALSE(co_await c->Rekey(down2, up2));
    co_await c->Write(std::string_view("after"));
    std::array<std::byte, 16> buf{};
    r = co_await c->Read(buf);
    EXPECT_EQ(ferrox::testing::Text(std::span(buf).first(r.n)), "session");
    // What it wrote decodes under the old, then the new send key.
    auto [first, e1] = ReadWire(m, kDown, carrier->Written().substr(0, 2 + 12 + 6 + 16));
    EXPECT_EQ(first, "before");
    // The six bytes of "before" make a record of 2 + 12 + 6 + 16 = 36 bytes, so the record under
    // the new key starts at offset 36.
    auto [second, e2] = ReadWire(m, down2, carrier->Written().substr(2 + 12 + 6 + 16));
    EXPECT_EQ(second, "after");
  }());
}

TEST(SudokuKeyText, RecoverPublicKey) {
  auto hex = [](std::string_view h) { return *RecoverPublicKey(h); };
  const std::string one = "01" + std::string(62, '0');
  // The scalar is written with its lowest byte first, so "01" followed by zeros is 1, and its
  // public point is the Ed25519 base point in its usual encoding.
  EXPECT_EQ(EncodePoint(hex(one)), "5866666666666666666666666666666666666666666666666666666666666666");
  // A split key is the sum of its halves: 1 + 2 = 3.
  const std::string two = "02" + std::string(62, '0'), three = "03" + std::string(62, '0');
  EXPECT_EQ(hex(one + two), hex(three));
  EXPECT_EQ(hex(std::string(64, '0'))[0], 1);  // the neutral element
  // Hex digits are taken in either case.
  EXPECT_EQ(hex("0A" + std::string(62, '0')), hex("0a" + std::string(62, '0')));

  struct Bad {
    std::string text, prefix;
  };
  // 96 digits are 48 bytes, which is neither of the two lengths. "zz" is also too short but
  // reports the hex error, so decoding comes before the length check. 64 digits of `f` stand for a
  // number above the group order, and in a split key the message names the half at fault.
  for (const Bad& b : {Bad{std::string(96, '1'), "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"},
                       Bad{"zz", "invalid hex: "},
                       Bad{std::string(64, 'f'), "invalid scalar: "},
                       Bad{std::string(64, 'f') + one, "invalid scalar r: "},
                       Bad{one + std::string(64, 'f'), "invalid scalar k: "}}) {
    auto r = RecoverPublicKey(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_TRUE(r.error().Message().starts_with(b.prefix)) << r.error().Message();
  }
}

}  // namespace
}  // namespace ferrox::transport::sudoku::crypto
