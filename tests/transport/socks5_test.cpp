// The SOCKS5 codec: every address form both ways, the datagram header, and both handshakes
// against scripted peers that deliver their bytes a few at a time.
#include <gtest/gtest.h>

#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/socks_test_util.hpp"

namespace ferrox::transport::socks5 {
namespace {

using testing::BytesConn;
using testing::Hex;
using testing::ToHex;

// Prints the encoded bytes and not the text form, so two addresses that print alike but are
// encoded differently are still told apart.
std::string HexOf(const Addr& a) { return ToHex(std::string(a.Bytes().begin(), a.Bytes().end())); }
// A view into `s`, which must outlive it. Results that point into the datagram depend on the same
// string.
std::span<const uint8_t> U8(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Socks5Addr, ParseAndPrintEveryForm) {
  struct Case {
    std::string text;
    std::string hex;      // "" when the text gives none
    std::string printed;  // String() of the result
  };
  const std::string name255(255, 'a');
  // The first byte gives the form: 01 IPv4, 03 a name with its length, 04 IPv6, and the port comes
  // last. A mapped IPv6 address is stored as plain IPv4. An empty host is a valid name of length
  // 0. A port outside 0 to 65535, a missing port or a name of 256 bytes gives an empty address.
  const std::vector<Case> cases = {
      {"1.2.3.4:80", "01 01 02 03 04 00 50", "1.2.3.4:80"},
      {"[::ffff:1.2.3.4]:80", "01 01 02 03 04 00 50", "1.2.3.4:80"},
      {"[2001:db8::1]:443", "04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb", "[2001:db8::1]:443"},
      {"example.com:53", "03 0b 65 78 61 6d 70 6c 65 2e 63 6f 6d 00 35", "example.com:53"},
      {":0", "03 00 00 00", ":0"},
      {"a.b:65536", "", ""},
      {"a.b:-1", "", ""},
      {"no-port", "", ""},
      {std::string(256, 'a') + ":80", "", ""},
  };
  for (const auto& c : cases) {
    Addr a = ParseAddr(c.text);
    EXPECT_EQ(HexOf(a), ToHex(Hex(c.hex))) << c.text;
    // An empty result has no text to compare.
    if (!a.empty()) EXPECT_EQ(a.String(), c.printed) << c.text;
  }
  Addr longest = ParseAddr(name255 + ":80");
  // The longest form is 1 type byte, 1 length byte, 255 name bytes and 2 port bytes, 259 in all.
  EXPECT_EQ(longest.size(), kMaxAddrLen);
  EXPECT_EQ(longest.String(), name255 + ":80");
}

TEST(Socks5Addr, FromSocketAddresses) {
  using common::net::AddrPort;
  using common::net::IPAddr;
  auto mapped = *IPAddr::Parse("::ffff:1.2.3.4");
  // The standard-address form keeps a mapped address as IPv6; the socket form unmaps it.
  EXPECT_EQ(HexOf(AddrFromStdAddrPort(AddrPort{mapped, 80})),
            "04 00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04 00 50");
  // An IPAddr without a value is encoded as the IPv6 address ::, so this form still gives a full
  // address.
  EXPECT_EQ(HexOf(AddrFromStdAddrPort(AddrPort{IPAddr(), 1})),
            "04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01");
  EXPECT_EQ(HexOf(ParseAddrToSocksAddr(common::net::Addr::Tcp(AddrPort{mapped, 80}))), "01 01 02 03 04 00 50");
  // The zone "eth0" has no place in the encoding and is dropped.
  EXPECT_EQ(HexOf(ParseAddrToSocksAddr(common::net::Addr::Udp(AddrPort{*IPAddr::Parse("fe80::1%eth0"), 53}))),
            "04 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35");
  EXPECT_EQ(HexOf(ParseAddrToSocksAddr(common::net::Addr("tcp", "example.com", 443))),
            "03 0b 65 78 61 6d 70 6c 65 2e 63 6f 6d 01 bb");
  // Unlike the empty IPAddr above, an empty socket address gives an empty result.
  EXPECT_TRUE(ParseAddrToSocksAddr(common::net::Addr()).empty());

  EXPECT_EQ(ParseAddr("1.2.3.4:53").UDPAddr()->String(), "1.2.3.4:53");
  EXPECT_EQ(ParseAddr("[::1]:53").UDPAddr()->String(), "[::1]:53");
  // A name isn't resolved here; it simply has no UDP address.
  EXPECT_FALSE(ParseAddr("example.com:53").UDPAddr());
  // For an unknown type, here 9, neither host nor port is printed and only the separator is left.
  EXPECT_EQ(Addr(std::vector<uint8_t>{9, 1, 2}).String(), ":");
}

// Runs the same bytes through SplitAddr, which cuts an address off the front of a buffer, and
// ReadAddr, which takes it from a stream. Both must agree on valid input, but only ReadAddr tells
// why it failed.
TEST(Socks5Addr, SplitAndReadRefuseShortAndUnknownInput) {
  struct Case {
    std::string hex;
    std::string split;     // hex of SplitAddr, "" for none
    std::string read_err;  // "" when ReadAddr succeeds
  };
  // The first row has a byte ff behind the address, which must not become part of it. "EOF" means
  // the stream ended before a field's first byte, as with 03 and no length. "unexpected EOF" means
  // it ended inside a field, as with two of three name bytes.
  const std::vector<Case> cases = {
      {"01 0a 00 00 01 00 50 ff", "01 0a 00 00 01 00 50", ""},
      {"01 0a 00 00 01 00", "", "unexpected EOF"},
      {"03 03 61 2e 62 01 bb", "03 03 61 2e 62 01 bb", ""},
      {"03 03 61 2e", "", "unexpected EOF"},
      {"03", "", "EOF"},
      {"04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35", "04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 35", ""},
      {"04 00 00", "", "unexpected EOF"},
      {"05 01 02 03 04 00 50", "", "SOCKS error: 8"},
      {"", "", "EOF"},
  };
  testing::CoRunner run;
  for (const auto& c : cases) {
    const std::string raw = Hex(c.hex);
    EXPECT_EQ(HexOf(SplitAddr(U8(raw))), ToHex(Hex(c.split))) << c.hex;
    BytesConn conn(run.executor(), raw);
    auto got = run.Run(ReadAddr(conn));
    if (c.read_err.empty()) {
      ASSERT_TRUE(got) << c.hex << ": " << got.error().Message();
      EXPECT_EQ(HexOf(*got), ToHex(Hex(c.split))) << c.hex;
    } else {
      ASSERT_FALSE(got) << c.hex;
      EXPECT_EQ(got.error().Message(), c.read_err) << c.hex;
    }
  }
  BytesConn bad(run.executor(), Hex("07"));
  // The error also carries the reply code, so a server can answer with it. One byte is enough: the
  // type is refused before more is read.
  EXPECT_EQ(ReplyCodeOf(run.Run(ReadAddr(bad)).error()), kErrAddressNotSupported);
}

TEST(Socks5UDP, DecodeAndEncode) {
  struct Case {
    std::string hex;
    std::string err;
    std::string addr;
    std::string payload;
  };
  // A datagram starts with two reserved zero bytes and a fragment number, which must be zero as
  // well. Then come the address and the payload. In the fourth row the name claims 0a = 10 bytes
  // but only 5 follow, so the header can't be read. The last row is complete with an empty
  // payload.
  const std::vector<Case> cases = {
      {"00 00 00 01", "insufficient length of packet", "", ""},
      {"00 01 00 01 01 02 03 04 00 35", "reserved fields should be zero", "", ""},
      {"00 00 01 01 01 02 03 04 00 35", "discarding fragmented payload", "", ""},
      {"00 00 00 03 0a 61 62 63 64 65", "failed to read UDP header", "", ""},
      {"00 00 00 09 01 02 03 04 00 35", "failed to read UDP header", "", ""},
      {"00 00 00 01 01 02 03 04 00 35 68 69", "", "1.2.3.4:53", "hi"},
      {"00 00 00 03 01 61 00 35", "", "a:53", ""},
  };
  for (const auto& c : cases) {
    const std::string raw = Hex(c.hex);
    auto got = DecodeUDPPacket(U8(raw));
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.hex;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.hex;
    EXPECT_EQ(got->addr.String(), c.addr);
    EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), c.payload);
    // The payload is a view into the datagram.
    EXPECT_EQ(reinterpret_cast<const char*>(got->payload.data()), raw.data() + raw.size() - c.payload.size());
  }

  const std::string payload = "0123456789";
  auto packet = EncodeUDPPacket(ParseAddr("1.2.3.4:53"), U8(payload));
  ASSERT_TRUE(packet);
  // Three zero bytes go before the address: the reserved field and fragment number 0.
  EXPECT_EQ(ToHex(std::string(packet->begin(), packet->end())),
            ToHex(Hex("00 00 00 01 01 02 03 04 00 35") + payload));
  // An empty address, such as ParseAddr returns for bad text, is refused and doesn't produce a
  // datagram without a destination.
  EXPECT_EQ(EncodeUDPPacket(Addr(), U8(payload)).error().Message(), "address is invalid");
}

struct ServerCase {
  std::string name;
  std::string input;  // hex of what the client sends
  bool with_auth;
  std::string written;  // hex of the server's answers
  std::string err;
  std::string user;
  // 0 stands for a request that was never fully reached.
  uint8_t command;
  // "" means the target isn't compared.
  std::string target;
};

TEST(Socks5Server, Handshakes) {
  // The connection was accepted on 127.0.0.1:7891.
  const std::string ok_reply = "05 00 00 01 7f 00 00 01 1e d3";
  const std::string connect = "05 01 00 01 01 02 03 04 00 50";
  // An input is the greeting, perhaps the credentials, and the request, sent without waiting for
  // answers. In "05 02 00 02 01 01 75 01 70" two methods are offered, 00 and 02. The server picks
  // 02 and reads user "u" and password "p", so it writes 05 02 and then 01 00. Without an
  // authenticator it prefers 00, but still takes any credentials from a client that offers only
  // 02. Bind is refused without a reply, yet its command and target are reported.
  const std::vector<ServerCase> cases = {
      {"no auth", "05 01 00" + connect, false, "05 00" + ok_reply, "", "", kCmdConnect, "1.2.3.4:80"},
      {"auth chosen over none", "05 02 00 02 01 01 75 01 70" + connect, true, "05 02 01 00" + ok_reply, "", "u",
       kCmdConnect, "1.2.3.4:80"},
      {"credentials-only client without auth", "05 01 02 01 01 78 01 79" + connect, false, "05 02 01 00" + ok_reply,
       "", "x", kCmdConnect, "1.2.3.4:80"},
      {"both offered without auth", "05 02 00 02" + connect, false, "05 00" + ok_reply, "", "", kCmdConnect,
       "1.2.3.4:80"},
      {"empty user name", "05 01 02 01 00", true, "05 02 01 01", "auth failed", "", 0, ""},
      {"empty password", "05 01 02 01 01 75 00", true, "05 02 01 01", "auth failed", "u", 0, ""},
      {"wrong password", "05 01 02 01 01 75 01 71", true, "05 02 01 01", "auth failed", "u", 0, ""},
      {"udp associate", "05 01 00 05 03 00 01 00 00 00 00 00 00", false, "05 00" + ok_reply, "", "", kCmdUDPAssociate,
       "0.0.0.0:0"},
      {"bind gets no reply", "05 01 00 05 02 00 01 01 02 03 04 00 50", false, "05 00", "SOCKS error: 7", "", kCmdBind,
       "1.2.3.4:80"},
      {"unknown address type", "05 01 00 05 01 00 05 01 02", false, "05 00", "SOCKS error: 8", "", kCmdConnect, ""},
      {"truncated request", "05 01 00 05 01", false, "05 00", "unexpected EOF", "", 0, ""},
      // Only version 5, in the greeting and in the request; no reply to either.
      {"greeting of version 4", "04 01 00" + connect, false, "", "SOCKS version error", "", 0, ""},
      {"request of version 4", "05 01 00 04 01 00 01 01 02 03 04 00 50", false, "05 00", "SOCKS version error", "", 0,
       ""},
      {"request of version 4 after auth", "05 01 02 01 01 75 01 70 04 01 00 01 01 02 03 04 00 50", true,
       "05 02 01 00", "SOCKS version error", "u", 0, ""},
  };
  testing::CoRunner run;
  testing::MapAuth auth(std::map<std::string, std::string>{{"u", "p"}});
  for (const auto& c : cases) {
    BytesConn conn(run.executor(), Hex(c.input));
    // The success reply carries this address as the bound one: 7f 00 00 01 and 1e d3, which is
    // 7891. It must be set before the handshake runs.
    conn.local_ = common::net::Addr::Tcp({*common::net::IPAddr::Parse("127.0.0.1"), 7891});
    ServerResult r = run.Run(ServerHandshake(conn, c.with_auth ? &auth : nullptr));
    EXPECT_EQ(ToHex(conn.Written()), ToHex(Hex(c.written))) << c.name;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.name;
    // Checked on failures too: a wrong password still reports "u", while an empty user name
    // reports nothing.
    EXPECT_EQ(r.user, c.user) << c.name;
    // A failed case that expects 0 isn't compared, since the result's command has no meaning
    // before a request was read. Refused requests such as bind are compared.
    if (c.err.empty() || c.command != 0) EXPECT_EQ(r.command, c.command) << c.name;
    if (!c.target.empty()) EXPECT_EQ(r.target.String(), c.target) << c.name;
  }
}

TEST(Socks5Client, Handshakes) {
  struct Case {
    std::string name;
    std::optional<User> user;
    // All answers are there from the start; the client reads them step by step as it goes.
    std::string server;   // hex of the server's answers
    std::string written;  // hex of what the client must send
    std::string err;
    std::string bound;
  };
  // Command 1 for the name "a.b" (length 03) and port 0x01bb = 443.
  const std::string request = "05 01 00 03 03 61 2e 62 01 bb";
  const std::string bound_reply = "05 00 00 01 0a 00 00 02 13 88";
  // The client offers exactly one method: 00 without credentials, 02 with them. It never falls
  // back, so a server asking for 02 from a client without credentials ends the handshake. An empty
  // password is still sent, as length 00. A user name of 256 bytes doesn't fit the one-byte length
  // and is refused before anything is written.
  const std::vector<Case> cases = {
      {"no credentials", std::nullopt, "05 00" + bound_reply, "05 01 00" + request, "", "10.0.0.2:5000"},
      {"credentials", User{"u", "pw"}, "05 02 01 00" + bound_reply, "05 01 02 01 01 75 02 70 77" + request, "",
       "10.0.0.2:5000"},
      {"empty password sent as such", User{"u", ""}, "05 02 01 00" + bound_reply, "05 01 02 01 01 75 00" + request,
       "", "10.0.0.2:5000"},
      {"refused request", std::nullopt, "05 00 05 05 00 01 00 00 00 00 00 00", "05 01 00" + request,
       "SOCKS error: 5", ""},
      {"wrong version", std::nullopt, "04 00", "05 01 00", "SOCKS version error", ""},
      {"auth asked without credentials", std::nullopt, "05 02", "05 01 00", "auth failed", ""},
      {"credentials rejected", User{"u", "p"}, "05 02 01 01", "05 01 02 01 01 75 01 70", "rejected username/password",
       ""},
      {"no acceptable method", std::nullopt, "05 ff", "05 01 00", "SOCKS need auth", ""},
      {"user name too long", User{std::string(256, 'u'), ""}, "", "",
       "SOCKS5 user name or password longer than 255 bytes", ""},
      {"server gone", std::nullopt, "05", "05 01 00", "unexpected EOF", ""},
  };
  testing::CoRunner run;
  for (const auto& c : cases) {
    BytesConn conn(run.executor(), Hex(c.server));
    auto r = run.Run(ClientHandshake(conn, ParseAddr("a.b:443"), kCmdConnect, c.user));
    // Compared for failures too, which shows where the client stopped. After "wrong version", for
    // example, only the greeting was sent and no request.
    EXPECT_EQ(ToHex(conn.Written()), ToHex(Hex(c.written))) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->String(), c.bound) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

}  // namespace
}  // namespace ferrox::transport::socks5
