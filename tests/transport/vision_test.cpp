// The Vision flow's pieces: padding sizes, frames, the cutting of long writes, the frame parser
// (ids, commands, padding skipped, bad input) and the detection of the inner TLS version.
#include <gtest/gtest.h>

#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "transport/socks_test_util.hpp"
#include "transport/vless/vision.hpp"

namespace ferrox::transport::vless::vision {
namespace {

using ferrox::testing::BytesConn;
using ferrox::testing::Hex;

const auto kId = *common::utils::UUID::Parse("b831381d-6324-4d53-ad4f-8cda48b30811");

std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(Vision, PaddingFramesAndReshaping) {
  EXPECT_EQ(PaddingLength(1000, true), 0u);
  for (int i = 0; i < 200; ++i) {
    const size_t p = PaddingLength(100, true);
    EXPECT_GE(p, 800u);
    EXPECT_LE(p, 1299u);
    EXPECT_LE(PaddingLength(100, false), 255u);
  }
  const auto first = Frame(kId.bytes, kCommandContinue, B("abc"), 2);
  EXPECT_EQ(S(first), S(std::as_bytes(std::span(kId.bytes))) + Hex("00 00 03 00 02") + "abc" + std::string(2, '\0'));
  EXPECT_EQ(S(Frame({}, kCommandDirect, B("x"), 0)), Hex("02 00 01 00 00") + "x");

  // Cut at the last application-data header when it lies between 21 and 8171 bytes in, else 4096.
  std::string big(20000, 'a');
  big.replace(5000, 3, Hex("17 03 03"));
  std::vector<size_t> sizes;
  for (auto p : Reshape(B(big))) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{5000, 4096, 4096, 6808}));
  // The last header too far in at first, then within reach of a later rest.
  std::string two(30000, 'a');
  two.replace(100, 3, Hex("17 03 03"));
  two.replace(12000, 3, Hex("17 03 03"));
  sizes.clear();
  for (auto p : Reshape(B(two))) sizes.push_back(p.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 7904, 4096, 4096, 4096, 5712}));
  EXPECT_EQ(Reshape(B(std::string(8170, 'a'))).size(), 1u);
}

TEST(Vision, FrameReaderHandsOutContent) {
  ferrox::testing::CoRunner run;
  const std::string id = S(std::as_bytes(std::span(kId.bytes)));
  struct Case {
    std::string input;
    std::string content;  // all content handed out before the end
    uint8_t command = 0;  // the ending command, or 0xff for an error
    std::string error;
  } cases[] = {
      {id + Hex("00 00 02 00 03") + "hi" + "pad" + Hex("01 00 03 00 00") + "end", "hiend", kCommandEnd, ""},
      {id + Hex("02 00 01 00 00") + "d", "d", kCommandDirect, ""},
      {id + Hex("07 00 00 00 00"), "", 0xff, "XTLS Vision read unknown command: 7"},
      {std::string(16, 'x') + Hex("00 00 00 00 00"), "", 0xff,
       "XTLS Vision server responded unknown UUID: 78787878-7878-7878-7878-787878787878"},
  };
  for (const auto& c : cases) {
    BytesConn in(run.executor(), c.input);
    FrameReader reader(kId);
    std::string got;
    std::array<std::byte, 64> buf;
    for (int i = 0; i < 20; ++i) {
      auto chunk = run.Run(reader.Read(in, buf));
      got += S(std::span(buf).first(chunk.n));
      if (chunk.err) {
        EXPECT_EQ(c.command, 0xff);
        EXPECT_EQ(chunk.err.Message(), c.error);
        break;
      }
      if (chunk.ended) {
        EXPECT_EQ(chunk.command, c.command);
        break;
      }
    }
    EXPECT_EQ(got, c.content);
  }
}

// A ServerHello record with the given cipher suite, with or without TLS 1.3's supported version.
std::string ServerHello(uint16_t cipher, bool tls13) {
  std::string body = Hex("02 00 00 00 03 03") + std::string(32, 'r') + Hex("20") + std::string(32, 's');
  body += static_cast<char>(cipher >> 8);
  body += static_cast<char>(cipher & 0xff);
  body += Hex("00");
  const std::string ext = tls13 ? Hex("00 2b 00 02 03 04") : Hex("ff 01 00 01 00");
  body += static_cast<char>(ext.size() >> 8);
  body += static_cast<char>(ext.size() & 0xff);
  body += ext;
  return Hex("16 03 03") + static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xff) + body;
}

TEST(Vision, DetectsTheInnerTlsVersionAndSuite) {
  struct Case {
    uint16_t cipher;
    bool tls13;
    bool direct;
  } cases[] = {
      {0x1301, true, true}, {0x1303, true, true}, {0x1305, true, false}, {0xc02f, false, false},
  };
  for (const auto& c : cases) {
    TlsFilter f;
    f.Inspect(B(Hex("16 03 01 00 05 01 00 00 01 00")));  // a ClientHello
    EXPECT_TRUE(f.isTLS);
    f.Inspect(B(ServerHello(c.cipher, c.tls13)));
    EXPECT_TRUE(f.isTLS12orAbove);
    EXPECT_EQ(f.cipher, c.cipher);
    EXPECT_EQ(f.enableXTLS, c.direct) << c.cipher;
    EXPECT_EQ(f.packetsToFilter, 0);
  }
  TlsFilter plain;
  for (int i = 0; i < 8; ++i) plain.Inspect(B("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(plain.isTLS);
  EXPECT_EQ(plain.packetsToFilter, 0);
}

}  // namespace
}  // namespace ferrox::transport::vless::vision
