// The groups over stand-in members: the member list (filters, reordering, exclusions, cache), each
// kind's choice and JSON, and the dial-failure accounting on the clock seam.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "adapter/outboundgroup/fallback.hpp"
#include "adapter/outboundgroup/loadbalance.hpp"
#include "adapter/outboundgroup/selector.hpp"
#include "adapter/outboundgroup/urltest.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/group/fakes.hpp"
#include "base/clock.hpp"
#include "constant/check_url.hpp"
#include "context/context.hpp"
#include "support/co_run.hpp"

namespace ferrox::adapter::outboundgroup {
namespace {

using adapter::fakes::FakeProvider;
using adapter::fakes::FakeProviderPtr;
using adapter::fakes::FakeProxy;
using adapter::fakes::FakeProxyPtr;
using constant::AdapterType;

// Drives the groups and their helper functions with fake members whose health, delay and dial
// result are set by hand. Fakes creates the members, and Own or Remote wraps them in a provider
// that a group is built on. The pointers stay shared, so a test changes a member and asks the same
// group again. Tests that depend on expiry advance a manual clock, and coroutines run to
// completion through CoRunner.
std::vector<FakeProxyPtr> Fakes(const std::vector<std::string>& names) {
  std::vector<FakeProxyPtr> out;
  for (const auto& n : names) out.push_back(adapter::fakes::Member(n));
  return out;
}

std::vector<std::string> Names(const std::vector<ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// The group's own literal list.
ProxyProviderPtr Own(const std::vector<FakeProxyPtr>& members) {
  // A real compatible provider, not a FakeProvider, because groups treat their literal members
  // differently: those that match no pattern can stay at the end of the list instead of being
  // dropped.
  auto hc = provider::NewHealthCheck(adapter::fakes::AsProxies(members), "", 0, 0, true, {});
  return *provider::NewCompatibleProvider("own", adapter::fakes::AsProxies(members), hc);
}

FakeProviderPtr Remote(const std::vector<FakeProxyPtr>& members) {
  return std::make_shared<FakeProvider>("remote", adapter::fakes::AsProxies(members));
}

// The URL differs from the default check URL, so it appears in the JSON, and "*" comes back there
// as expectedStatus.
GroupCommonOption Option(std::string filter = "", std::string exclude = "", std::string exclude_type = "") {
  GroupCommonOption o;
  o.Name = "G";
  o.URL = "http://test.invalid/";
  o.Filter = std::move(filter);
  o.ExcludeFilter = std::move(exclude);
  o.ExcludeType = std::move(exclude_type);
  o.ExpectedStatus = "*";
  return o;
}

TEST(GroupMembers, FiltersReorderAndExclude) {
  // Deliberately out of order, so that sorting by pattern shows in the result.
  auto hk_us = Fakes({"US-1", "HK-1", "JP-1", "HK-2", "US-2"});
  struct Case {
    const char* what;
    std::vector<ProxyProviderPtr> providers;
    GroupCommonOption opt;
    std::vector<std::string> want;
  };
  auto ss = std::make_shared<FakeProxy>("ss-node", AdapterType::kShadowsocks);
  auto vm = std::make_shared<FakeProxy>("vm-node", AdapterType::kVmess);
  auto own = Fakes({"JP-9", "HK-9"});
  // A second object with the same name as one in hk_us, so merging duplicates has to go by name
  // and not by pointer.
  auto dup_a = Fakes({"HK-1"});
  // With HK`US over both providers, the HK matches come first across the two, then the US ones.
  // JP-9 is the group's own and goes last, while the remote JP-1 is dropped. A single pattern
  // skips the reordering across providers, so the two HK-1 entries both stay; with two patterns
  // they collapse into one. Excluded types ignore case, as VMESS shows, and the exclude filter "-"
  // hits every name because each contains a hyphen.
  const Case cases[] = {
      {"grouped by pattern within one provider", {Remote(hk_us)}, Option("HK`US"),
       {"HK-1", "HK-2", "US-1", "US-2"}},
      {"two providers: reordered across both, own unmatched members last", {Own(own), Remote(hk_us)},
       Option("HK`US"), {"HK-9", "HK-1", "HK-2", "US-1", "US-2", "JP-9"}},
      {"a name in two providers twice with one pattern", {Own(dup_a), Remote(hk_us)}, Option("HK"),
       {"HK-1", "HK-1", "HK-2"}},
      {"and once with two", {Own(dup_a), Remote(hk_us)}, Option("HK`US"), {"HK-1", "HK-2", "US-1", "US-2"}},
      {"exclude filter", {Remote(hk_us)}, Option("", "US|JP"), {"HK-1", "HK-2"}},
      {"exclude types by adapter type name", {Remote({ss, vm, hk_us[0]})}, Option("", "", "shadowsocks|VMESS"),
       {"US-1"}},
      {"'ss' is no adapter type name", {Remote({ss, vm})}, Option("", "", "ss"), {"ss-node", "vm-node"}},
      {"everything excluded gives COMPATIBLE", {Remote(hk_us)}, Option("", "-"), {"COMPATIBLE"}},
  };
  for (const auto& c : cases) {
    auto g = NewSelector(c.opt, c.providers);
    ASSERT_TRUE(g) << c.what;
    EXPECT_EQ(Names((*g)->Proxies()), c.want) << c.what;
  }
  // Two adjacent backticks still produce a pattern between them, and it matches any name.
  auto three = CompileFilters("a``b");
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_TRUE((*three)[1]->MatchString("anything"));
  // A bad pattern fails when the group is built, not later when its members are listed.
  EXPECT_FALSE(NewSelector(Option("(unclosed"), {Remote(hk_us)}));
}

TEST(GroupMembers, CachedPerProviderVersions) {
  auto members = Fakes({"A", "B"});
  auto remote = Remote(members);
  auto g = *NewSelector(Option("", "C"), {remote});
  auto first = g->Proxies();
  // The version has not changed, so the same member object comes back.
  EXPECT_EQ(g->Proxies()[0].get(), first[0].get());
  remote->Replace({adapter::fakes::Member("C")});  // excluded: the list falls back, uncached
  EXPECT_EQ(Names(g->Proxies()), std::vector<std::string>{"COMPATIBLE"});
  // Restores the original members under a new version; the group has to notice this after having
  // fallen back to COMPATIBLE.
  remote->Replace(adapter::fakes::AsProxies(members));
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"A", "B"}));
  (void)g->GetProxies(true);
  // Only the call with `true` touched the provider; the plain Proxies() calls before it did not.
  EXPECT_EQ(remote->touches, 1);
}

TEST(Selector, ChoosesByNameAndWritesJSON) {
  auto members = Fakes({"A", "B", "C"});
  auto opt = Option();
  // The default check URL is written as an empty testUrl in the JSON below.
  opt.URL = constant::DefaultCheckURL();
  auto g = *NewSelector(opt, {Remote(members)});
  ferrox::testing::CoRunner run;
  EXPECT_EQ(g->Now(), "A");
  // Set returns an Error that is false on success. An unknown name gives an error and keeps the
  // earlier choice, so C survives the attempt with X.
  EXPECT_FALSE(run.Run(g->Set("C")));
  EXPECT_EQ(g->Now(), "C");
  EXPECT_EQ(run.Run(g->Set("X")).Message(), "proxy not exist");
  EXPECT_EQ(g->Now(), "C");
  EXPECT_EQ(*g->MarshalJSON(),
            R"({"all":["A","B","C"],"hidden":false,"icon":"","now":"C","testUrl":"","type":"Selector"})");
  // ForceSet does not check the name. Now() then finds no such member and falls back to the first.
  g->ForceSet("X");
  EXPECT_EQ(g->Now(), "A");

  // The first member supports UDP, so the false result must come from DisableUDP.
  members[0]->udp = true;
  opt.DisableUDP = true;
  EXPECT_FALSE((*NewSelector(opt, {Remote(members)}))->SupportUDP());
}

TEST(Fallback, FirstAliveUnlessPinned) {
  auto m = Fakes({"A", "B", "C"});
  m[0]->alive = false;
  auto g = *NewFallback(Option(), {Remote(m)});
  EXPECT_EQ(g->Now(), "B");

  g->ForceSet("C");
  EXPECT_EQ(g->Now(), "C");
  EXPECT_EQ(*g->MarshalJSON(),
            R"({"all":["A","B","C"],"expectedStatus":"*","fixed":"C","hidden":false,"icon":"","now":"C",)"
            R"("testUrl":"http://test.invalid/","type":"Fallback"})");
  // C is both pinned and last. The pass reaches it, drops the pin and has no members left to try,
  // so it returns the first member, A, although A is dead. The next call has no pin and finds B,
  // the first living member.
  m[2]->alive = false;
  EXPECT_EQ(g->Now(), "A");  // the dead pin is dropped in the pass that finds it: nothing follows C
  EXPECT_EQ(g->Now(), "B");
  EXPECT_NE(g->MarshalJSON()->find(R"("fixed":"")"), std::string::npos);

  g->ForceSet("nobody");
  EXPECT_EQ(g->Now(), "A");  // first member, dead or not, and the pin stays
  EXPECT_NE(g->MarshalJSON()->find(R"("fixed":"nobody")"), std::string::npos);

  ferrox::testing::CoRunner run;
  EXPECT_EQ(run.Run(g->Set("X")).Message(), "proxy not exist");
  EXPECT_FALSE(run.Run(g->Set("C")));  // dead: tested once before Set returns
  EXPECT_EQ(m[2]->tests, 1);
  // B is alive, so Set pins it without the test that a dead member gets; its test count stays 0.
  EXPECT_FALSE(run.Run(g->Set("B")));
  EXPECT_EQ(m[1]->tests, 0);
  EXPECT_EQ(g->Now(), "B");
}

TEST(URLTestGroup, FastestWithinToleranceAndPinned) {
  // Holds time still, so a stored choice expires only through Advance.
  ScopedManualClock clock;
  // After the delays swap, A is 20 ms slower than B. That lies within a tolerance of 50, so A
  // stays; with 0 the group moves to B.
  for (uint16_t tolerance : {0, 50}) {
    auto m = Fakes({"A", "B"});
    m[0]->delay = 100;
    m[1]->delay = 120;
    auto g = *NewURLTest(Option(), {Remote(m)}, tolerance);
    EXPECT_EQ(g->Now(), "A");
    m[0]->delay = 120;
    m[1]->delay = 100;
    EXPECT_EQ(g->Now(), "A") << "a stored choice serves until it expires";
    // Advancing by exactly the reuse period is enough to expire the stored choice.
    clock->Advance(kFastReuse);
    EXPECT_EQ(g->Now(), tolerance == 50 ? "A" : "B") << tolerance;
  }

  auto m = Fakes({"A", "B", "C"});
  m[0]->delay = 0;  // alive but untested: 65535
  m[1]->delay = 300;
  m[2]->delay = 300;
  auto g = *NewURLTest(Option(), {Remote(m)}, 0);
  EXPECT_EQ(g->Now(), "B") << "equal delays keep the earlier member";
  ferrox::testing::CoRunner run;
  // Takes effect at once, although B was stored a moment ago and the clock has not moved.
  EXPECT_FALSE(run.Run(g->Set("C")));
  EXPECT_EQ(g->Now(), "C");
  m[2]->alive = false;
  // Drops the stored choice without moving the clock. The dead pin is passed over and B, the
  // fastest living member, serves.
  g->Reset();
  EXPECT_EQ(g->Now(), "B");
  // Unlike in Fallback, the pin outlives its member's death: once C is alive and the stored B has
  // expired, C is chosen again.
  m[2]->alive = true;
  clock->Advance(kFastReuse);
  EXPECT_EQ(g->Now(), "C");
  EXPECT_EQ(*g->MarshalJSON(),
            R"({"all":["A","B","C"],"expectedStatus":"*","fixed":"C","hidden":false,"icon":"","now":"C",)"
            R"("testUrl":"http://test.invalid/","type":"URLTest"})");
  for (auto& p : m) p->alive = false;
  // An empty name removes the pin.
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A") << "every member dead: the first";

  // The group delay test always uses the group's own URL.
  for (auto& p : m) p->alive = true;
  auto delays = run.Run(g->URLTest(context::Context::Background(), "http://other.invalid/", {}));
  EXPECT_FALSE(delays.Err);
  EXPECT_EQ(delays.Delays.size(), 3u);
  // Exactly one entry: B was tested once, and with the group's URL instead of the one passed in.
  EXPECT_EQ(m[1]->urls, std::vector<std::string>{"http://test.invalid/"});
}

TEST(GroupDelay, AllFailedIsAnError) {
  auto m = Fakes({"A", "B"});
  for (auto& p : m) p->alive = false;
  auto g = *NewSelector(Option(), {Remote(m)});
  ferrox::testing::CoRunner run;
  auto r = run.Run(g->URLTest(context::Context::Background(), "http://x.invalid/", {}));
  EXPECT_TRUE(r.Delays.empty());
  EXPECT_EQ(r.Err.Message(), "get delay: all proxies timeout");
  // A is still dead. One success is enough to clear the error, and the failed member is simply
  // absent from the map.
  m[1]->alive = true;
  m[1]->delay = 42;
  r = run.Run(g->URLTest(context::Context::Background(), "http://x.invalid/", {}));
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Delays, (std::map<std::string, uint16_t>{{"B", 42}}));
}

// DstIP stays unset when dst_ip is empty. Both addresses must parse, since the results are
// dereferenced directly.
constant::Metadata Dest(std::string host, std::string dst_ip = "", std::string src_ip = "10.0.0.1") {
  constant::Metadata m;
  m.Host = std::move(host);
  if (!dst_ip.empty()) m.DstIP = *common::net::IPAddr::Parse(dst_ip);
  m.SrcIP = *common::net::IPAddr::Parse(src_ip);
  return m;
}

TEST(LoadBalance, Keys) {
  // The registrable domain is preferred, even when a destination IP is known. A host that is
  // itself an IP address serves as it stands. The destination IP is used only when the host yields
  // nothing, and with neither the key is empty.
  const std::pair<constant::Metadata, std::string> cases[] = {
      {Dest("www.example.co.uk"), "example.co.uk"},
      {Dest("a.b.example.com", "1.1.1.1"), "example.com"},
      {Dest("192.0.2.7"), "192.0.2.7"},
      {Dest("2001:db8::1"), "2001:db8::1"},
      {Dest("", "198.51.100.3"), "198.51.100.3"},
      {Dest("co.uk", "198.51.100.4"), "198.51.100.4"},  // a public suffix has no registrable domain
      {Dest(""), ""},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(getKey(m), want) << m.Host;
  // Source address and destination key are joined without a separator.
  EXPECT_EQ(getKeyWithSrcAndDst(Dest("x.example.com")), "10.0.0.1example.com");
}

TEST(LoadBalance, JumpHashMovesOnlyToTheNewBucket) {
  // The multiplication wraps at 64 bits and spreads the small loop keys over the whole range. Zero
  // buckets and one bucket both give index 0.
  for (uint64_t key = 1; key < 2000; key += 7) {
    EXPECT_EQ(jumpHash(key * 0x9E3779B97F4A7C15ULL, 0), 0);
    EXPECT_EQ(jumpHash(key * 0x9E3779B97F4A7C15ULL, 1), 0);
    for (int n = 1; n < 12; ++n) {
      const int a = jumpHash(key * 0x9E3779B97F4A7C15ULL, n);
      const int b = jumpHash(key * 0x9E3779B97F4A7C15ULL, n + 1);
      ASSERT_LT(a, n);
      // Growing from n to n + 1 buckets may move a key only into the new bucket, index n. From 3
      // to 4, a key in bucket 1 stays there or goes to 3, never to 0 or 2. This keeps most
      // destinations on their member when one is added.
      ASSERT_TRUE(b == a || b == n) << key << " " << n;
    }
  }
}

TEST(LoadBalance, RoundRobin) {
  struct Case {
    std::vector<bool> alive;
    bool touch;
    std::string want;
  };
  // Four picks over three members show the wrap to A. With B dead the turn goes A, C, then round
  // again. With all members dead every pick is the first one.
  const Case cases[] = {
      {{true, true, true}, true, "ABCA"},
      {{true, false, true}, true, "ACAC"},
      {{false, false, false}, true, "AAAA"},
      {{true, true, true}, false, "AAAA"},  // picks without touch do not advance
  };
  for (const auto& c : cases) {
    auto m = Fakes({"A", "B", "C"});
    for (size_t i = 0; i < 3; ++i) m[i]->alive = c.alive[i];
    // The position lives in the returned function, so a new one per case starts again at A.
    auto fn = strategyRoundRobin("u");
    std::string got;
    for (int i = 0; i < 4; ++i) got += fn(adapter::fakes::AsProxies(m), Dest("x"), c.touch)->Name();
    EXPECT_EQ(got, c.want);
  }
}

TEST(LoadBalance, ConsistentHashingAndSticky) {
  auto m = Fakes({"A", "B", "C", "D", "E"});
  auto list = adapter::fakes::AsProxies(m);
  auto hash = strategyConsistentHashing("u");
  const auto picked = hash(list, Dest("www.example.com"), true);
  EXPECT_EQ(hash(list, Dest("api.example.com"), true), picked) << "one registrable domain, one member";
  // Leaves only D alive, so any key has to end there, whichever member it hashes to first.
  for (auto& p : m) p->alive = p.get() == m[3].get();
  EXPECT_EQ(hash(list, Dest("www.example.com"), true)->Name(), "D") << "dead members are passed over";
  for (auto& p : m) p->alive = false;
  // With nobody alive the first member is returned instead of nothing.
  EXPECT_EQ(hash(list, Dest("www.example.com"), true)->Name(), "A");

  // Sticky sessions draw with the current time as part of the key: the real clock, so that the
  // draws after a dead member differ. A destination whose member is not the first is taken, so
  // that even four unlucky draws (which fall back to the first member) leave the dead one.
  for (auto& p : m) p->alive = true;
  auto sticky = strategyStickySessions("u");
  constant::Metadata dest;
  ProxyPtr first;
  // Varies host and source together to get a new key each round, and stops at the first member
  // other than list[0]. The assertion after the loop fails if 100 tries found none.
  for (int i = 0; i < 100 && (!first || first == list[0]); ++i) {
    dest = Dest(fmt::format("host{}.example.com", i), "", fmt::format("10.0.0.{}", i + 1));
    first = sticky(list, dest, true);
  }
  ASSERT_NE(first, list[0]);
  // The time counts only when a member is drawn. Repeated calls find the stored member, so all 20
  // agree.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(sticky(list, dest, true), first);
  std::static_pointer_cast<FakeProxy>(first)->alive = false;
  const auto second = sticky(list, dest, true);
  EXPECT_NE(second, first);
  EXPECT_EQ(sticky(list, dest, true), second) << "the new member is stored";

  auto opt = Option();
  EXPECT_EQ(NewLoadBalance(opt, {Remote(m)}, "Round-Robin").error().Message(), "unsupported strategy: Round-Robin");
  opt.DisableUDP = false;
  // No member supports UDP, yet the group reports that it does: for load balancing only DisableUDP
  // decides.
  for (auto& p : m) p->udp = false;
  EXPECT_TRUE((*NewLoadBalance(opt, {Remote(m)}, "round-robin"))->SupportUDP());
  // Has neither "now" nor "fixed", since the member is picked for each connection.
  EXPECT_EQ(*(*NewLoadBalance(opt, {Remote(m)}, "round-robin"))->MarshalJSON(),
            R"({"all":["A","B","C","D","E"],"expectedStatus":"*","hidden":false,"icon":"",)"
            R"("testUrl":"http://test.invalid/","type":"LoadBalance"})");
}

// Dials through a fallback group until the failure accounting has settled.
class FailureAccounting : public ::testing::Test {
 protected:
  // Three failures within 5000 ms trigger a health check. The member must not be DIRECT, whose
  // failures are not counted, and its timeout error is one that counts without forcing a check at
  // once.
  void SetUp() override {
    member_ = adapter::fakes::Member("A");
    member_->dial_err = Error::New("dial tcp: i/o timeout");
    provider_ = Remote({member_});
    auto opt = Option();
    opt.MaxFailedTimes = 3;
    opt.TestTimeout = 5000;
    group_ = *NewFallback(opt, {provider_});
  }
  // Dials once and lets the accounting task (started on the test's io_context) run to its end: it
  // waits on nothing but other tasks of that context.
  void Dial() {
    // The group is a parameter, not a capture, so the coroutine frame holds its own reference.
    run_.Run([](std::shared_ptr<Fallback> g) -> Task<void> {
      auto conn = co_await g->DialContext(context::Context::Background(), std::make_shared<constant::Metadata>());
      // A connection that still needs its handshake is judged by its first write, so a dial alone
      // would leave the outcome open.
      if (conn) (void)co_await (*conn)->Write(std::string_view("x"));
    }(group_));
    // An io_context that has run out of work stays stopped, and poll() would return without
    // running anything until restart() is called. poll() then runs what is ready and does not
    // wait.
    run_.context().restart();
    run_.context().poll();
  }

  // Declared first, so the manual clock is in place before SetUp builds the group and is removed
  // only after the group and the runner are gone.
  ScopedManualClock clock_;
  ferrox::testing::CoRunner run_;
  FakeProxyPtr member_;
  FakeProviderPtr provider_;
  std::shared_ptr<Fallback> group_;
};

TEST_F(FailureAccounting, CountsWithinTheWindow) {
  Dial();
  Dial();
  EXPECT_EQ(provider_->checks, 0);
  // The third failure reaches MaxFailedTimes and starts the check.
  Dial();
  EXPECT_EQ(provider_->checks, 1);
  EXPECT_EQ(group_->FailedTimesForTest(), 0) << "a finished health check closes the window";

  Dial();
  // Six seconds exceed the 5000 ms window. The failure that arrives late only resets the count and
  // is not counted itself, so it takes one more to reach 1.
  clock_->Advance(std::chrono::seconds(6));
  Dial();
  EXPECT_EQ(group_->FailedTimesForTest(), 0) << "a failure after the window resets the count";
  Dial();
  EXPECT_EQ(group_->FailedTimesForTest(), 1);
}

TEST_F(FailureAccounting, IgnoredAndImmediateFailures) {
  // An error of kind kNoSupport is not counted as a failure of the member.
  member_->dial_err = Error::New("no support", ErrorKind::kNoSupport);
  Dial();
  EXPECT_EQ(group_->FailedTimesForTest(), 0);
  // A refused connection starts the health check on the first failure instead of waiting for the
  // third, and the count is back at 0 afterwards.
  member_->dial_err = Error::New("dial tcp 127.0.0.1:1: connect: connection refused");
  Dial();
  EXPECT_EQ(provider_->checks, 1);
  EXPECT_EQ(group_->FailedTimesForTest(), 0);

  auto direct = std::make_shared<FakeProxy>("D", AdapterType::kDirect);
  direct->dial_err = Error::New("dial tcp: i/o timeout");
  // Replace raises the version, so the group drops its cached list and dials the DIRECT member,
  // whose timeout is then ignored.
  provider_->Replace({direct});
  Dial();
  EXPECT_EQ(group_->FailedTimesForTest(), 0);
}

TEST_F(FailureAccounting, FirstWriteDecides) {
  provider_->Replace({member_});
  // The dial itself now succeeds, which leaves the write as the only source of failure.
  member_->dial_err = {};
  Error write_err = Error::New("broken pipe");
  // write_err is captured by reference and handed to each new connection, so changing it between
  // two Dial() calls changes the next outcome. The `true` marks the handshake as pending, which
  // moves the verdict from the dial to the first write.
  member_->dial = [&write_err](context::ContextPtr, constant::MetadataPtr) -> Task<Result<constant::ConnPtr>> {
    co_return constant::ConnPtr(
        std::make_shared<adapter::fakes::FakeConn>(co_await asio::this_coro::executor, true, write_err));
  };
  Dial();
  EXPECT_EQ(group_->FailedTimesForTest(), 1);
  // A successful first write clears the earlier failure, taking the count from 1 to 0.
  write_err = {};
  Dial();
  EXPECT_EQ(group_->FailedTimesForTest(), 0);
}

TEST(GroupHealthCheck, OneAtATime) {
  auto provider = Remote(Fakes({"A"}));
  // The sleep keeps the first check unfinished while the second one is requested; without it the
  // two might never overlap.
  provider->on_check = []() -> Task<void> { co_await ferrox::testing::Sleep(std::chrono::milliseconds(50)); };
  auto g = *NewFallback(Option(), {provider});
  ferrox::testing::CoRunner run;
  run.Run([](std::shared_ptr<Fallback> g) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    // Starts both and waits for both. `checks` is raised before the sleep, so a second real check
    // would show as 2.
    co_await (g->healthCheck() && g->healthCheck());
  }(g));
  EXPECT_EQ(provider->checks, 1);
}

}  // namespace
}  // namespace ferrox::adapter::outboundgroup
