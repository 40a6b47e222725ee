// Wire forms of both protocol versions against fixed vectors, the obfuscators, the port list and
// the reassembly rules.
#include <gtest/gtest.h>

#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "support/hex_bytes.hpp"
#include "transport/hysteria/defrag.hpp"
#include "transport/hysteria/hop.hpp"
#include "transport/hysteria/obfs.hpp"
#include "transport/hysteria/v1/protocol.hpp"
#include "transport/hysteria/v2/protocol.hpp"

namespace ferrox::transport::hysteria {
namespace {

using test::HexBytes;
using test::HexText;

// The view doesn't own its bytes, so the string behind it must outlive whatever holds the span;
// Text copies and has no such limit.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
// Expected hex is built with this, so n counts repeats of the string and not characters:
// Repeat("41", 70) is 140 digits, or 70 bytes of 'A'.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HysteriaObfs, SalamanderVectorAndRoundTrips) {
  SaltedXor salamander("hunter2-salamander", SaltedXor::Hash::kBlake2b256);
  const auto salt = HexBytes("0011223344556677");
  EXPECT_EQ(HexText(salamander.KeyStream(salt)), "0a2c277b0914cf435493aff9140b850b82f665a0bba812938028e21d0e869e59");
  std::vector<std::byte> plain;
  // These 40 bytes outrun the 32-byte key stream on purpose: the last eight check that it starts
  // over. Byte 32 is 0x60, XORed with key byte 0 (0x0a) to give 0x6a.
  for (int i = 0x40; i < 0x68; ++i) plain.push_back(std::byte(i));
  // The extra 8 bytes hold the salt, which goes first and in clear so that the receiver can derive
  // the same key stream.
  std::vector<std::byte> out(plain.size() + 8);
  salamander.Apply(salt, plain, out);
  EXPECT_EQ(HexText(out),
            "00112233445566774a6d65384d5189041cdae5b25846cb44d2a737f3effd44c4d871b84652dbc0066a4d45186d71a924");

  // Both schemes: fresh salts, exact overhead, and nothing but garbage under another password;
  // datagrams no longer than the salt are dropped.
  for (auto hash : {SaltedXor::Hash::kBlake2b256, SaltedXor::Hash::kSha256}) {
    SaltedXor a("secret", hash), b("other", hash);
    const size_t salt_size = hash == SaltedXor::Hash::kSha256 ? 16 : 8;
    std::vector<std::byte> o1(plain.size() + salt_size), o2(o1.size()), back(plain.size());
    ASSERT_EQ(a.Obfuscate(plain, o1), plain.size() + salt_size);
    a.Obfuscate(plain, o2);
    // The same plaintext under the same password must differ between calls, which only a new salt
    // for the second call can bring about.
    EXPECT_NE(o1, o2);
    ASSERT_EQ(a.Deobfuscate(o1, back), plain.size());
    EXPECT_EQ(back, plain);
    // The scheme carries no checksum, so a wrong password isn't reported; the result is ignored
    // and the content compared. The buffer still holds the right plaintext from the call before,
    // so the next check also proves that it was overwritten.
    b.Deobfuscate(o1, back);
    EXPECT_NE(back, plain);
    EXPECT_EQ(a.Deobfuscate(std::span(o1).first(salt_size), back), 0u);
    // A destination one byte too short yields 0 rather than a truncated packet.
    std::vector<std::byte> small(plain.size() - 1);
    EXPECT_EQ(a.Deobfuscate(o1, small), 0u);
  }
}

TEST(HysteriaObfs, PortLists) {
  struct Case {
    const char* text;
    std::vector<uint16_t> ports;
    const char* error;
  };
  // Ports keep the order of the text and duplicates stay, while a reversed range is put in
  // ascending order. A null error marks a list that must parse; otherwise the message tells a bad
  // single port from a bad range.
  const Case cases[] = {
      {"80-82,443,443", {80, 81, 82, 443, 443}, nullptr},
      {"82-80", {80, 81, 82}, nullptr},
      {"1-2-3", {}, "invalid port range"},
      {"80,", {}, "invalid port"},
      {"", {}, "invalid port"},
      {"65536", {}, "invalid port"},
      {"80-x", {}, "invalid port range"},
      {" 80", {}, "invalid port"},
  };
  for (const auto& c : cases) {
    auto r = ParsePorts(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.ports) << c.text;
    }
  }
  // Both ends count, which makes 65536 ports. This is the edge where a 16-bit loop counter would
  // wrap from 65535 to 0 and never finish.
  auto all = ParsePorts("0-65535");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 65536u);
}

TEST(HysteriaDefrag, ReassemblyRules) {
  const std::string a = "aaa", b = "bbb", c = "cc";
  // Arguments are packet ID, fragment index, fragment count and data. The fragment only views its
  // string, which is why the pieces are named variables that live as long as the test.
  auto frag = [](uint16_t id, uint8_t i, uint8_t n, const std::string& s) { return Fragment{id, i, n, Bytes(s)}; };
  Defragger d;
  // Out of order joins in fragment order.
  EXPECT_FALSE(d.Feed(frag(9, 2, 3, c)));
  EXPECT_FALSE(d.Feed(frag(9, 0, 3, a)));
  auto whole = d.Feed(frag(9, 1, 3, b));
  ASSERT_TRUE(whole);
  EXPECT_EQ(Text(*whole), "aaabbbcc");
  // Another packet in between discards the first: nothing is delivered.
  EXPECT_FALSE(d.Feed(frag(1, 0, 3, a)));
  EXPECT_FALSE(d.Feed(frag(1, 2, 3, c)));
  EXPECT_FALSE(d.Feed(frag(2, 0, 3, a)));
  // This would have been the last piece of packet 1, but packet 2 has already taken its place, so
  // the two earlier pieces are gone.
  EXPECT_FALSE(d.Feed(frag(1, 1, 3, b)));
  // A fragment beyond its count is dropped; a repeated one does not complete the packet; counts
  // of 0 and 1 deliver at once.
  EXPECT_FALSE(d.Feed(frag(3, 3, 3, a)));
  EXPECT_FALSE(d.Feed(frag(3, 0, 2, a)));
  EXPECT_FALSE(d.Feed(frag(3, 0, 2, b)));
  // The first copy of fragment 0 wins: had the repeat replaced it, the result would be "bbbbbb".
  EXPECT_EQ(Text(*d.Feed(frag(3, 1, 2, b))), "aaabbb");
  // Index 5 lies beyond the count, yet the data is delivered: with a count of 0 or 1 the index
  // isn't looked at.
  EXPECT_EQ(Text(*d.Feed(frag(7, 5, 0, c))), "cc");
  EXPECT_EQ(Text(*d.Feed(frag(0, 0, 1, c))), "cc");
}

TEST(HysteriaV1Wire, RequestsAndUdpMessages) {
  EXPECT_EQ(HexText(*v1::EncodeClientRequest({true, "", 0})), "0100000000");
  // The literal is split by field: one version byte, two 64-bit big-endian numbers, then a 2-byte
  // length and the text.
  EXPECT_EQ(HexText(*v1::EncodeClientHello(1, 2, "ab")), "03" "0000000000000001" "0000000000000002" "0002" "6162");
  // One byte more than a 16-bit length can express, so encoding has to fail instead of writing a
  // wrapped length of 0.
  EXPECT_FALSE(v1::EncodeClientRequest({false, std::string(65536, 'a'), 80}).has_value());

  const auto data = HexBytes("010203");
  std::vector<std::byte> out;
  v1::AppendUdpMessage(out, {9, "example.com", 53, 0, 0, 1, data});
  // The header takes 14 fixed bytes plus the host: 14 + 11 + 3 bytes of data = 28.
  ASSERT_EQ(out.size(), 28u);
  auto m = v1::ParseUdpMessage(out);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->host, "example.com");
  EXPECT_EQ(m->port, 53);
  EXPECT_EQ(HexText(m->data), "010203");
  // A data length one off either way is refused.
  auto longer = out;
  longer.push_back(std::byte{0});
  EXPECT_EQ(v1::ParseUdpMessage(longer).error().Message(), "invalid data length");
  EXPECT_EQ(v1::ParseUdpMessage(std::span(out).first(out.size() - 1)).error().Message(), "invalid data length");
  EXPECT_FALSE(v1::ParseUdpMessage(std::span(out).first(10)).has_value());

  // 3000 bytes to a 10-byte host with 1200-byte datagrams: 1176, 1176 and 648.
  std::vector<std::byte> big(3000, std::byte{7});
  // The header repeats in each datagram and takes 14 + 10 = 24 bytes, leaving 1200 - 24 = 1176 for
  // data; the last one carries 3000 - 2 * 1176 = 648.
  auto dgrams = v1::EncodeUdpDatagrams({1, "10.0.0.1:1", 53, 0, 0, 1, big}, 1200);
  ASSERT_TRUE(dgrams.has_value());
  ASSERT_EQ(dgrams->size(), 3u);
  const size_t sizes[] = {1176, 1176, 648};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(v1::ParseUdpMessage((*dgrams)[i])->data.size(), sizes[i]);
}

namespace v2t {

using namespace v2;

TEST(Hysteria2Wire, TcpRequestsAndResponses) {
  // The type 0x401 is written as the varint 4401, then come the address length 0e (14), the
  // address and the padding length. 70 is past 63, the largest one-byte varint, so it becomes
  // 4046.
  EXPECT_EQ(HexText(EncodeTcpRequest("192.0.2.10:443", std::string(70, 'A'))),
            "44010e3139322e302e322e31303a3434334046" + Repeat("41", 70));
  EXPECT_EQ(HexText(EncodeTcpRequest("192.0.2.10:443", "")), "44010e3139322e302e322e31303a34343300");
  EXPECT_EQ(HexText(EncodeTcpRequest("[2001:db8::1]:8443", "xyz")), "4401125b323030313a6462383a3a315d3a383434330378797a");
  EXPECT_EQ(HexText(EncodeTcpResponse(true, "Connected", "xxxx")), "0009436f6e6e65637465640478787878");
  EXPECT_EQ(HexText(EncodeTcpResponse(false, "connection refused", "")),
            "0112636f6e6e656374696f6e2072656675736564" "00");

  testing::CoRunner run;
  struct ReqCase {
    std::string hex;  // after the type varint
    const char* address;  // nullptr: refused
  };
  // The top two bits of a varint give its size and the rest its value: 4801 is 0x0801 = 2049, and
  // 5001 is 0x1001 = 4097.
  const ReqCase requests[] = {
      {"0e3139322e302e322e31303a343433" "4046" + Repeat("41", 69), nullptr},  // padding cut short
      {"0e3139322e302e322e31303a343433" "4046" + Repeat("41", 70), "192.0.2.10:443"},
      {"0e3139322e302e322e31303a343433" "03787878", "192.0.2.10:443"},
      {"4e3139322e302e322e31303a343433" "00", nullptr},  // 2-byte varint 0x0e31: long, stream ends
      {"00" "00", nullptr},                               // empty address
      {"48013131" "00", nullptr},                         // 2049 bytes claimed
      {"0161" "5001", nullptr},                           // padding of 4097
  };
  for (const auto& c : requests) {
    auto bytes = HexBytes(c.hex);
    // The connection serves just these bytes and then ends, so a length that promises more than is
    // there meets the end of the stream.
    testing::BytesConn conn(run.executor(), Text(bytes));
    auto r = run.Run(ReadTcpRequest(conn));
    if (c.address) {
      ASSERT_TRUE(r.has_value()) << c.hex << ": " << r.error().Message();
      EXPECT_EQ(*r, c.address);
    } else {
      EXPECT_FALSE(r.has_value()) << c.hex;
    }
  }
  struct RespCase {
    std::string hex;
    int ok;  // -1: error
    const char* message;
  };
  const RespCase responses[] = {
      {"0009436f6e6e65637465640478787878", 1, "Connected"},
      {"0112636f6e6e656374696f6e2072656675736564" "00", 0, "connection refused"},
      {"02" "00" "00", 0, ""},           // any status but 0 is a failure
      {"00" "4801", -1, ""},              // message of 2049
      {"00" "00" "5001", -1, ""},         // padding of 4097
      {"00" "05" "6162", -1, ""},         // cut short
  };
  for (const auto& c : responses) {
    testing::BytesConn conn(run.executor(), Text(HexBytes(c.hex)));
    auto r = run.Run(ReadTcpResponse(conn));
    // Two kinds of failure are kept apart: a malformed or cut response is an error, while a
    // well-formed refusal is a value with ok false and the server's message.
    if (c.ok < 0) {
      EXPECT_FALSE(r.has_value()) << c.hex;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.hex;
    EXPECT_EQ(r->ok, c.ok == 1) << c.hex;
    EXPECT_EQ(r->message, c.message);
  }
}

TEST(Hysteria2Wire, VarintsAndUdpMessages) {
  // The values cover each encoded size: 1, 2, 4 and 8 bytes, marked by the top bits 00, 01, 10 and
  // 11. For example, 15293 is 0x3bbd and becomes 0x7bbd with the 01 mark.
  for (auto [v, hex] : {std::pair<uint64_t, const char*>{37, "25"}, {15293, "7bbd"}, {494878333, "9d7f3e7d"},
                        {0x401, "4401"}, {151288809941952652ull, "c2197c5eff14e88c"}}) {
    std::vector<std::byte> out;
    AppendVarint(out, v);
    EXPECT_EQ(HexText(out), hex);
    std::span<const std::byte> in(out);
    uint64_t back = 0;
    ASSERT_TRUE(ReadVarint(in, back));
    EXPECT_EQ(back, v);
  }

  const auto payload = HexBytes("abcd01000001000000000000");
  std::vector<std::byte> out;
  AppendUdpMessage(out, UdpMessage{1, 0, 0, 1, "192.0.2.53:53", payload});
  // Session (4 bytes), packet ID (2), fragment index and count (1 each), then the address behind
  // its varint length, 0d for 13. Unlike version 1 there is no data length: the data runs to the
  // end of the datagram.
  EXPECT_EQ(HexText(out), "00000001000000010d3139322e302e322e35333a3533abcd01000001000000000000");
  const auto dead = HexBytes("dead");
  // AppendUdpMessage adds to what the buffer holds, so it has to be emptied before the next
  // vector.
  out.clear();
  AppendUdpMessage(out, UdpMessage{7, 0x1234, 1, 3, "[2001:db8::1]:8443", dead});
  EXPECT_EQ(HexText(out), "0000000712340103125b323030313a6462383a3a315d3a38343433dead");
  auto m = ParseUdpMessage(out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->session, 7u);
  EXPECT_EQ(m->packet_id, 0x1234);
  EXPECT_EQ(m->frag_id, 1);
  EXPECT_EQ(m->frag_count, 3);
  EXPECT_EQ(m->address, "[2001:db8::1]:8443");
  EXPECT_EQ(HexText(m->data), "dead");

  // Malformed datagrams: short, no payload byte, empty or oversized address, cut varint.
  for (const char* bad : {"00000001000000", "00000001000000010d3139322e302e322e35333a3533",
                          "000000010000000100ab", "0000000100000001" "4801" "61", "0000000100000001" "40"}) {
    EXPECT_FALSE(ParseUdpMessage(HexBytes(bad))) << bad;
  }

  // 3000 bytes to a 14-byte address with 1200-byte datagrams: 1177, 1177 and 646 bytes, one
  // packet ID, fragments in order; a small message stays whole.
  std::vector<std::byte> big(3000);
  // The pattern repeats every 256 bytes, which doesn't divide the fragment size of 1177, so
  // fragments joined in the wrong order would not compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = std::byte(i * 7);
  // The header is 8 fixed bytes, 1 for the address length and 14 for the address, 23 in all; 1200
  // - 23 = 1177.
  auto dgrams = EncodeUdpDatagrams(UdpMessage{5, 0, 0, 1, "192.0.2.10:443", big}, 1200);
  ASSERT_EQ(dgrams.size(), 3u);
  Defragger d;
  std::optional<std::vector<std::byte>> whole;
  const size_t sizes[] = {1177, 1177, 646};
  for (size_t i = 0; i < 3; ++i) {
    auto f = ParseUdpMessage(dgrams[i]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data.size(), sizes[i]);
    EXPECT_EQ(f->frag_id, i);
    EXPECT_EQ(f->frag_count, 3);
    // The message went in with packet ID 0, so the encoder chose this one itself when it had to
    // split.
    EXPECT_NE(f->packet_id, 0);
    EXPECT_EQ(f->packet_id, ParseUdpMessage(dgrams[0])->packet_id);
    // Each round overwrites the result, so the check after the loop sees what the third fragment
    // returned, the one that completes the packet.
    whole = d.Feed({f->packet_id, f->frag_id, f->frag_count, f->data});
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, big);
  auto one = EncodeUdpDatagrams(UdpMessage{5, 0, 0, 1, "192.0.2.10:443", payload}, 1200);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(ParseUdpMessage(one[0])->frag_count, 1);
  // More than 255 fragments, or no room beside the header: not sendable.
  EXPECT_TRUE(EncodeUdpDatagrams(UdpMessage{5, 0, 0, 1, "192.0.2.10:443", big}, 23 + 11).empty());
  // A limit of 23 is used up by the header alone. The limit above leaves 11 bytes per datagram,
  // and 3000 bytes would then need 273 fragments, too many for the one-byte count.
  EXPECT_TRUE(EncodeUdpDatagrams(UdpMessage{5, 0, 0, 1, "192.0.2.10:443", big}, 23).empty());
}

}  // namespace v2t
}  // namespace
}  // namespace ferrox::transport::hysteria
