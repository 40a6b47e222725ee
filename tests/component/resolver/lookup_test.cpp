/*
 * Checks how the lookup functions choose between address literals, host entries, a given resolver
 * and the system resolver, and how the IPv6 switch changes the result. The fixture installs a
 * small host table and a FakeResolver as the system resolver; the fake notes which kind of lookup
 * last reached it, so tests can check the route as well as the answer. Await drives each coroutine
 * to its end on the calling thread. Hosts, resolvers and settings are process-wide, so TearDown
 * resets them after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "component/resolver/host_value.hpp"
#include "component/resolver/resolver.hpp"
#include "support/log_capture.hpp"
#include "support/dns_edit.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::component::resolver::lookup_test {
namespace {

// Dereferences the parse result unchecked, so it takes valid literals, including ones with a zone
// such as fe80::7%lo.
IPAddr IP(std::string_view s) { return *IPAddr::TryParse(s); }

// A resolver with fixed answers that records whether it was asked.
class FakeResolver : public Resolver {
 public:
  FakeResolver(bool usable, IPList answer) : usable_(usable), answer_(std::move(answer)) {}
  void ClearCache() override { ++cleared; }
  Task<Result<dnsmsg::Message>> ExchangeContext(ContextPtr, dnsmsg::Message) override { co_return ErrIPNotFound(); }
  // Returns the flag as it stands: true marks a resolver that lookups may ask, and fakes built
  // with false are passed over in favour of the system resolver.
  bool Invalid() const override { return usable_; }
  Task<Result<IPList>> LookupIP(ContextPtr, std::string) override {
    // Holds just the latest kind of request; an empty string means that no lookup has reached this
    // fake.
    asked = "ip";
    co_return answer_;
  }
  Task<Result<IPList>> LookupIPv4(ContextPtr, std::string) override {
    asked = "v4";
    IPList out;
    // Unmap makes an IPv4-mapped address count as IPv4 here and keeps it out of the IPv6 answer
    // below.
    for (const auto& ip : answer_) if (ip.Unmap().Is4()) out.push_back(ip);
    co_return out;
  }
  Task<Result<IPList>> LookupIPv6(ContextPtr, std::string) override {
    asked = "v6";
    IPList out;
    for (const auto& ip : answer_) if (!ip.Unmap().Is4()) out.push_back(ip);
    co_return out;
  }
  void ResetConnection() override { ++reset; }
  Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr, std::string) override {
    asked = "ech";
    co_return std::vector<uint8_t>{1, 2};
  }

  std::string asked;
  // Atomic because the clearing and resetting run in tasks of their own while the test thread
  // polls the counters.
  std::atomic<int> cleared{0};
  std::atomic<int> reset{0};

 private:
  bool usable_;
  IPList answer_;
};

// Runs the task on a private io_context. The run call returns once the coroutine has finished, so
// the future is ready by then, and get rethrows an exception that escaped the task.
template <typename T>
T Await(Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_shared<HostsTrie>();
    // One entry per situation: both families, IPv6 alone, and an alias leading to the first.
    ASSERT_FALSE(t->Insert("dual.example", *NewHostValue({"192.0.2.1", "2001:db8::1"})));
    ASSERT_FALSE(t->Insert("six.example", *NewHostValue({"2001:db8::6"})));
    ASSERT_FALSE(t->Insert("alias.example", *NewHostValue({"dual.example"})));
    ferrox::testing::EditDns([&](DnsState& s) { s.hosts = Hosts(t); });
    // Answers with one address of each family, so the result shows which family was asked for.
    system_ = std::make_shared<FakeResolver>(true, IPList{IP("198.51.100.1"), IP("2001:db8::51")});
    SystemResolver.Store(system_);
  }
  void TearDown() override {
    ferrox::testing::ResetDns();
    SystemResolver.Store(nullptr);
    // Off is the state that tests start from; LiteralsAndVersionErrors expects it without setting
    // it.
    ferrox::testing::SetSetting(&constant::Settings::ipv6, false);
  }
  std::shared_ptr<FakeResolver> system_;
};

TEST_F(Lookups, HostsEntriesAndTheIPv6Switch) {
  ferrox::testing::SetSetting(&constant::Settings::ipv6, false);
  auto all = Await(LookupIPWithResolver(nullptr, "alias.example", nullptr));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (IPList{IP("192.0.2.1"), IP("2001:db8::1")})) << "hosts answer both families even with IPv6 off";
  auto usable = std::make_shared<FakeResolver>(true, IPList{IP("203.0.113.4"), IP("2001:db8::4")});
  auto through = Await(LookupIPWithResolver(nullptr, "other.example", usable));
  ASSERT_TRUE(through);
  // For a name not in the hosts, the switch does matter: with IPv6 off, a lookup for both families
  // turns into an IPv4 request.
  EXPECT_EQ(*through, IPList{IP("203.0.113.4")});
  EXPECT_EQ(usable->asked, "v4");

  auto v6 = Await(LookupIPv6WithResolver(nullptr, "2001:db8::1", nullptr));
  // The literal is valid IPv6, yet the switch is checked first and decides the result.
  EXPECT_TRUE(v6.error().Is(ErrIPv6Disabled()));
  ferrox::testing::SetSetting(&constant::Settings::ipv6, true);
  auto v6hosts = Await(LookupIPv6WithResolver(nullptr, "dual.example", nullptr));
  EXPECT_EQ(*v6hosts, IPList{IP("2001:db8::1")});
  // A hosts entry without IPv4 addresses falls through to the resolver.
  auto v4 = Await(LookupIPv4WithResolver(nullptr, "six.example", nullptr));
  ASSERT_TRUE(v4);
  // The fake's own answer filtered to IPv4, which proves that the hosts entry did not end the
  // lookup with an empty list.
  EXPECT_EQ(*v4, IPList{IP("198.51.100.1")});
  EXPECT_EQ(system_->asked, "v4");
}

TEST_F(Lookups, LiteralsAndVersionErrors) {
  auto mapped4 = Await(LookupIPv4WithResolver(nullptr, "::ffff:192.0.2.1", nullptr));
  ASSERT_TRUE(mapped4);
  EXPECT_EQ(*mapped4, IPList{IP("192.0.2.1")});
  EXPECT_TRUE(Await(LookupIPv4WithResolver(nullptr, "2001:db8::1", nullptr)).error().Is(ErrIPVersion()));
  // The same text gives two errors. While IPv6 is off the switch is reported; once it is on, the
  // mapped address counts as IPv4 and the family mismatch is reported.
  EXPECT_TRUE(Await(LookupIPv6WithResolver(nullptr, "::ffff:192.0.2.1", nullptr)).error().Is(ErrIPv6Disabled()));
  ferrox::testing::SetSetting(&constant::Settings::ipv6, true);
  EXPECT_TRUE(Await(LookupIPv6WithResolver(nullptr, "::ffff:192.0.2.1", nullptr)).error().Is(ErrIPVersion()));
  auto lit = Await(LookupIPWithResolver(nullptr, "::ffff:192.0.2.3", nullptr));
  EXPECT_EQ(*lit, IPList{IP("192.0.2.3")});
  EXPECT_EQ(system_->asked, "") << "literals never reach the system resolver";
}

// The answer for an address's own text known without a task is the lookup's own answer; a hosts
// entry under the text, and a usable resolver asked for both families, leave it to the lookup.
TEST_F(Lookups, AddressTextAnsweredAsTheLookupAnswers) {
  auto t = std::make_shared<HostsTrie>();
  // A hosts entry may be keyed by an address text, and it then overrides the literal meaning of
  // that text.
  ASSERT_FALSE(t->Insert("192.0.2.9", *NewHostValue({"192.0.2.1"})));
  ferrox::testing::EditDns([&](DnsState& s) { s.hosts = Hosts(t); });
  auto usable = std::make_shared<FakeResolver>(true, IPList{IP("203.0.113.4")});
  auto unusable = std::make_shared<FakeResolver>(false, IPList{});
  struct Case {
    const char* ip;
    // 4 and 6 ask for one family; 0 asks for both.
    int family;
    bool ipv6;
    std::shared_ptr<Resolver> r;
    bool answered;  // false: the lookup has to run
  } cases[] = {
      {"192.0.2.7", 0, false, nullptr, true},
      {"192.0.2.7", 0, true, unusable, true},
      {"192.0.2.7", 4, true, usable, true},
      {"192.0.2.7", 6, true, nullptr, true},   // ip version error
      {"192.0.2.7", 6, false, nullptr, true},  // ipv6 disabled
      {"2001:db8::7", 0, false, nullptr, true},  // ip version error
      {"2001:db8::7", 0, true, nullptr, true},
      {"2001:db8::7", 4, true, nullptr, true},
      {"fe80::7%lo", 6, true, usable, true},
      {"::ffff:192.0.2.7", 0, true, nullptr, true},
      {"::ffff:192.0.2.7%lo", 4, true, nullptr, true},
      {"::ffff:192.0.2.7", 6, true, nullptr, true},
      {"192.0.2.9", 0, true, nullptr, false},  // the hosts entry
      {"192.0.2.9", 4, true, nullptr, false},
      {"192.0.2.7", 0, true, usable, false},
      {"192.0.2.7", 0, false, usable, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ip << " family " << c.family << " ipv6 " << c.ipv6);
    ferrox::testing::SetSetting(&constant::Settings::ipv6, c.ipv6);
    const IPAddr ip = IP(c.ip);
    // The outer optional says whether an answer is known at once, and the result inside it may
    // itself be an error. A known error, such as IPv6 being disabled, therefore still counts as
    // answered.
    auto now = LookupAddressText(ip, c.family, c.r);
    ASSERT_EQ(now.has_value(), c.answered);
    if (!now) continue;
    // Uses the address's own text rather than the text of the case, so both routes start from the
    // same address.
    auto lookup = c.family == 4   ? LookupIPv4WithResolver(nullptr, ip.String(), c.r)
                  : c.family == 6 ? LookupIPv6WithResolver(nullptr, ip.String(), c.r)
                                  : LookupIPWithResolver(nullptr, ip.String(), c.r);
    auto want = Await(std::move(lookup));
    ASSERT_EQ(bool(*now), bool(want)) << (want ? "" : want.error().Message());
    if (want) {
      EXPECT_EQ(*want, IPList{**now});
    } else {
      EXPECT_EQ(now->error().Message(), want.error().Message());
    }
  }
  // Cases left to the lookup were skipped in the loop, so the ones that did run must have been
  // settled without asking a resolver.
  EXPECT_EQ(system_->asked, "");
  EXPECT_EQ(usable->asked, "");
}

// The fake has an address to give, so an untouched asked field shows that it was passed over, not
// that it came back empty.
TEST_F(Lookups, UnusableResolverIsNeverAsked) {
  ferrox::testing::SetSetting(&constant::Settings::ipv6, true);
  auto unusable = std::make_shared<FakeResolver>(false, IPList{IP("203.0.113.9")});
  auto r = Await(LookupIPWithResolver(nullptr, "name.example", unusable));
  ASSERT_TRUE(r);
  EXPECT_EQ(unusable->asked, "");
  EXPECT_EQ(system_->asked, "ip");
  // ECH requests follow the same fallback to the system resolver.
  auto ech = Await(ResolveECHWithResolver(nullptr, "name.example", unusable));
  EXPECT_EQ(system_->asked, "ech");
}

TEST_F(Lookups, ResolvePicksTheFamily) {
  ferrox::testing::SetSetting(&constant::Settings::ipv6, true);
  // Repeated because a random choice between the entry's two addresses could give the right family
  // once by luck.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(Await(ResolveIPWithResolver(nullptr, "dual.example", nullptr))->Is4());
    EXPECT_TRUE(Await(ResolveIPPrefer6WithResolver(nullptr, "dual.example", nullptr))->Is6());
  }
  // A lookup that succeeds with an empty list must become an error. Its message names the host,
  // and it still matches ErrIPNotFound through Is.
  auto empty = std::make_shared<FakeResolver>(true, IPList{});
  auto none = Await(ResolveIPv4WithResolver(nullptr, "void.example", empty));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "couldn't find ip: void.example");
  EXPECT_TRUE(none.error().Is(ErrIPNotFound()));
}

TEST_F(Lookups, ClearCacheAndResetReachActiveAndSystemResolvers) {
  auto active = std::make_shared<FakeResolver>(true, IPList{});
  ferrox::testing::EditDns([&](DnsState& s) { s.resolver = active; });
  ClearCache();
  ResetConnection();
  // Both return at once; the work runs in tasks of its own.
  EXPECT_TRUE(ferrox::testing::WaitFor(
      [&] { return active->cleared + system_->cleared + active->reset + system_->reset >= 4; }));
  ferrox::testing::EditDns([](DnsState& s) { s.resolver = nullptr; });
  // Checked one by one, since the sum waited for above would also reach four with uneven counts
  // such as 2, 0, 1 and 1.
  EXPECT_EQ(active->cleared, 1);
  EXPECT_EQ(system_->cleared, 1);
  EXPECT_EQ(active->reset, 1);
  EXPECT_EQ(system_->reset, 1);
}

// The fixture sets up no enhancer, so the second member of the returned pair must report that no
// host was found.
TEST_F(Lookups, FindHostByIPNeedsAnEnhancer) {
  EXPECT_FALSE(FindHostByIP(IP("198.18.0.1")).second);
}

}  // namespace
}  // namespace ferrox::component::resolver::lookup_test
