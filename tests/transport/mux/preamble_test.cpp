// The session layer's opening: flavour names, the client's preamble as the server reads it, and
// the padding layer's records in both directions.
#include "support/bytes_conn.hpp"
#include "transport/mux/mux_support.hpp"
#include "transport/mux/preamble.hpp"

namespace ferrox::transport::mux {
namespace {

using namespace testing_mux;
using ferrox::testing::Bytes;
using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;
using ferrox::testing::Text;

std::string Str(const std::vector<std::byte>& b) { return Text(b); }

TEST(MuxPreamble, FlavourNames) {
  EXPECT_EQ(*ProtocolFromName("smux"), Protocol::kSmux);
  EXPECT_EQ(*ProtocolFromName("yamux"), Protocol::kYamux);
  EXPECT_EQ(*ProtocolFromName("h2mux"), Protocol::kH2Mux);
  // An empty name is valid and selects h2mux, while an unknown name is an error that quotes it.
  EXPECT_EQ(*ProtocolFromName(""), Protocol::kH2Mux);
  EXPECT_EQ(ProtocolFromName("mplex").error().Message(), "unknown protocol: mplex");
}

TEST(MuxPreamble, ClientWritesWhatTheServerReads) {
  std::vector<std::byte> out;
  // Each call appends to the same vector. An unpadded preamble is two bytes, version 0 and then
  // the protocol number, so the three calls give 00 00, 00 01 and 00 02.
  AppendPreamble(Protocol::kSmux, false, out);
  AppendPreamble(Protocol::kYamux, false, out);
  AppendPreamble(Protocol::kH2Mux, false, out);
  EXPECT_EQ(out, Hex("0000 0001 0002"));
  out.clear();
  AppendPreamble(Protocol::kH2Mux, true, out);
  // Stops the test here if the header is short, since out[3] and out[4] are indexed below.
  ASSERT_GE(out.size(), 5u);
  EXPECT_EQ(std::vector<std::byte>(out.begin(), out.begin() + 3), Hex("01 02 01"));
  // The filler length is big-endian. Bytes 01 2c mean 300, so the whole preamble would be 5 + 300
  // = 305 bytes.
  const size_t filler = static_cast<size_t>(out[3]) << 8 | static_cast<size_t>(out[4]);
  EXPECT_GE(filler, 256u);
  EXPECT_LT(filler, 768u);
  EXPECT_EQ(out.size(), 5 + filler);

  struct Case {
    std::string wire;
    bool require_padding;
    std::string error;  // empty: accepted
    Protocol protocol;
    bool padding;
  };
  // `out` still holds the padded h2mux preamble built above, so that row feeds the client's own
  // output to the server's reader. The padded yamux row announces only 3 filler bytes, which shows
  // that the reader accepts less than the 256 the writer starts from. The last row announces 256
  // and supplies one.
  const Case cases[] = {
      {Str(Hex("0000")), false, "", Protocol::kSmux, false},
      {Str(Hex("010000")), false, "", Protocol::kSmux, false},  // version 1 without padding
      {Str(out), true, "", Protocol::kH2Mux, true},
      {Str(Hex("0101 01 0003 aabbcc")), false, "", Protocol::kYamux, true},
      {Str(Hex("0200")), false, "unsupported version: 2", {}, false},
      {Str(Hex("0003")), false, "unexpected protocol 3", {}, false},
      {Str(Hex("0001")), true, "non-padded connection rejected", {}, false},
      {Str(Hex("00")), false, "unexpected EOF", {}, false},
      {Str(Hex("0100 01 0100 aa")), false, "unexpected EOF", {}, false},
  };
  for (const auto& c : cases) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      std::string wire = c.wire;
      // Only accepted cases get trailing bytes. Added to the cut "00", the "n" would be read as
      // the protocol byte and the expected EOF would not occur.
      if (c.error.empty()) wire += "next";
      BytesConn conn(co_await asio::this_coro::executor, wire);
      auto p = co_await ReadPreamble(conn, c.require_padding);
      if (!c.error.empty()) {
        // An unexpected success compares as "", which differs from the expected text, and error()
        // is not called on a result that holds a value.
        EXPECT_EQ(p ? "" : p.error().Message(), c.error);
        co_return;
      }
      EXPECT_TRUE(p.has_value()) << p.error().Message();
      // An ASSERT macro contains a plain return, which a coroutine cannot use, hence the EXPECT
      // followed by co_return.
      if (!p) co_return;
      EXPECT_EQ(p->protocol, c.protocol);
      EXPECT_EQ(p->padding, c.padding);
      std::array<std::byte, 4> rest;
      co_await net::ReadFull(conn, rest);
      EXPECT_EQ(Text(rest), "next");  // nothing beyond the preamble was read
    }());
  }
}

// Reads the records a padded writer produced, checking their layout: returns the data lengths.
std::vector<size_t> RecordLengths(std::span<const std::byte> wire, size_t records, std::string* raw_tail) {
  std::vector<size_t> out;
  size_t at = 0;
  // Stops early when no full 4-byte header is left. The caller then gets fewer lengths than it
  // expects and its comparison fails.
  for (size_t i = 0; i < records && at + 4 <= wire.size(); ++i) {
    const size_t d = static_cast<size_t>(wire[at]) << 8 | static_cast<size_t>(wire[at + 1]);
    const size_t q = static_cast<size_t>(wire[at + 2]) << 8 | static_cast<size_t>(wire[at + 3]);
    EXPECT_GE(q, 256u);
    EXPECT_LT(q, 768u);
    out.push_back(d);
    // Steps over header, data and filler: d = 1 and q = 300 move `at` by 305. A cut last record
    // can push it past the end, so the tail below is taken from a clamped offset.
    at += 4 + d + q;
  }
  *raw_tail = Text(wire.subspan(std::min(at, wire.size())));
  return out;
}

TEST(MuxPadding, SixteenRecordsEachWayThenRaw) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::deadline::Pipe(ex);
    // The last argument is a ready-made preamble that the writer must send ahead of its first
    // record.
    auto writer = std::make_shared<PaddingConn>(a, kPaddedRecords, Hex("0100 01 0000"));
    // The first write of 70 000 bytes becomes two records; 15 more writes; then raw writes.
    std::vector<std::string> writes{std::string(70000, 'a')};
    // With the two records of the large write, these 14 single-byte writes make 16 records, so the
    // two writes after them go out without header or filler.
    for (int i = 0; i < 14; ++i) writes.push_back(std::string(1, static_cast<char>('b' + i)));
    writes.push_back("raw1");
    writes.push_back("raw2");
    std::string sent;
    for (const auto& w : writes) sent += w;

    std::vector<std::byte> wire;
    auto write_all = [&]() -> Task<void> {
      for (const auto& w : writes) co_await writer->Write(std::string_view(w));
      // read_all leaves its loop only on a read error, and closing the writer is what brings one.
      writer->Close();
    };
    auto read_all = [&]() -> Task<void> {
      std::array<std::byte, 8192> buf;
      for (;;) {
        auto r = co_await b->Read(buf);
        // Bytes are kept before the error is looked at, because a read may return data together
        // with the end.
        wire.insert(wire.end(), buf.begin(), buf.begin() + r.n);
        if (r.err) break;
      }
    };
    // Runs both sides concurrently and waits for both, so the pipe is drained while the large
    // write is still in progress.
    co_await (write_all() && read_all());
    EXPECT_EQ(std::vector<std::byte>(wire.begin(), wire.begin() + 5), Hex("0100 01 0000"));
    std::string tail;
    auto lengths = RecordLengths(std::span(wire).subspan(5), kPaddedRecords, &tail);
    // 65535 is the most a two-byte length can express, which leaves 70000 - 65535 = 4465 for the
    // second record.
    std::vector<size_t> want{65535, 4465};
    for (int i = 0; i < 14; ++i) want.push_back(1);
    EXPECT_EQ(lengths, want);
    EXPECT_EQ(tail, "raw1raw2");

    // The reader gives back exactly what was written, whatever the read sizes.
    auto in = std::make_shared<BytesConn>(ex, Text(std::span(wire).subspan(5)), 997);
    // The reader must count the same number of records as the writer. With a higher count it would
    // take "raw1" for a record header.
    PaddingConn reader(in, kPaddedRecords);
    std::string got;
    std::array<std::byte, 3000> buf;
    for (;;) {
      auto r = co_await reader.Read(buf);
      got += Text(std::span(buf).first(r.n));
      if (r.err) {
        EXPECT_TRUE(r.err.IsEOF()) << r.err.Message();
        break;
      }
    }
    EXPECT_EQ(got, sent);
  }());
}

TEST(MuxPadding, ReaderSkipsEmptyRecordsAndRefusesCutOnes) {
  // The first row holds an empty record with 2 filler bytes, then "hi" with 1, then an empty
  // record without filler. It ends between records, so the result is a plain EOF; an end inside a
  // header, data or filler is "unexpected EOF".
  const std::pair<const char*, const char*> cases[] = {
      {"0000 0002 ffff  0002 0001 6869 00  0000 0000", "EOF"},
      {"0003 0001 6869", "unexpected EOF"},      // data cut
      {"0002 0005 6869 0000", "unexpected EOF"},  // filler cut
      {"0002", "unexpected EOF"},                 // header cut
  };
  for (const auto& [hex, end] : cases) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto in = std::make_shared<BytesConn>(co_await asio::this_coro::executor, Text(Hex(hex)), 1);
      PaddingConn reader(in, kPaddedRecords);
      std::string got;
      std::array<std::byte, 16> buf;
      for (;;) {
        auto r = co_await reader.Read(buf);
        EXPECT_TRUE(r.n > 0 || r.err) << hex << ": an empty record is no read";
        got += Text(std::span(buf).first(r.n));
        if (r.err) {
          EXPECT_EQ(r.err.Message(), end) << hex;
          break;
        }
      }
      // What was delivered is checked only for the complete row; the cut rows are judged by their
      // error alone.
      if (std::string_view(end) == "EOF") {
        EXPECT_EQ(got, "hi");
      }
    }());
  }
}

}  // namespace
}  // namespace ferrox::transport::mux
