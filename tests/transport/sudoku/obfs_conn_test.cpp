// The obfuscation connections over scripted carriers: what goes on the wire byte for byte where
// the format fixes it, and round trips through reads split every way.
#include <set>

#include <gtest/gtest.h>

#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "transport/sudoku/obfs/sudoku/conn.hpp"
#include "transport/sudoku/obfs/sudoku/wide.hpp"

namespace ferrox::transport::sudoku::obfs::sudoku {
namespace {

using ferrox::testing::Bytes;
using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;

// The builder's result is dereferenced without a check, so `type` and `pattern` have to be ones it
// accepts. The first argument is the same for every table made here, so tests differ in type and
// pattern alone.
TablePtr TableOf(std::string_view type, std::string_view pattern = "") {
  return *NewTableWithCustom("obfs-test-key", type, pattern);
}

// The bytes are fixed by their index, so a failing case gives the same input again. The `i / 7`
// term keeps the sequence from repeating every 256 bytes: index 7 gives 917 + 1 = 918, stored as
// its low byte 150.
std::string Payload(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 7);
  return s;
}

// Reads everything the connection gives until an error; returns the text and that error.
Task<std::pair<std::string, Error>> ReadAll(common::net::Conn& c, size_t buf_size) {
  std::string out;
  std::vector<std::byte> buf(buf_size);
  for (;;) {
    IoResult r = co_await c.Read(buf);
    // The bytes are appended before the error is looked at, so what arrives together with an error
    // is kept.
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) co_return std::pair{out, r.err};
  }
}

// Encodes `payload` with one writer and decodes the wire through reads of `chunk` bytes.
template <typename Wrapper>
std::string RoundTrip(TablePtr table, int pad_min, int pad_max, const std::string& payload, size_t chunk,
                      size_t writes = 1, std::string* wire = nullptr) {
  CoRunner run;
  return run.Run([&]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<BytesConn>(ex, "");
    std::shared_ptr<Wrapper> w;
    // The two wrappers take different arguments: `Conn` has a fifth one that turns recording on,
    // and it stays off here.
    if constexpr (std::is_same_v<Wrapper, Conn>) {
      w = std::make_shared<Conn>(sink, table, pad_min, pad_max, false);
    } else {
      w = std::make_shared<PackedConn>(sink, table, pad_min, pad_max);
    }
    // Rounding up keeps the number of writes at or below `writes` and the step above zero for any
    // payload that has bytes. For 5000 bytes in 7 writes the step is 5006 / 7 = 715, so six writes
    // carry 715 bytes and the last one 710.
    const size_t step = (payload.size() + writes - 1) / std::max<size_t>(writes, 1);
    for (size_t off = 0; off < payload.size(); off += step) {
      IoResult r = co_await w->Write(Bytes(std::string_view(payload).substr(off, step)));
      EXPECT_FALSE(r.err);
    }
    if (wire) *wire = sink->Written();
    std::shared_ptr<Wrapper> reader;
    auto source = std::make_shared<BytesConn>(ex, sink->Written(), chunk);
    if constexpr (std::is_same_v<Wrapper, Conn>) {
      // The reader is given padding 0 whatever the writer used, since it has to recognise padding
      // by the byte itself and not by its own settings.
      reader = std::make_shared<Conn>(source, table, 0, 0, false);
    } else {
      reader = std::make_shared<PackedConn>(source, table, 0, 0);
    }
    // The buffer size is unrelated to `chunk`, so decoded text also has to be carried over from
    // one read to the next when the payload is longer than 1000 bytes.
    auto [got, err] = co_await ReadAll(*reader, 1000);
    EXPECT_TRUE(err.IsEOF()) << err.Message();
    co_return got;
  }());
}

// Each payload byte becomes four hint bytes. With every padding chance taken it gains five more,
// and the single write one more on top: 300 payload bytes give 1200 wire bytes at padding 0 and
// 2701 at padding 100.
TEST(SudokuConn, WireSizeFollowsPadding) {
  const std::string payload = Payload(300);
  std::string wire;
  for (auto type : {"prefer_ascii", "prefer_entropy"}) {
    auto table = TableOf(type);
    EXPECT_EQ(RoundTrip<Conn>(table, 0, 0, payload, 4096, 1, &wire), payload);
    EXPECT_EQ(wire.size(), 4 * payload.size()) << type;
    EXPECT_EQ(RoundTrip<Conn>(table, 100, 100, payload, 4096, 1, &wire), payload);
    EXPECT_EQ(wire.size(), 9 * payload.size() + 1) << type;
    if (table->is_ascii) {
      // Bytes from 0x80 up fail here whether `char` is signed or not: as negative values they miss
      // the lower bound, as positive ones the upper.
      for (char c : wire) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
    }
  }
}

// Half the padding chances taken: five per byte, so about 2.5 padding bytes per byte, every one
// of them from the pool and the whole pool in use.
TEST(SudokuConn, PaddingFollowsItsChanceAndPool) {
  const std::string payload = Payload(4000);
  for (auto [type, pattern] : {std::pair{"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "xppvvvvx"}}) {
    auto table = TableOf(type, pattern);
    std::string wire;
    ASSERT_EQ(RoundTrip<Conn>(table, 50, 50, payload, 4096, 3, &wire), payload);
    std::set<uint8_t> seen;
    for (char c : wire) {
      // The cast comes first because the layout and the pool work on unsigned bytes, while `char`
      // may be negative for values from 0x80 up.
      const auto b = static_cast<uint8_t>(c);
      if (!table->Layout().IsHint(b)) seen.insert(b);
    }
    const std::set<uint8_t> pool(table->padding_pool.begin(), table->padding_pool.end());
    // Comparing whole sets checks both directions: a stray byte from outside the pool fails, and
    // so does a pool byte that was never picked.
    EXPECT_EQ(seen, pool) << type << pattern;
    // Four hints per payload byte are taken off, which leaves the padding. About 20000 chances at
    // one half give 10000 padding bytes with a spread near 71, so the limits of 9200 and 10800 lie
    // some eleven spreads away and chance alone should not reach them.
    const double per_byte = double(wire.size() - 4 * payload.size()) / double(payload.size());
    EXPECT_GT(per_byte, 2.3) << type << pattern;
    EXPECT_LT(per_byte, 2.7) << type << pattern;
  }
}

TEST(SudokuConn, RoundTripsThroughEveryTableAndSplit) {
  const std::string payload = Payload(5000);
  for (auto [type, pattern] : {std::pair{"prefer_ascii", ""}, {"prefer_entropy", ""},
                               {"prefer_entropy", "vxpvpvvx"}, {"up_ascii_down_entropy", ""}}) {
    auto table = TableOf(type, pattern);
    // With reads of 1 or 3 bytes the four hints of one payload byte cannot arrive together, so the
    // decoder has to keep unfinished groups between reads.
    for (size_t chunk : {1, 3, 4096}) {
      EXPECT_EQ(RoundTrip<Conn>(table, 5, 40, payload, chunk, 7), payload) << type << pattern << chunk;
    }
  }
}

TEST(SudokuConn, HintOrderAndPaddingDoNotMatter) {
  auto table = TableOf("prefer_entropy");
  // 'A' as the reversed hint set with padding everywhere, then a set no table holds.
  const HintSet& set = table->encode_table['A'][0];
  const char pad = static_cast<char>(table->padding_pool[3]);
  // The set goes out as hints 3, 2, 1, 0 with padding around and between them. The decoder may
  // therefore depend neither on the order of the four nor on their being adjacent.
  std::string wire = {pad, static_cast<char>(set[3]), pad, pad, static_cast<char>(set[2]),
                      static_cast<char>(set[1]), pad, static_cast<char>(set[0]), pad};
  // The braces build a string of four zero bytes, where a plain literal would stop at the first
  // one. They have to count as hints in this layout, because padding would be skipped and the read
  // would end in EOF, not in a miss.
  const std::string miss = {0, 0, 0, 0};
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Carrier reads of two bytes split the hint group. The last hint of 'A' ends the fourth read,
    // and the bad set begins in the fifth.
    Conn c(std::make_shared<BytesConn>(ex, wire + miss, 2), table, 0, 0, false);
    std::array<std::byte, 8> buf{};
    IoResult r = co_await c.Read(buf);
    // One decoded byte is enough for the read to return; it does not wait to fill the buffer of
    // eight. The bad set is reported by the next read, so the good byte before it is not lost.
    EXPECT_EQ(r.n, 1u);
    EXPECT_EQ(buf[0], std::byte{'A'});
    r = co_await c.Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Message(), "INVALID_SUDOKU_MAP_MISS");
  }());
}

TEST(SudokuConn, RecordsRawBytesUntilStopped) {
  auto table = TableOf("prefer_ascii");
  const std::string wire = "not a hint set at all, just a probe";
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto recording = std::make_shared<Conn>(std::make_shared<BytesConn>(ex, wire, 5), table, 0, 0, true);
    auto plain = std::make_shared<Conn>(std::make_shared<BytesConn>(ex, wire, 5), table, 0, 0, false);
    for (auto& c : {recording, plain}) {
      auto [got, err] = co_await ReadAll(*c, 64);
      // The probe may end in a decoding error or in a plain EOF without output. What fails is a
      // clean end that also produced text.
      EXPECT_FALSE(err.IsEOF() && !got.empty());
    }
    auto rec = recording->GetBufferedAndRecorded();
    // How far the reader gets before it gives up depends on the table, so the checks ask for the
    // first carrier read of five bytes at least, and for a prefix of the wire at most.
    EXPECT_EQ(std::string(rec.begin(), rec.end()).substr(0, 5), wire.substr(0, 5));
    EXPECT_TRUE(wire.starts_with(std::string(rec.begin(), rec.end())));
    EXPECT_TRUE(plain->GetBufferedAndRecorded().empty());
    recording->StopRecording();
    // Stopping also discards what was recorded so far, so a caller that needs the raw bytes has to
    // fetch them first.
    EXPECT_TRUE(recording->GetBufferedAndRecorded().empty());
  }());
}

// Where the processor runs the wide loops (the connections then use them), they agree with the
// plain ones: what the wide encoder writes decodes through the table's own decoder, the wide
// decoder finds the same clues and bytes, and refuses the same sets.
TEST(SudokuWideCodec, AgreesWithThePlainLoops) {
  if (!WideCodecUsable()) GTEST_SKIP() << "no 512-bit byte instructions here";
  const std::string payload = Payload(7 * 300 + 5);
  const auto* in = reinterpret_cast<const uint8_t*>(payload.data());
  // The wide encoder handles whole steps of `kWideEncodeStep` and leaves the remainder alone, so
  // the checks below cover the payload rounded down to `whole` bytes.
  const size_t whole = payload.size() - payload.size() % kWideEncodeStep;
  SudokuRand rng(1);
  for (auto [type, pattern] : {std::pair{"prefer_ascii", ""}, {"prefer_entropy", ""}, {"prefer_entropy", "xppvvvvx"}}) {
    auto table = TableOf(type, pattern);
    // A limit of 0 gives no padding and 4096 takes every chance, so both have an exact size. With
    // 1500 the size varies, and the count of clues is what can be checked.
    for (uint64_t limit : {0, 1500, 4096}) {
      std::vector<uint8_t> wire(9 * payload.size() + 1 + kWideSlack);
      // The encoder returns the position just past its last byte, and the subtraction turns that
      // into a length.
      const size_t size = EncodeHintsWide(*table, in, payload.size(), rng, limit, wire.data()) - wire.data();
      std::vector<uint8_t> plain, wide(size + kWideSlack);
      for (size_t i = 0; i < size; ++i) {
        // Picking the clues one byte at a time with `HintCode` gives the reference that the wide
        // gather has to match in content and order.
        if (table->HintCode(wire[i]) != Table::kNotHint) plain.push_back(table->HintCode(wire[i]));
      }
      ASSERT_EQ(plain.size(), 4 * whole) << type << pattern << limit;
      if (limit == 0 || limit == 4096) EXPECT_EQ(size, whole * (limit == 0 ? 4 : 9));
      // The output is sized for the case that every wire byte is a clue, then cut to the count
      // returned. Shrinking a vector keeps the elements in front.
      wide.resize(GatherCluesWide(*table, wire.data(), size, wide.data()));
      EXPECT_EQ(wide, plain);
      std::string decoded(whole, '\0');
      // The count is in decoded bytes, not in clues, so `plain` has to hold four times as many
      // entries.
      ASSERT_TRUE(DecodeCluesWide(*table, plain.data(), whole, reinterpret_cast<uint8_t*>(decoded.data())));
      EXPECT_EQ(decoded, payload.substr(0, whole));
      for (size_t i = 0; i < whole; ++i) ASSERT_EQ(table->DecodeClues(&plain[4 * i]), in[i]) << i;
    }
    // Any four codes, a repeated one among them now and then: refused by both or by neither.
    for (int i = 0; i < 20000; ++i) {
      const uint64_t x = rng.Uint64();
      uint8_t codes[4];
      // Each code takes six bits of `x`, which uses bits 0 to 23 and leaves the top four free for
      // the choice below.
      for (int k = 0; k < 4; ++k) codes[k] = static_cast<uint8_t>((x >> (6 * k)) & 0x3F);
      // The top two bits choose the target and the next two the source. With top bits 1001,
      // `codes[2]` becomes a copy of `codes[1]`; when both pairs are equal nothing changes.
      if (i % 3 == 0) codes[x >> 62] = codes[(x >> 60) & 3];
      uint8_t v = 0;
      // The result is kept as an `int` because the plain decoder reports a refused set with a
      // value above 0xFF, which a byte could not hold.
      const int plain_v = table->DecodeClues(codes);
      ASSERT_EQ(DecodeCluesWide(*table, codes, 1, &v), plain_v <= 0xFF);
      if (plain_v <= 0xFF) ASSERT_EQ(v, plain_v);
    }
  }
}

TEST(SudokuPackedConn, OneByteOnTheWire) {
  auto table = TableOf("prefer_entropy");
  const auto& layout = table->Layout();
  // The padding varies even at setting 0, so the shape is checked over many rounds.
  for (int i = 0; i < 50; ++i) {
    std::string wire;
    ASSERT_EQ(RoundTrip<PackedConn>(table, 0, 0, "\xA5", 4096, 1, &wire), "\xA5");
    // padding (1 or 2), group, [padding], group of the last 2 bits, end marker
    std::vector<uint8_t> groups;
    for (char c : wire) {
      if (layout.IsHint(static_cast<uint8_t>(c))) groups.push_back(static_cast<uint8_t>(c));
    }
    // The shortest form is one padding byte, two groups and the marker, which makes 4; the longest
    // has two leading padding bytes and one between the groups, which makes 6.
    ASSERT_TRUE(wire.size() >= 4 && wire.size() <= 6) << wire.size();
    EXPECT_FALSE(layout.IsHint(static_cast<uint8_t>(wire[0])));
    EXPECT_EQ(static_cast<uint8_t>(wire.back()), layout.pad_marker);
    ASSERT_EQ(groups.size(), 2u);
    // 0xA5 is 10100101 in bits. The first group carries the upper six, 101001 or 0x29; the second
    // carries the last two, 01, moved to the top of its six bits, which gives 0x10.
    EXPECT_EQ(groups[0], layout.GroupByte(0xA5 >> 2));
    EXPECT_EQ(groups[1], layout.GroupByte((0xA5 & 3) << 4));
    EXPECT_EQ(static_cast<uint8_t>(wire[wire.size() - 2]), groups[1]);
  }
}

TEST(SudokuPackedConn, EndMarkerOnlyOffThreeByteBoundaries) {
  auto table = TableOf("prefer_ascii");
  // Three bytes are 24 bits and fill four groups of six exactly, so 3 and 30 need no marker. The
  // sizes 31, 32 and 299 leave one, two and two bytes over, and their last group is only partly
  // used.
  for (size_t n : {3, 30, 31, 32, 299}) {
    std::string wire;
    const std::string payload = Payload(n);
    ASSERT_EQ(RoundTrip<PackedConn>(table, 0, 0, payload, 4096, 1, &wire), payload);
    EXPECT_EQ(static_cast<uint8_t>(wire.back()) == table->Layout().pad_marker, n % 3 != 0) << n;
  }
}

TEST(SudokuPackedConn, RoundTripsThroughEveryTableAndSplit) {
  const std::string payload = Payload(7001);
  for (auto [type, pattern] : {std::pair{"prefer_ascii", ""}, {"prefer_entropy", ""},
                               {"prefer_entropy", "ppxvvvvx"}}) {
    auto table = TableOf(type, pattern);
    for (size_t chunk : {1, 5, 4096}) {
      // Thirteen writes of 7001 bytes are twelve of 539 and one of 533. Neither size divides by
      // three, so unfinished groups and their markers also occur in the middle of the stream.
      for (size_t writes : {1, 13}) {
        EXPECT_EQ(RoundTrip<PackedConn>(table, 10, 60, payload, chunk, writes), payload)
            << type << pattern << chunk << " " << writes;
      }
    }
  }
}

TEST(SudokuObfs, EmptyWriteAndFlushSendNothingMuch) {
  auto table = TableOf("prefer_entropy");
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<BytesConn>(ex, "");
    // Both wrappers share one sink, and this one has padding at 100: an empty write must not even
    // produce the extra padding byte that a write with data carries.
    Conn c(sink, table, 100, 100, false);
    PackedConn p(sink, table, 0, 0);
    EXPECT_EQ((co_await c.Write(std::span<const std::byte>{})).n, 0u);
    EXPECT_EQ((co_await p.Write(std::span<const std::byte>{})).n, 0u);
    EXPECT_FALSE(co_await p.Flush());
    EXPECT_TRUE(sink->Written().empty());
    // The carrier offers no half-close, and neither do the wrappers, so HalfClose closes fully.
    EXPECT_TRUE(c.CloseWrite().IsKind(ErrorKind::kNoSupport));
    EXPECT_TRUE(p.CloseWrite().IsKind(ErrorKind::kNoSupport));
  }());
}

// The end marker drops the bits held before it; the end of stream drops the rest.
TEST(SudokuPackedConn, EndMarkerDropsHeldBits) {
  auto table = TableOf("prefer_entropy");
  const auto& l = table->Layout();
  // The first group's six bits are dropped at the marker. The next two groups give 010000 010100,
  // which is 0x41 and four spare bits that the end of stream drops. Had the first group been kept,
  // the result would be 0x41 0x05.
  std::string wire = {static_cast<char>(l.GroupByte(0x10)), static_cast<char>(l.pad_marker),
                      static_cast<char>(l.GroupByte(0x10)), static_cast<char>(l.GroupByte(0x14))};
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    PackedConn p(std::make_shared<BytesConn>(ex, wire, 1), table, 0, 0);
    auto [got, err] = co_await ReadAll(p, 16);
    EXPECT_EQ(got, "\x41");
    EXPECT_TRUE(err.IsEOF());
  }());
}

}  // namespace
}  // namespace ferrox::transport::sudoku::obfs::sudoku
