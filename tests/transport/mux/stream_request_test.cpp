// The request that opens each logical stream and the server's status answer, against the
// computed vectors of the session layer.
#include "support/bytes_conn.hpp"
#include "transport/mux/mux_support.hpp"
#include "transport/mux/stream_request.hpp"

namespace ferrox::transport::mux {
namespace {

using namespace testing_mux;
using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;
using ferrox::testing::Text;

TEST(MuxStreamRequest, MatchesTheVectorsBothWays) {
  struct Case {
    uint16_t flags;
    std::string dest;
    const char* hex;
    // Expected answers, kept apart from `flags` because they don't simply mirror the bits: packet
    // addressing counts only together with UDP.
    bool udp, packet_addr;
  };
  // The wire form is 16-bit big-endian flags, an address type, the address and a big-endian port.
  // Type 03 puts a length byte before the name: `0c` is 12 for "example.test", and `01bb` is port
  // 443.
  const Case cases[] = {
      {0, "example.test:443", "0000 03 0c 6578616d706c652e74657374 01bb", false, false},
      {0, "1.2.3.4:80", "0000 01 01020304 0050", false, false},
      {0, "[2001:db8::1]:53", "0000 04 20010db8000000000000000000000001 0035", false, false},
      {kStreamUDP, "8.8.8.8:53", "0001 01 08080808 0035", true, false},
      {kStreamUDP | kStreamPacketAddr, "sp.mux.sing-box.arpa:444",
       "0003 03 14 73702e6d75782e73696e672d626f782e61727061 01bc", true, true},
      {kStreamPacketAddr, "1.2.3.4:80", "0002 01 01020304 0050", false, false},  // bit 1 alone is TCP
  };
  for (const auto& c : cases) {
    StreamRequest req{c.flags, socks5::ParseAddr(c.dest)};
    std::vector<std::byte> out;
    AppendStreamRequest(req, out);
    EXPECT_EQ(out, Hex(c.hex)) << c.dest;
    CoRunner run;
    run.Run([&]() -> Task<void> {
      // The reader is fed the encoder's own output, so both directions are tied to the same
      // vector. The text after it would lose bytes if the reader took too much.
      BytesConn conn(co_await asio::this_coro::executor, Text(out) + "payload");
      auto got = co_await ReadStreamRequest(conn);
      EXPECT_TRUE(got.has_value()) << c.dest;
      if (!got) co_return;
      EXPECT_EQ(got->flags, c.flags);
      EXPECT_EQ(got->destination, req.destination);
      EXPECT_EQ(got->UDP(), c.udp) << c.dest;
      EXPECT_EQ(got->PacketAddr(), c.packet_addr) << c.dest;
      std::array<std::byte, 7> rest;
      co_await net::ReadFull(conn, rest);
      EXPECT_EQ(Text(rest), "payload");  // nothing beyond the request was read
    }());
  }
}

TEST(MuxStreamRequest, StatusAnswers) {
  std::vector<std::byte> refused;
  AppendStatusError("dial tcp 1.2.3.4:80: connection refused", refused);
  // Status 1, the message length as one byte (0x27 is 39), then the first 8 characters, "dial
  // tcp".
  EXPECT_EQ(std::vector<std::byte>(refused.begin(), refused.begin() + 10), Hex("01 27 6469616c20746370"));
  std::vector<std::byte> ok;
  AppendStatusOk(ok);
  EXPECT_EQ(ok, Hex("00"));
  std::vector<std::byte> long_message;
  AppendStatusError(std::string(200, 'x'), long_message);
  // The length is a varint, 7 bits per byte with the low ones first. 200 is 72 + 128, so it needs
  // two bytes: `c8` (72 with the continuation bit) and `01`.
  EXPECT_EQ(std::vector<std::byte>(long_message.begin(), long_message.begin() + 3), Hex("01 c8 01"));

  // The last two differ on purpose: a message that promises 5 bytes and brings 2 is an unexpected
  // EOF, while a stream that ends before any status gives a plain EOF.
  const std::pair<std::string, std::string> cases[] = {
      {Text(ok) + "data", ""},
      {Text(refused), "remote error: dial tcp 1.2.3.4:80: connection refused"},
      {Text(long_message), "remote error: " + std::string(200, 'x')},
      {Text(Hex("02")), "unexpected multiplex stream status 2"},
      {Text(Hex("01 05 6869")), "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& [wire, error] : cases) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      BytesConn conn(co_await asio::this_coro::executor, wire);
      Error err = co_await ReadStatus(conn);
      EXPECT_EQ(err ? err.Message() : "", error);
    }());
  }
}

TEST(MuxStreamRequest, UnreadableRequestsSayWhy) {
  // In turn: one byte of the two-byte flags, an unknown address type 7, and an IPv4 address cut
  // after two of its four bytes.
  const char* cases[] = {"00", "0000 07 01020304 0050", "0000 01 0102"};
  for (const char* hex : cases) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      BytesConn conn(co_await asio::this_coro::executor, Text(Hex(hex)));
      auto got = co_await ReadStreamRequest(conn);
      EXPECT_FALSE(got.has_value()) << hex;
      if (!got) {
        // Only the prefix is compared, since the cause after it differs from case to case.
        EXPECT_TRUE(got.error().Message().starts_with("read multiplex stream request: ")) << got.error().Message();
      }
    }());
  }
}

}  // namespace
}  // namespace ferrox::transport::mux
