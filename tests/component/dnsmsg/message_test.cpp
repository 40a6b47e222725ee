/*
 * Tests the DNS message codec from both sides: messages built in memory are packed, parsed back
 * and compared, while hand-written hex pins exact byte layouts and malformed input. Small helpers
 * build the records, and RichReply gives three tests one reply with many record kinds. Later tests
 * cover name compression, name checks while packing, truncation to a size limit, packing into a
 * caller's buffer, and the text form.
 */
#include "component/dnsmsg/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrox::component::dnsmsg {
namespace {

// Two digits make one byte. The i + 1 bound silently drops an odd last digit, so literals need an
// even digit count, and std::stoi throws on a pair such as "zz".
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The name goes in unchecked, which lets the bad-name test put an invalid owner name into an
// answer. Only the last octet of 192.0.2.x varies.
RR ARecord(std::string name, uint8_t last, uint32_t ttl = 60) {
  return RR{std::move(name), type::kA, kClassINET, ttl, AData{{192, 0, 2, last}}};
}

// Tests read these answers by position (1 is A, 2 AAAA, 4 TXT, 5 HTTPS), so add new answers at the
// end. The header counts in PresentationText must follow any change here as well.
Message RichReply() {
  Message m = NewQuery("www.example.com", type::kA, 0xbeef);
  m.header.response = true;
  m.header.recursion_available = true;
  m.answer.push_back(RR{"www.example.com.", type::kCNAME, kClassINET, 300, NameData{"edge.example.com."}});
  m.answer.push_back(ARecord("edge.example.com.", 1));
  m.answer.push_back(RR{"edge.example.com.", type::kAAAA, kClassINET, 60,
                        AAAAData{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}});
  m.answer.push_back(RR{"example.com.", type::kMX, kClassINET, 60, MXData{10, "mail.example.com."}});
  // TXT is held as RawData, so its length byte is written out by hand: 5, then the five letters.
  // PresentationText relies on this form for its generic "\# 6 ..." output.
  m.answer.push_back(RR{"example.com.", type::kTXT, kClassINET, 60, RawData{{5, 'h', 'e', 'l', 'l', 'o'}}});
  m.answer.push_back(RR{"example.com.", type::kHTTPS, kClassINET, 60,
                        SVCBData{1, ".", {{svckey::kAlpn, {2, 'h', '2'}}, {svckey::kECH, {0xfe, 0x0d}}}}});
  m.authority.push_back(RR{"example.com.", type::kSOA, kClassINET, 300,
                           SOAData{"ns.example.com.", "host.example.com.", 1, 2, 3, 4, 5}});
  OPTData opt;
  opt.udp_size = 1232;
  opt.dnssec_ok = true;
  // The address ends in 77 on purpose: a /24 prefix covers only the first three bytes, so the
  // subnet must read back as 198.51.100.0.
  opt.SetClientSubnet(ClientSubnet{1, 24, 0, {198, 51, 100, 77}});
  m.additional.push_back(RR{".", type::kOPT, 0, 0, opt});
  return m;
}

TEST(DnsMessage, PacksKnownQueryBytes) {
  Message q = NewQuery("example.com", type::kA, 0x1234);
  auto wire = q.Pack();
  ASSERT_TRUE(wire) << wire.error().Message();
  // The bytes are the id 1234, flags 0100 (recursion desired), four counts of which only the
  // question count is 1, the labels 07 "example" and 03 "com" with a closing 00, then type 1 and
  // class 1.
  EXPECT_EQ(*wire, Hex("123401000001000000000000076578616d706c6503636f6d0000010001"));
}

TEST(DnsMessage, RoundTripsEveryRecordKindWithAndWithoutCompression) {
  Message m = RichReply();
  size_t plain = 0;
  // The uncompressed pass has to run first, because it stores the size that the compressed pass
  // must beat.
  for (bool compress : {false, true}) {
    m.compress = compress;
    auto wire = m.Pack();
    ASSERT_TRUE(wire) << wire.error().Message();
    auto back = Message::Parse(*wire);
    ASSERT_TRUE(back) << back.error().Message();
    // The DNS wire format has no field for this setting, so it is copied by hand before the two
    // messages are compared.
    back->compress = compress;
    EXPECT_EQ(*back, m);
    if (!compress) plain = wire->size();
    else EXPECT_LT(wire->size(), plain);
  }
  auto cs = m.GetOPT()->GetClientSubnet();
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->address, (std::vector<uint8_t>{198, 51, 100, 0}));
  EXPECT_EQ(m.answer[5].data.index(), RData(SVCBData{}).index());
  EXPECT_EQ(*std::get<SVCBData>(m.answer[5].data).ECHConfig(), (std::vector<uint8_t>{0xfe, 0x0d}));
}

TEST(DnsMessage, CompressedAnswerPointsAtTheQuestion) {
  Message m = NewQuery("example.com", type::kA, 1);
  m.answer.push_back(ARecord("example.com.", 9));
  m.compress = true;
  auto wire = m.Pack();
  ASSERT_TRUE(wire);
  // header (12) + question (17): the answer's name is a pointer to offset 12.
  EXPECT_EQ((*wire)[29], 0xC0);
  // The top two bits of the pair C0 0C mark a pointer and the other 14 bits hold the offset, 12.
  EXPECT_EQ((*wire)[30], 0x0C);
}

// A name written inside record data is a compression target for the names after it.
TEST(DnsMessage, CompressionPointsIntoRecordData) {
  // This question takes 15 name bytes and 4 for type and class, so the answers begin at 12 + 19 =
  // 31. The CNAME's fixed part is 12 bytes long, which puts its data at 43, or 0x2b, the target of
  // the second answer's pointer c02b.
  Message m = NewQuery("a.example.com", type::kA, 1);
  m.answer.push_back(RR{"a.example.com.", type::kCNAME, kClassINET, 60, NameData{"b.example.com."}});
  m.answer.push_back(ARecord("b.example.com.", 1));
  m.compress = true;
  auto wire = m.Pack();
  ASSERT_TRUE(wire);
  // The question's name is at 12 ("example.com" at 14); the CNAME target's "b" at 43.
  const std::vector<uint8_t> answers(wire->begin() + 31, wire->end());
  EXPECT_EQ(answers, Hex("c00c00050001" "0000003c" "0004" "0162c00e"
                         "c02b00010001" "0000003c" "0004" "c0000201"));
}

TEST(DnsMessage, PackRefusesBadNamesWithTheirReason) {
  // All four labels are at the legal 63 bytes, so only the total is wrong: 4 * 64 + 1 = 257 bytes
  // on the wire, above the limit of 255.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                "." + std::string(63, 'd') + ".";
  const std::pair<std::string, std::string> cases[] = {
      {"a..b", "dns: empty label in name a..b"},
      {".a", "dns: empty label in name .a"},
      {std::string(64, 'x') + ".com", "dns: label too long in name " + std::string(64, 'x') + ".com"},
      {long_name, "dns: name too long: " + long_name},
      {"a\\", "dns: bad escape in name a\\"},
      {"a\\999.b", "dns: bad escape in name a\\999.b"},
  };
  for (const auto& [name, why] : cases) {
    for (bool compress : {false, true}) {
      // The question is valid, so the refusal can only come from the answer's name. Both
      // compression settings must give the same message.
      Message m = NewQuery("ok.example", type::kA, 1);
      m.answer.push_back(ARecord(name, 1));
      m.compress = compress;
      auto wire = m.Pack();
      ASSERT_FALSE(wire) << name;
      EXPECT_EQ(wire.error().Message(), why);
    }
  }
}

TEST(DnsMessage, RejectsMalformedInput) {
  struct Case {
    const char* what;
    std::string hex;
  };
  const std::string header = "000101000001000000000000";
  // The forward pointer leads to offset 16, the zero byte that starts the class field. A parser
  // that followed it would read a root name there and accept the message, so the direction itself
  // has to be checked.
  const Case cases[] = {
      {"short header", "0001"},
      {"label runs past the end", header + "076578616d"},
      {"pointer to itself", header + "c00c00010001"},
      {"forward pointer", header + "c01000010001"},
      {"reserved label type", header + "4100"},
      {"A record of 3 bytes", "000181000001000100000000" "0000010001" "0000010001000000000003c00002"},
      {"record data past the end", "000181000000000100000000" "000001000100000000ffff"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Message::Parse(Hex(c.hex))) << c.what;
  }
  std::string long_name = header;
  // One round adds a length byte of 0x3f and 63 bytes of 0x66. Five rounds give 320 bytes of legal
  // labels, so only the total length can cause the refusal.
  for (int i = 0; i < 5; ++i) long_name += "3f" + std::string(126, '6') ;
  long_name += "0000010001";
  EXPECT_FALSE(Message::Parse(Hex(long_name))) << "name over 255 bytes";
}

TEST(DnsMessage, EscapedLabelsSurviveTheRoundTrip) {
  // The first label contains a dot and a backslash, the second a space. In text the first two get
  // a backslash, and the space becomes its decimal code \032, so the dot isn't taken for a label
  // break.
  auto m = Message::Parse(Hex("000d01000001000000000000" "05612e625c63" "0378207900" "00010001"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->question[0].name, "a\\.b\\\\c.x\\032y.");
  auto wire = m->Pack();
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, Hex("000d01000001000000000000" "05612e625c63" "0378207900" "00010001"));
  EXPECT_FALSE(NewQuery("a..b", type::kA).Pack());
  EXPECT_FALSE(NewQuery(std::string(64, 'x') + ".com", type::kA).Pack());
}

TEST(DnsMessage, TruncateDropsWhatDoesNotFitAndKeepsOpt) {
  Message m = NewQuery("big.example", type::kA, 7);
  m.header.response = true;
  for (int i = 0; i < 200; ++i) m.answer.push_back(ARecord("big.example.", static_cast<uint8_t>(i)));
  OPTData opt;
  opt.udp_size = 4096;
  m.additional.push_back(RR{".", type::kOPT, 0, 0, opt});
  m.compress = true;

  Message small = m.Copy();
  // The whole message is 12 header bytes, 17 for the question, 200 * 16 for the answers and 11 for
  // OPT: 3240 bytes.
  small.Truncate(4096);  // 200 compressed A records (16 bytes each) fit in 4096 bytes
  EXPECT_EQ(small, m);
  EXPECT_FALSE(small.header.truncated);

  m.Truncate(512);
  EXPECT_TRUE(m.header.truncated);
  EXPECT_LE(m.Len(), 512u);
  EXPECT_GT(m.answer.size(), 0u);
  EXPECT_LT(m.answer.size(), 200u);
  ASSERT_NE(m.GetOPT(), nullptr);
  // Checks that truncation kept as many answers as fit. Header, question and OPT take 40 bytes, so
  // 29 answers give 504, and one more would give 520.
  Message one_more = m.Copy();
  one_more.answer.push_back(ARecord("big.example.", 1));
  EXPECT_GT(one_more.Len(), 512u);
}

TEST(DnsMessage, PackIntoUsesTheAreaOnlyWhenItFits) {
  Message m = RichReply();
  // The 16-byte area can hold the 12-byte header but not the reply, so the result must live in
  // other storage with identical bytes.
  std::vector<uint8_t> big(1024), tiny(16);
  auto in_place = m.PackInto(big);
  ASSERT_TRUE(in_place);
  EXPECT_TRUE(in_place->InPlace());
  EXPECT_EQ(in_place->data(), big.data());
  auto spilled = m.PackInto(tiny);
  ASSERT_TRUE(spilled);
  EXPECT_FALSE(spilled->InPlace());
  EXPECT_TRUE(std::equal(in_place->bytes().begin(), in_place->bytes().end(), spilled->bytes().begin(),
                         spilled->bytes().end()));
}

TEST(DnsMessage, PresentationText) {
  Message m = RichReply();
  EXPECT_EQ(m.answer[1].String(), "edge.example.com.\t60\tIN\tA\t192.0.2.1");
  EXPECT_EQ(m.answer[2].DataString(), "2001:db8::1");
  EXPECT_EQ(m.answer[4].DataString(), "\\# 6 0568656c6c6f");
  // "/g0=" is base64 for the two ECH bytes fe 0d.
  EXPECT_EQ(m.answer[5].DataString(), "1 . alpn=\"h2\" ech=/g0=");
  EXPECT_EQ(m.authority[0].DataString(), "ns.example.com. host.example.com. 1 2 3 4 5");
  std::string text = m.String();
  EXPECT_NE(text.find(";; opcode: QUERY, status: NOERROR, id: 48879"), std::string::npos) << text;
  EXPECT_NE(text.find(";; flags: qr rd ra; QUERY: 1, ANSWER: 6, AUTHORITY: 1, ADDITIONAL: 1"),
            std::string::npos) << text;
  EXPECT_NE(text.find("; SUBNET: 198.51.100.0/24/0"), std::string::npos) << text;
  EXPECT_NE(text.find(";www.example.com.\tIN\t A"), std::string::npos) << text;
  EXPECT_EQ(TypeString(999), "TYPE999");
  EXPECT_EQ(RcodeString(rcode::kServerFailure), "SERVFAIL");
}

TEST(DnsMessage, ExtendedRcodeComesFromOpt) {
  Message m = NewQuery("example.", type::kA);
  m.header.rcode = 0;
  OPTData opt;
  // The full code joins the OPT value as the high bits with the header's low four bits: 1 * 16 + 0
  // = 16.
  opt.extended_rcode = 1;
  m.additional.push_back(RR{".", type::kOPT, 0, 0, opt});
  auto back = Message::Parse(*m.Pack());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Rcode(), 16);
  EXPECT_EQ(RcodeString(back->Rcode()), "BADVERS");
}

}  // namespace
}  // namespace ferrox::component::dnsmsg
