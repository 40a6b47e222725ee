/*
 * Sends questions through the handler chain that newHandler builds and checks which link answered.
 * The type left on the DNS context tells them apart: host for the hosts table, fakeip for the
 * address pool and raw for the resolver link at the end. A stub upstream counts its calls, which
 * separates answers found locally from those passed on. Hosts entries go into shared DNS state, so
 * they have to be set before a question is asked and are reset after each test. The last two tests
 * go through Service, which wraps the same handler.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "component/resolver/host_value.hpp"
#include "context/context.hpp"
#include "dns/middleware.hpp"
#include "support/co_run.hpp"
#include "support/dns_edit.hpp"

namespace ferrox::dns::chain_test {
namespace {

namespace dnsmsg = component::dnsmsg;
using component::fakeip::Pool;

// For literals known to parse, since the result is dereferenced without a check.
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

// An upstream that answers every question with fixed address records.
class StubResolver : public component::resolver::Resolver {
 public:
  std::vector<dnsmsg::RR> records;
  std::atomic<int> calls{0};
  // Name of the first question in the latest call. It shows what the chain really asked, which for
  // an alias is the target and not the name the client sent.
  std::string last_name;

  void ClearCache() override {}
  Task<Result<Message>> ExchangeContext(ContextPtr, Message msg) override {
    ++calls;
    last_name = msg.question.front().name;
    Message reply = msg;
    reply.header.response = true;
    reply.answer = records;
    // ARecord leaves names empty, so the asked name is filled in here.
    for (auto& rr : reply.answer) rr.name = msg.question.front().name;
    co_return reply;
  }
  bool Invalid() const override { return true; }
  // A link that used these lookups in place of ExchangeContext would get an error instead of the
  // fixed records.
  Task<Result<component::resolver::IPList>> LookupIP(ContextPtr, std::string) override { co_return Error::New("stub"); }
  Task<Result<component::resolver::IPList>> LookupIPv4(ContextPtr, std::string) override { co_return Error::New("stub"); }
  Task<Result<component::resolver::IPList>> LookupIPv6(ContextPtr, std::string) override { co_return Error::New("stub"); }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr, std::string) override { co_return Error::New("stub"); }
};

// Despite the name it also makes AAAA records, choosing the type by the address family.
dnsmsg::RR ARecord(std::string_view ip, uint32_t ttl) {
  dnsmsg::RR rr;
  auto addr = A(ip);
  rr.ttl = ttl;
  if (addr.Is4()) {
    rr.rrtype = dnsmsg::type::kA;
    rr.data = dnsmsg::AData{addr.As4Bytes()};
  } else {
    rr.rrtype = dnsmsg::type::kAAAA;
    rr.data = dnsmsg::AAAAData{addr.As16Bytes()};
  }
  return rr;
}

// Keeps the order of the answer and passes over records without an address, such as a CNAME.
std::vector<IPAddr> Addresses(const Message& m) {
  std::vector<IPAddr> out;
  for (const auto& rr : m.answer) {
    if (auto* a = std::get_if<dnsmsg::AData>(&rr.data)) out.push_back(IPAddr::V4(a->addr));
    if (auto* a = std::get_if<dnsmsg::AAAAData>(&rr.data)) out.push_back(IPAddr::V6(a->addr));
  }
  return out;
}

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = std::make_shared<StubResolver>();
    upstream_->records = {ARecord("93.184.216.34", 300)};
  }
  // The hosts table belongs to state that outlives the fixture; entries left in it could answer
  // questions in the next test.
  void TearDown() override { ferrox::testing::ResetDns(); }

  void SetHosts(std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
    auto trie = std::make_shared<component::resolver::HostsTrie>();
    // Insert reports an error as a true value. A failed assertion leaves only this helper, so the
    // table is then not installed and the calling test runs on without it.
    for (auto& [name, values] : entries) ASSERT_FALSE(trie->Insert(name, *component::resolver::NewHostValue(values)));
    ferrox::testing::EditDns([&](component::resolver::DnsState& s) { s.hosts = component::resolver::Hosts(trie); });
  }

  // Serves one question through the chain; returns the reply and the context type.
  std::pair<Result<Message>, std::string> Ask(const Handler& h, std::string name, uint16_t qtype,
                                               std::function<void(Message&)> edit = {}) {
    Message q = dnsmsg::NewQuery(name, qtype, 0x1234);
    if (edit) edit(q);
    // Held here so that the type can be read after Run has finished, when the chain has set it. A
    // new context for each question keeps one type from leaking into the next.
    auto dctx = context::NewDNSContext(context::Context::Background());
    auto r = runner_.Run(h(dctx, q));
    return {std::move(r), dctx->Type()};
  }

  std::shared_ptr<StubResolver> upstream_;
  ferrox::testing::CoRunner runner_;
};

// The table settles address questions for its names even when it has no address of that family:
// AAAA for v4only.lan gets an empty answer with rcode 0, and the upstream is not called. Other
// types, MX here, are passed on.
TEST_F(Chain, HostsAnswerAddressesAndPassOtherTypes) {
  SetHosts({{"box.lan", {"10.0.0.1", "fd00::1"}}, {"v4only.lan", {"10.0.0.2"}}});
  auto enh = NewEnhancer(true, DNSMode::kMapping, nullptr, nullptr, nullptr, 1, true);
  auto h = newHandler(upstream_, true, enh);

  auto [a, type] = Ask(h, "box.lan.", dnsmsg::type::kA);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(type, "host");
  EXPECT_EQ(Addresses(*a), std::vector<IPAddr>{A("10.0.0.1")});
  EXPECT_EQ(a->answer[0].ttl, 10u);
  EXPECT_TRUE(a->header.authoritative);
  EXPECT_EQ(a->header.id, 0x1234);
  // Addresses served from the table are recorded for reverse lookup too, under the name without
  // its trailing dot.
  EXPECT_EQ(enh->FindHostByIP(A("10.0.0.1")).first, "box.lan");

  EXPECT_EQ(Addresses(*Ask(h, "box.lan.", dnsmsg::type::kAAAA).first), std::vector<IPAddr>{A("fd00::1")});
  auto [empty, _] = Ask(h, "v4only.lan.", dnsmsg::type::kAAAA);
  EXPECT_TRUE(empty->answer.empty());
  EXPECT_EQ(empty->header.rcode, 0);
  EXPECT_EQ(upstream_->calls, 0);
  Ask(h, "box.lan.", dnsmsg::type::kMX);
  EXPECT_EQ(upstream_->calls, 1);
}

TEST_F(Chain, HostsAliases) {
  SetHosts({{"alias.lan", {"box.lan"}}, {"box.lan", {"10.0.0.1"}}, {"out.lan", {"example.com"}}});
  auto h = newHandler(upstream_, true, NewEnhancer(true, DNSMode::kNormal, nullptr, nullptr, nullptr, 1, true));
  // The target is in the table: its addresses under the asked name, no CNAME.
  auto [a, t1] = Ask(h, "alias.lan.", dnsmsg::type::kA);
  ASSERT_EQ(a->answer.size(), 1u);
  EXPECT_EQ(a->answer[0].name, "alias.lan.");
  EXPECT_EQ(a->answer[0].rrtype, dnsmsg::type::kA);
  // The target is not: a CNAME first, then what the inner link found for the target.
  auto [b, t2] = Ask(h, "out.lan.", dnsmsg::type::kA);
  EXPECT_EQ(upstream_->last_name, "example.com.");
  ASSERT_EQ(b->answer.size(), 2u);
  EXPECT_EQ(b->answer[0].rrtype, dnsmsg::type::kCNAME);
  EXPECT_EQ(std::get<dnsmsg::NameData>(b->answer[0].data).target, "example.com.");
  EXPECT_EQ(b->answer[0].ttl, 10u);
  // The upstream was asked for example.com., yet the client must get back its own question and id.
  EXPECT_EQ(b->question.front().name, "out.lan.");
  EXPECT_EQ(b->header.id, 0x1234);
  EXPECT_EQ(t2, "raw");
  // A CNAME question for an alias entry.
  auto [c, t3] = Ask(h, "out.lan.", dnsmsg::type::kCNAME);
  // One record only: had the alias been followed, the stub's A record would stand after the CNAME.
  ASSERT_EQ(c->answer.size(), 1u);
  EXPECT_EQ(std::get<dnsmsg::NameData>(c->answer[0].data).target, "example.com.");
}

// Compares without a trailing dot, so a question for real.example. matches only if the dot is
// removed before the skipper is asked.
class SkipNamed : public constant::DomainMatcher {
 public:
  bool MatchDomain(std::string_view d) const override { return d == "real.example"; }
};

TEST_F(Chain, FakeIPAnswers) {
  auto skipper = std::make_shared<component::fakeip::Skipper>();
  skipper->Host = {std::make_shared<SkipNamed>()};
  // The pool is new for this test, so the address expected below is the first one it hands out,
  // 198.18.0.4.
  auto pool = *Pool::NewMemory(*common::net::Prefix::Parse("198.18.0.1/16"), 1000);
  auto enh = NewEnhancer(true, DNSMode::kFakeIP, pool, nullptr, skipper, 1, false);
  auto h = newHandler(upstream_, true, enh);

  auto [a, type] = Ask(h, "Fake.Example.", dnsmsg::type::kA, [](Message& m) {
    dnsmsg::RR opt;
    opt.name = ".";
    opt.rrtype = dnsmsg::type::kOPT;
    opt.ttl = 0;
    opt.data = dnsmsg::OPTData{1232};
    m.additional.push_back(opt);
  });
  EXPECT_EQ(type, "fakeip");
  EXPECT_EQ(Addresses(*a), std::vector<IPAddr>{A("198.18.0.4")});
  EXPECT_EQ(a->answer[0].name, "Fake.Example.");
  // The query's OPT record comes back with its TTL changed from 0 to 1, so the rewrite reaches
  // additional records as well. The size check that follows is needed because this loop would pass
  // on an empty section.
  for (const auto& rr : a->additional) EXPECT_EQ(rr.ttl, 1u);
  ASSERT_EQ(a->additional.size(), 1u);
  // Fake answers never reach the mapping cache; LookBack finds them through the pool.
  EXPECT_EQ(enh->FindHostByIP(A("198.18.0.4")).first, "fake.example");
  EXPECT_EQ(upstream_->calls, 0);

  // HTTPS and SVCB records can carry address hints that would lead a client past the fake address,
  // and only an IPv4 pool is given here. All three types therefore end in an empty reply without
  // an upstream call.
  for (uint16_t t : {dnsmsg::type::kHTTPS, dnsmsg::type::kSVCB, dnsmsg::type::kAAAA}) {
    auto [r, _] = Ask(h, "fake.example.", t);
    EXPECT_TRUE(r->answer.empty()) << t;
    EXPECT_EQ(r->header.rcode, 0);
  }
  EXPECT_EQ(upstream_->calls, 0);
  // A name the skipper matches leaves the fake-ip link untouched, so even an HTTPS question goes
  // upstream.
  auto [real, t2] = Ask(h, "real.example.", dnsmsg::type::kHTTPS);
  EXPECT_EQ(upstream_->calls, 1);
  EXPECT_EQ(t2, "raw");
}

TEST_F(Chain, MappingAndResolverLinks) {
  // With time held still, the recorded expiry can be compared to the exact second.
  ScopedManualClock clock;
  upstream_->records = {ARecord("93.184.216.34", 0), ARecord("127.0.0.1", 60), ARecord("0.0.0.0", 60),
                        ARecord("::ffff:10.1.1.1", 60)};
  auto enh = NewEnhancer(true, DNSMode::kMapping, nullptr, nullptr, nullptr, 1, false);
  auto h = newHandler(upstream_, false, enh);
  auto [a, type] = Ask(h, "example.com.", dnsmsg::type::kA);
  EXPECT_EQ(type, "raw");
  EXPECT_TRUE(a->header.authoritative);
  EXPECT_TRUE(a->header.response);
  auto [v, expiry, found] = enh->Mapping()->GetWithExpire(A("93.184.216.34"));
  ASSERT_TRUE(found);
  EXPECT_EQ(v, "example.com");
  EXPECT_EQ(expiry.Unix(), clock->Now().Unix() + 1);  // TTL 0 is recorded for a second
  // Loopback and unspecified addresses say nothing about which name was meant, so they are left
  // out of the mapping although the reply contained them.
  EXPECT_FALSE(enh->FindHostByIP(A("127.0.0.1")).second);
  EXPECT_FALSE(enh->FindHostByIP(A("0.0.0.0")).second);
  EXPECT_TRUE(enh->FindHostByIP(A("10.1.1.1")).second);  // the mapped form reduced to IPv4

  // IPv6 off: AAAA is answered empty at the resolver link.
  int before = upstream_->calls;
  auto [aaaa, t2] = Ask(h, "example.com.", dnsmsg::type::kAAAA);
  EXPECT_TRUE(aaaa->answer.empty());
  // The type names the link that answered, so it is raw even though the upstream was not asked.
  EXPECT_EQ(t2, "raw");
  EXPECT_EQ(upstream_->calls, before);
}

// The shortcut answers what the chain has at hand, and its reply is the chain's own, byte for byte.
TEST_F(Chain, TheShortcutGivesTheChainsReply) {
  SetHosts({{"box.lan", {"10.0.0.1"}}, {"out.lan", {"example.com"}}});
  auto pool = *Pool::NewMemory(*common::net::Prefix::Parse("198.18.0.1/16"), 1000);
  auto skipper = std::make_shared<component::fakeip::Skipper>();
  const auto mapping = NewEnhancer(true, DNSMode::kMapping, nullptr, nullptr, nullptr, 1, true);
  const auto fake = NewEnhancer(true, DNSMode::kFakeIP, pool, nullptr, nullptr, 1, true);
  // This skipper has no rules, but its mere presence makes the shortcut decline a question that
  // the enhancer above answers at once.
  const auto filtered = NewEnhancer(true, DNSMode::kFakeIP, pool, nullptr, skipper, 1, true);
  struct Case {
    const char* what;
    std::shared_ptr<ResolverEnhancer> enhancer;
    const char* name;
    uint16_t qtype;
    bool at_hand;
  } cases[] = {
      {"hosts address", mapping, "box.lan.", dnsmsg::type::kA, true},
      {"hosts, no address of the family", mapping, "box.lan.", dnsmsg::type::kAAAA, true},
      {"hosts alias to a name outside", mapping, "out.lan.", dnsmsg::type::kA, false},
      {"upstream only, no cache of ours", mapping, "example.com.", dnsmsg::type::kA, false},
      {"fake address", fake, "fake.example.", dnsmsg::type::kA, true},
      {"fake-ip empty HTTPS", fake, "fake.example.", dnsmsg::type::kHTTPS, true},
      {"fake-ip, other types go upstream", fake, "fake.example.", dnsmsg::type::kMX, false},
      {"fake-ip filter may wait on rules", filtered, "fake.example.", dnsmsg::type::kA, false},
  };
  for (const auto& c : cases) {
    auto h = newHandler(upstream_, true, c.enhancer);
    Service svc(h);
    // The id is part of the packed bytes compared below, so another value would fail each case
    // that is at hand.
    const Message q = dnsmsg::NewQuery(c.name, c.qtype, 0x1234);  // Ask's id
    const int calls = upstream_->calls;
    auto now = svc.ServeNow(q);
    EXPECT_EQ(upstream_->calls, calls) << c.what;  // never waits on the upstream
    ASSERT_EQ(now.has_value(), c.at_hand) << c.what;
    if (!now) continue;
    // For the fake address the shortcut has already drawn one from the pool. The full chain must
    // find the same one for that name, or the two replies would differ.
    auto full = Ask(h, c.name, c.qtype).first;
    ASSERT_TRUE(full.has_value()) << c.what;
    EXPECT_EQ(*now->Pack(), *full->Pack()) << c.what;
  }
}

// The chain is built without an enhancer here. A message with no question is an error, while one
// with two is served for the first alone.
TEST_F(Chain, ServiceNeedsAQuestion) {
  Service svc(newHandler(upstream_, true, nullptr));
  Message none;
  auto r = runner_.Run(svc.ServeMsg(context::Context::Background(), none));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "at least one question is required");
  Message two = dnsmsg::NewQuery("one.example.", dnsmsg::type::kA, 7);
  two.question.push_back({"two.example.", dnsmsg::type::kA, dnsmsg::kClassINET});
  auto ok = runner_.Run(svc.ServeMsg(context::Context::Background(), two));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(upstream_->last_name, "one.example.");
  // StubResolver copies back the questions it receives, so a second one passed along unchanged
  // would show up here.
  ASSERT_EQ(ok->question.size(), 1u);
}

}  // namespace
}  // namespace ferrox::dns::chain_test
