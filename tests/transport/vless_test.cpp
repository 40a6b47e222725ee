// The VLESS codec: request headers as they go on the wire, the response header taken off the first
// read, datagram framing, the server's reading of a request, and the packet-address form.
#include <gtest/gtest.h>

#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "transport/socks_test_util.hpp"
#include "transport/vless/vless.hpp"

namespace ferrox::transport::vless {
namespace {

using ferrox::testing::BytesConn;
using ferrox::testing::Hex;
using ferrox::testing::ToHex;
using common::net::Addr;

constexpr std::string_view kId = "b831381d-6324-4d53-ad4f-8cda48b30811";
// The sixteen bytes of kId spaced as ToHex prints them, because the string serves both as input to
// Hex and as part of expected text compared with ToHex output.
const std::string kIdHex = "b8 31 38 1d 63 24 4d 53 ad 4f 8c da 48 b3 08 11";

// The span copies nothing, so the text must outlive it; a temporary, as in B(Hex(...)), lasts just
// to the end of the full expression.
std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string S(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(VlessCodec, RequestHeaders) {
  const Client plain = NewClient(kId, std::nullopt);
  const Client vision = NewClient(kId, Addons{std::string(kFlowVisionWire), ""});
  const auto v4 = common::net::IPAddr::V4(1, 2, 3, 4);
  // The first flag turns command 01 into 02. The last flag overrides it with 03, after which
  // neither port nor address is written, although the mux case carries both.
  DstAddr domain{false, {"a.b", {}, 443}, false};
  DstAddr udp4{true, {{}, v4, 53}, false};
  DstAddr mux{true, {{}, v4, 53}, true};
  struct Case {
    const Client& client;
    DstAddr dst;
    std::string data;
    std::string hex;
  } cases[] = {
      {plain, domain, "", "00 " + kIdHex + " 00 01 01 bb 02 03 61 2e 62"},
      {plain, udp4, "x", "00 " + kIdHex + " 00 02 00 35 01 01 02 03 04 78"},
      {plain, mux, "", "00 " + kIdHex + " 00 03"},
      {vision, domain, "",
       "00 " + kIdHex + " 12 0a 10 " + ToHex("xtls-rprx-vision") + " 01 01 bb 02 03 61 2e 62"},
  };
  // The port precedes the address: 01 bb is 443, then 02 marks a name, 03 its length and 61 2e 62
  // is "a.b". Payload follows the header directly, hence the closing 78 for "x". With a flow, the
  // addons length 12 is 18: two bytes of tag and length plus the 16 of the flow name.
  for (const auto& c : cases) EXPECT_EQ(ToHex(S(RequestHeader(c.client, c.dst, B(c.data)))), c.hex);

  // Any text names a user: the name-based id of a word.
  EXPECT_EQ(NewClient("hello", std::nullopt).id, common::utils::UUIDMap("hello"));
  auto decoded = DecodeAddons(EncodeAddons(Addons{"flow", "seed"}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Flow, "flow");
  EXPECT_EQ(decoded->Seed, "seed");
  // The field announces five bytes and one follows, so decoding must fail rather than return a
  // short flow.
  EXPECT_FALSE(DecodeAddons(B(Hex("0a 05 61"))));
}

TEST(VlessCodec, ClientConnSendsRequestFirstAndSkipsResponse) {
  ferrox::testing::CoRunner run;
  struct Case {
    std::string response;
    // In the second case the length byte 05 covers "12345", which has to be dropped before the
    // caller sees "reply".
    std::string read;  // what the first read returns, or the error text
  } cases[] = {
      {Hex("00 00") + "reply", "reply"},
      {Hex("00 05") + "12345" + "reply", "reply"},
      {Hex("01 00") + "reply", "unexpected response version"},
  };
  for (const auto& c : cases) {
    auto carrier = std::make_shared<BytesConn>(run.executor(), c.response, 64);
    Conn conn(carrier, NewClient(kId, std::nullopt), DstAddr{false, {{}, common::net::IPAddr::V4(1, 2, 3, 4), 80}, false});
    // The handshake counts as pending until the first write, since the request header travels in
    // front of that write's payload.
    EXPECT_TRUE(*conn.NeedHandshake());
    EXPECT_FALSE(run.Run(conn.Write(B("hi"))).err);
    EXPECT_FALSE(*conn.NeedHandshake());
    EXPECT_FALSE(run.Run(conn.Write(B("there"))).err);
    // One header for two writes: "there" follows "hi" with nothing between them. A header repeated
    // on the second write would show up here.
    EXPECT_EQ(ToHex(carrier->Written()), ToHex(Hex("00 " + kIdHex + " 00 01 00 50 01 01 02 03 04") + "hithere"));
    std::array<std::byte, 64> buf;
    IoResult r = run.Run(conn.Read(buf));
    EXPECT_EQ(r.err ? r.err.Message() : S(std::span(buf).first(r.n)), c.read);
  }
}

TEST(VlessCodec, DatagramsAreLengthPrefixed) {
  ferrox::testing::CoRunner run;
  const Addr remote = Addr::Udp({common::net::IPAddr::V4(9, 9, 9, 9), 53});
  // Three datagrams lie back to back: an empty one (00 00), one of eleven bytes (00 0b) and "ok"
  // (00 02).
  auto carrier = std::make_shared<BytesConn>(run.executor(), Hex("00 00 00 0b") + "hello world" + Hex("00 02") + "ok");
  PacketConn pc(carrier, remote);
  EXPECT_FALSE(run.Run(pc.WriteTo(B(""), remote)).err);
  EXPECT_FALSE(run.Run(pc.WriteTo(B("abc"), remote)).err);
  // The empty datagram left no trace on the wire, not even a zero length; just the 00 03 frame of
  // "abc" is there.
  EXPECT_EQ(ToHex(carrier->Written()), "00 00 00 03 61 62 63");
  // One byte less than "hello world" needs, which forces the short buffer error on the second
  // read.
  std::vector<std::byte> buf(10);
  auto empty = run.Run(pc.ReadFrom(buf));
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.n, 0u);
  EXPECT_EQ(empty.from, remote);
  EXPECT_EQ(run.Run(pc.ReadFrom(buf)).err.Message(), "short buffer");
  auto next = run.Run(pc.ReadFrom(buf));  // the long datagram was skipped whole
  EXPECT_EQ(S(std::span(buf).first(next.n)), "ok");
}

TEST(VlessCodec, ServerReadsRequests) {
  ferrox::testing::CoRunner run;
  struct Case {
    std::string hex;
    std::string dest;  // Destination.String(), or the error text
    uint8_t command = 0;
    std::string flow;
  } cases[] = {
      {"00 " + kIdHex + " 00 01 01 bb 02 03 61 2e 62 ff", "a.b:443", 1, ""},
      {"00 " + kIdHex + " 00 02 00 35 01 01 02 03 04", "1.2.3.4:53", 2, ""},
      {"00 " + kIdHex + " 00 01 00 50 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01", "[::1]:80", 1, ""},
      {"00 " + kIdHex + " 12 0a 10 " + ToHex("xtls-rprx-vision") + " 03", ":", 3, "xtls-rprx-vision"},
      {"01 " + kIdHex + " 00 01", "unknown version: 1", 0, ""},
      {"00 " + kIdHex + " 00 07", "unknown command: 7", 0, ""},
      {"00 " + kIdHex + " 00 01 00 50 09", "vless: unknown address type: 9", 0, ""},
      {"00 " + kIdHex + " 00 01 00 50 01 01 02", "unexpected EOF", 0, ""},
      {"00 " + kIdHex + " 00 01 00 50 02 05 61 62", "unexpected EOF", 0, ""},
  };
  for (const auto& c : cases) {
    BytesConn conn(run.executor(), Hex(c.hex));
    auto req = run.Run(ReadRequest(conn));
    // Command 0 marks a case that must fail, and dest then holds the error text. Both truncated
    // inputs, an IPv4 address of two bytes and a name of two out of five, end in the same EOF
    // error.
    if (c.command == 0) {
      ASSERT_FALSE(req) << c.hex;
      EXPECT_EQ(req.error().Message(), c.dest);
      continue;
    }
    ASSERT_TRUE(req) << c.hex << ": " << req.error().Message();
    EXPECT_EQ(req->User.String(), kId);
    EXPECT_EQ(req->Command, c.command);
    // For command 3 no address is read, so the destination stays empty and prints as ":".
    EXPECT_EQ(req->Destination.String(), c.dest);
    EXPECT_EQ(req->Addons.Flow, c.flow);
  }
}

TEST(VlessCodec, PacketAddresses) {
  const auto v4 = Addr::Udp({common::net::IPAddr::V4(8, 8, 8, 8), 53});
  auto framed = EncodePacketAddr(v4, B("abc"));
  ASSERT_TRUE(framed);
  EXPECT_EQ(ToHex(S(*framed)), "01 08 08 08 08 00 35 61 62 63");
  auto back = DecodePacketAddr(*framed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, v4);
  // The second value is the offset where the payload starts: one type byte, four of address and
  // two of port make 7.
  EXPECT_EQ(back->second, 7u);
  EXPECT_EQ(EncodePacketAddr(Addr("udp", "a.test", 53), B("x")).error().Message(), "fqdn unsupported");
  // Type 03 with a one-byte name and a port is refused, matching the encoder's refusal of names.
  // The next input stops one byte short of an IPv4 address.
  EXPECT_FALSE(DecodePacketAddr(B(Hex("03 01 61 00 35"))));
  EXPECT_FALSE(DecodePacketAddr(B(Hex("01 08 08 08"))));
}

}  // namespace
}  // namespace ferrox::transport::vless
