// The Trojan codec: the key, the request header, datagram framing both ways and the two read
// styles of the packet connection, over scripted streams that hand out a few bytes per read.
#include <gtest/gtest.h>

#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "transport/socks_test_util.hpp"
#include "transport/trojan/trojan.hpp"

namespace ferrox::transport::trojan {
namespace {

using ferrox::testing::BytesConn;
using ferrox::testing::Hex;
using ferrox::testing::ToHex;

// The length comes from the span, so a zero byte inside a header, such as in port 00 35, does not
// end the string early.
std::string Str(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// One frame as a peer would send it: address, length, line end, payload.
std::string Frame(const std::string& addr_hex, const std::string& payload, size_t length) {
  // The length is written high byte first and is not taken from the payload: 8193 is 0x2001 and
  // goes out as 20 01.
  std::string f = Hex(addr_hex);
  f.push_back(static_cast<char>(length >> 8));
  f.push_back(static_cast<char>(length & 0xff));
  return f + "\r\n" + payload;
}

TEST(TrojanCodec, KeyAndHeader) {
  // SHA-224 of "password", as any SHA-224 implementation gives it.
  EXPECT_EQ(Key("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
  // A digest has the same length for any input, so an empty password still fills the key field.
  EXPECT_EQ(Key("").size(), kKeyLength);

  const std::string key = Key("pw");
  auto header = Header(key, kCommandTCP, socks5::ParseAddr("a.test:443"));
  // After the key and a line end come the command 01, address type 03 with its name length 06, the
  // name, port 443 as 01 bb, and a second line end.
  EXPECT_EQ(Str(header), key + "\r\n" + Hex("01 03 06") + "a.test" + Hex("01 bb") + "\r\n");
  header = Header(key, kCommandUDP, socks5::ParseAddr("1.2.3.4:53"));
  EXPECT_EQ(Str(header), key + "\r\n" + Hex("03 01 01 02 03 04 00 35") + "\r\n");
}

TEST(TrojanCodec, WritePacketCutsLongDatagrams) {
  ferrox::testing::CoRunner run;
  const auto addr = socks5::ParseAddr("1.2.3.4:53");
  struct Case {
    size_t size;
    // Payload sizes of the expected frames: 20000 is 8192 + 8192 + 3616. An empty datagram still
    // makes one frame, or the peer would never see it.
    std::vector<size_t> frames;
  } cases[] = {{0, {0}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}};
  for (const auto& c : cases) {
    auto conn = std::make_shared<BytesConn>(run.executor(), "");
    const std::string payload(c.size, 'x');
    IoResult r = run.Run(WritePacket(*conn, addr, std::as_bytes(std::span(payload))));
    EXPECT_FALSE(r.err);
    // The count covers the payload alone; the bytes spent on each frame's address, length and line
    // end are left out.
    EXPECT_EQ(r.n, c.size);
    std::string want;
    for (size_t n : c.frames) want += Frame("01 01 02 03 04 00 35", std::string(n, 'x'), n);
    EXPECT_EQ(ToHex(conn->Written()), ToHex(want)) << c.size;
  }
}

TEST(TrojanCodec, ReadFromDeliversLongDatagramsInPieces) {
  ferrox::testing::CoRunner run;
  std::string payload(1000, 'p');
  auto conn = std::make_shared<BytesConn>(
      run.executor(), Frame("01 0a 00 00 01 00 35", payload, 1000) + Frame("04" + std::string(30, '0') + "01 01 bb", "", 0),
      2000);
  PacketConn pc(conn);
  std::vector<std::byte> buf(300);
  // One frame of 1000 bytes takes four reads, 3 * 300 + 100. The connection has to keep the rest
  // of the frame and its sender between calls, since the address is on the wire only once.
  for (size_t want : {300, 300, 300, 100}) {
    auto r = run.Run(pc.ReadFrom(buf));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.n, want);
    EXPECT_EQ(r.from.String(), "10.0.0.1:53");
  }
  // With the first frame used up, this read parses the next header. A zero-length datagram is a
  // success with n = 0, not the end of the stream.
  auto empty = run.Run(pc.ReadFrom(buf));
  ASSERT_FALSE(empty.err) << empty.err.Message();
  EXPECT_EQ(empty.n, 0u);
  EXPECT_EQ(empty.from.String(), "[::1]:443");
}

TEST(TrojanCodec, BadFramesFailBothReadStyles) {
  ferrox::testing::CoRunner run;
  struct Case {
    std::string input;
    size_t buf;
    // Compared as a prefix, so the detail after it is free. The rows are: one byte over the 8192
    // limit, a host name where an IP is needed, an unknown address type, and an address cut after
    // four of its seven bytes.
    std::string error;
  } cases[] = {
      {Frame("01 01 02 03 04 00 35", std::string(8193, 'x'), 8193), 512, "packet invalid"},
      {Frame("03 06 61 2e 74 65 73 74 00 35", "x", 1), 512, "parse addr error"},
      {Frame("05 01 02 03 04 00 35", "x", 1), 512, "read addr error"},
      {Frame("01 01 02 03", "", 0).substr(0, 4), 512, "read addr error"},
  };
  for (const auto& c : cases) {
    PacketConn from_read(std::make_shared<BytesConn>(run.executor(), c.input));
    std::vector<std::byte> buf(c.buf);
    auto r = run.Run(from_read.ReadFrom(buf));
    EXPECT_EQ(r.err.Message().substr(0, c.error.size()), c.error);

    // A failed read has already consumed input, so the second read style gets its own connection
    // over the same bytes.
    PacketConn from_wait(std::make_shared<BytesConn>(run.executor(), c.input));
    auto w = run.Run(from_wait.WaitReadFrom());
    EXPECT_EQ(w.err.Message().substr(0, c.error.size()), c.error);
  }
  // The address is read into the caller's buffer, which must hold the longest one.
  PacketConn small(std::make_shared<BytesConn>(run.executor(), Frame("01 01 02 03 04 00 35", "x", 1)));
  // The longest address is a type byte, a length byte, a 255-byte name and a 2-byte port, 259 in
  // all. 258 is one short and is refused, though this address needs only 7.
  std::vector<std::byte> buf(258);
  EXPECT_EQ(run.Run(small.ReadFrom(buf)).err.Message(), "read addr error");
}

TEST(TrojanCodec, WaitReadFromHandsOutPooledPayloads) {
  ferrox::testing::CoRunner run;
  PacketConn pc(std::make_shared<BytesConn>(
      run.executor(), Frame("01 01 02 03 04 00 35", "hello", 5) + Frame("01 01 02 03 04 00 36", "", 0)));
  auto r = run.Run(pc.WaitReadFrom());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Str(r.data), "hello");
  EXPECT_EQ(r.addr.String(), "1.2.3.4:53");
  // An empty datagram still reports its sender; port 00 36 is 54, which tells this frame from the
  // first.
  auto empty = run.Run(pc.WaitReadFrom());
  ASSERT_FALSE(empty.err);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.addr.String(), "1.2.3.4:54");
  // Input that ends between two frames is a plain EOF, unlike input that ends inside an address.
  EXPECT_TRUE(run.Run(pc.WaitReadFrom()).err.IsEOF());
}

}  // namespace
}  // namespace ferrox::transport::trojan
