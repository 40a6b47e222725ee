/*
 * Pins down the DNS message cache: which replies are stored, how long they live, how keys match
 * and what TTLs are served. The storage tests build a reply by hand, put it in a fresh cache and
 * read it back with the same functions the resolver code offers. The remaining tests call the
 * helpers directly, on messages built the same way, to check log text, address questions and empty
 * answers.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "dns/util.hpp"
#include "support/log_capture.hpp"

namespace ferrox::dns {
namespace {

namespace dm = component::dnsmsg;

RR A(std::string name, uint32_t ttl, std::array<uint8_t, 4> ip = {192, 0, 2, 1}) {
  return RR{std::move(name), dm::type::kA, dm::kClassINET, ttl, dm::AData{ip}};
}
RR SOA(uint32_t ttl) { return RR{"example.com.", dm::type::kSOA, dm::kClassINET, ttl, dm::SOAData{"ns.", "mb.", 1}}; }
// The class field of an OPT record carries the UDP payload size, 4096 here. Its TTL is 0, so
// counting it towards the minimum would keep a reply out of the cache.
RR OPT() { return RR{".", dm::type::kOPT, 4096, 0, dm::OPTData{.udp_size = 4096}}; }

// Starts from a query so that the question section is filled in; the storage test takes its cache
// key from there.
Message Reply(std::string name, uint16_t qtype, uint8_t rcode, std::vector<RR> answer, std::vector<RR> authority = {},
              std::vector<RR> additional = {}) {
  Message m = dm::NewQuery(name, qtype, 7);
  m.header.response = true;
  m.header.rcode = rcode;
  m.answer = std::move(answer);
  m.authority = std::move(authority);
  m.additional = std::move(additional);
  return m;
}

std::vector<uint32_t> TTLs(const std::vector<RR>& rrs) {
  std::vector<uint32_t> out;
  for (const auto& rr : rrs) out.push_back(rr.ttl);
  return out;
}

struct CacheCase {
  const char* what;
  Message msg;
  std::optional<int64_t> lifetime;  // seconds the entry lives; nullopt: not stored
};

// The lifetime is the smallest TTL among the records, OPT aside: an answer of 300 with an
// authority of 60 lives 60 s. SERVFAIL ignores TTLs and gets 5 s, with or without records. Other
// replies whose minimum is 0, or that have no record to take one from, are not stored.
TEST(CacheRules, WhatIsStoredAndForHowLong) {
  const CacheCase cases[] = {
      {"smallest answer TTL", Reply("a.example.", dm::type::kA, 0, {A("a.example.", 300), A("a.example.", 60)}), 60},
      {"authority TTL counts", Reply("a.example.", dm::type::kA, 0, {A("a.example.", 300)}, {SOA(60)}), 60},
      {"NODATA with only an SOA", Reply("a.example.", dm::type::kA, 0, {}, {SOA(900)}), 900},
      {"NXDOMAIN without records", Reply("a.example.", dm::type::kA, dm::rcode::kNameError, {}), std::nullopt},
      {"SERVFAIL lives 5 s", Reply("a.example.", dm::type::kA, dm::rcode::kServerFailure, {A("a.example.", 600)}), 5},
      {"SERVFAIL without records", Reply("a.example.", dm::type::kA, dm::rcode::kServerFailure, {}), 5},
      {"TTL 0 is not stored", Reply("a.example.", dm::type::kA, 0, {A("a.example.", 0)}), std::nullopt},
      {"ACME TXT is not stored", Reply("_acme-challenge.a.example.", dm::type::kTXT, 0, {A("x.", 60)}), std::nullopt},
      {"ACME name as A is stored", Reply("_acme-challenge.a.example.", dm::type::kA, 0, {A("x.", 60)}), 60},
      {"ACME prefix is case sensitive", Reply("_ACME-challenge.a.example.", dm::type::kTXT, 0, {A("x.", 60)}), 60},
      {"OPT records do not count", Reply("a.example.", dm::type::kA, 0, {A("a.example.", 60)}, {}, {OPT()}), 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Time stands still between storing and reading, so the expiry minus the current time is
    // exactly the lifetime.
    ScopedManualClock clock;
    auto cache = newCache("", 0);
    const auto& q = c.msg.question.front();
    putMsgToCache(*cache, q.name, q.qtype, q.qclass, c.msg);
    auto [got, expires, found] = getMsgFromCache(*cache, q.name, q.qtype, q.qclass);
    // A mismatch has to end the test here, because the lines below dereference the lifetime as
    // soon as an entry is found.
    ASSERT_EQ(found, c.lifetime.has_value());
    if (!found) continue;
    EXPECT_EQ(expires.Unix() - clock->Now().Unix(), *c.lifetime);
    // OPT describes a single exchange between two hosts, so a copy served later to someone else
    // must not carry it.
    for (const auto& rr : got.additional) EXPECT_NE(rr.rrtype, dm::type::kOPT);
  }
}

// The reply has no records and would not be stored in any case; the log line must still appear,
// and it is captured from debug level up.
TEST(CacheRules, AcmeSkipIsLogged) {
  ferrox::testing::LogCapture logs(log::LogLevel::kDebug);
  auto cache = newCache("", 0);
  putMsgToCache(*cache, "_acme-challenge.a.example.", dm::type::kTXT, dm::kClassINET,
                Reply("_acme-challenge.a.example.", dm::type::kTXT, 0, {}));
  EXPECT_TRUE(logs.Contains("[DNS] dns cache ignored because of acme challenge for: _acme-challenge.a.example."));
}

// Lookups differing only in letter case or in type miss. Setting the first copy's TTL to 1 must
// leave the stored message alone, so the second read still shows 60. Both cache algorithms have to
// behave alike.
TEST(CacheRules, KeysKeepLetterCaseAndHitsAreCopies) {
  for (const char* algorithm : {"", "arc"}) {
    SCOPED_TRACE(algorithm);
    auto cache = newCache(algorithm, 0);
    putMsgToCache(*cache, "A.example.", dm::type::kA, 1, Reply("A.example.", dm::type::kA, 0, {A("A.example.", 60)}));
    EXPECT_FALSE(std::get<2>(getMsgFromCache(*cache, "a.example.", dm::type::kA, 1)));
    EXPECT_FALSE(std::get<2>(getMsgFromCache(*cache, "A.example.", dm::type::kAAAA, 1)));
    auto first = std::get<0>(getMsgFromCache(*cache, "A.example.", dm::type::kA, 1));
    setMsgTTL(first, 1);
    auto second = std::get<0>(getMsgFromCache(*cache, "A.example.", dm::type::kA, 1));
    EXPECT_EQ(second.answer.front().ttl, 60u);
  }
}

TEST(CacheRules, ServedTTLsFollowTheRemainingTime) {
  struct Case {
    const char* what;
    std::vector<RR> answer;
    std::vector<RR> authority;
    uint32_t remaining;
    std::vector<uint32_t> answer_ttls;
    std::vector<uint32_t> authority_ttls;
  };
  // Each section is lowered by its own minimum less the remaining time. With 300 and 60 and 30 s
  // left, 30 comes off both, giving 270 and 30. With 0 left, 60 comes off, giving 240 and 0, and
  // the 0 is raised to 1. A minimum already below the remaining time is left as it is.
  const Case cases[] = {
      {"30 s later", {A("a.", 300), A("a.", 60)}, {}, 30, {270, 30}, {}},
      {"last second", {A("a.", 300), A("a.", 60)}, {}, 0, {240, 1}, {}},
      {"sections on their own", {A("a.", 300)}, {SOA(60)}, 30, {30}, {30}},
      {"remaining above the section's minimum", {A("a.", 10)}, {}, 30, {10}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = Reply("a.", dm::type::kA, 0, c.answer, c.authority);
    updateMsgTTL(m, c.remaining);
    EXPECT_EQ(TTLs(m.answer), c.answer_ttls);
    EXPECT_EQ(TTLs(m.authority), c.authority_ttls);
  }
}

TEST(MessageHelpers, AddressesAndLogForms) {
  Message m = Reply("a.example.", dm::type::kAAAA, 0, {});
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 198, mapped[13] = 51, mapped[14] = 100, mapped[15] = 7;
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  m.answer = {RR{"a.example.", dm::type::kAAAA, 1, 60, dm::AAAAData{mapped}},
              RR{"a.example.", dm::type::kAAAA, 1, 60, dm::AAAAData{v6}},
              RR{"a.example.", dm::type::kCNAME, 1, 60, dm::NameData{"b.example."}}, A("b.example.", 60)};
  // The CNAME is skipped, and the type at the end is the question's, so an A record is listed
  // under AAAA too.
  EXPECT_EQ(msgToLogString(m), "[198.51.100.7 2001:db8::1 192.0.2.1] AAAA");
  EXPECT_EQ(msgToLogString(Reply("a.", dm::type::kA, 0, {})), "[] A");

  Message https = Reply("a.example.", dm::type::kHTTPS, 0, {});
  // An ALPN value is a run of strings, each after its length byte, so these six bytes read as h2
  // and h3. The address hint is logged by name only.
  dm::SVCBData svcb{1, ".", {{dm::svckey::kAlpn, {2, 'h', '2', 2, 'h', '3'}}, {dm::svckey::kIPv4Hint, {192, 0, 2, 1}}}};
  https.answer = {RR{"a.example.", dm::type::kHTTPS, 1, 60, svcb}};
  EXPECT_EQ(msgToLogString(https), "[alpn:h2,h3;ipv4hint] HTTPS");
  // An unreadable ECH value counts as none.
  std::get<dm::SVCBData>(https.answer[0].data).params.push_back({dm::svckey::kECH, {0, 1, 2}});
  EXPECT_EQ(msgToHTTPSRRInfo(https), "alpn:h2,h3;ipv4hint");
}

// Class counts as well as type: AAAA is refused under class 3, while CNAME in the Internet class
// is accepted.
TEST(MessageHelpers, IPRequestsAndEmptyAnswer) {
  EXPECT_TRUE(isIPRequest({"a.", dm::type::kA, 1}));
  EXPECT_TRUE(isIPRequest({"a.", dm::type::kCNAME, 1}));
  EXPECT_FALSE(isIPRequest({"a.", dm::type::kAAAA, 3}));
  EXPECT_FALSE(isIPRequest({"a.", dm::type::kTXT, 1}));

  Message q = dm::NewQuery("a.example.", dm::type::kAAAA, 4660);
  q.header.checking_disabled = true;
  // The second question is there to be dropped: the empty reply keeps only the first, along with
  // the query's id and flags.
  q.question.push_back({"b.example.", dm::type::kA, 1});
  Message r = handleMsgWithEmptyAnswer(q);
  EXPECT_EQ(r.header.id, 4660);
  EXPECT_TRUE(r.header.response && r.header.authoritative && r.header.recursion_available);
  EXPECT_TRUE(r.header.recursion_desired && r.header.checking_disabled);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0].name, "a.example.");
  EXPECT_TRUE(r.answer.empty());
  EXPECT_EQ(r.header.rcode, 0);
}

}  // namespace
}  // namespace ferrox::dns
