#include "dns/resolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "common/net/netip.hpp"
#include "context/context.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/peer_process.hpp"
#include "support/udp_server.hpp"

namespace ferrox::dns::resolver_test {
namespace {

namespace dnsmsg = component::dnsmsg;
using common::net::IPAddr;

IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

// dnsmasq answering from its own --address lines, every query logged.
class Dnsmasq {
 public:
  explicit Dnsmasq(std::vector<std::string> records) : port_(test::FreePort()) {
    std::vector<std::string> argv{"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
                                  "--listen-address=127.0.0.1", "--bind-interfaces",
                                  "--port=" + std::to_string(port_), "--local-ttl=60", "--log-queries",
                                  "--log-facility=-", "--cache-size=0", "--user=root", "--pid-file="};
    for (auto& r : records) argv.push_back("--address=" + r);
    peer_ = std::make_unique<test::PeerProcess>(argv);
    EXPECT_FALSE(peer_->WaitForLine("", std::chrono::seconds(5)).empty());
  }
  NameServer Server() const {
    NameServer ns;
    ns.Addr = "127.0.0.1:" + std::to_string(port_);
    return ns;
  }
  // How many queries of `what` ("query[A] name") dnsmasq has logged so far.
  int Count(const std::string& what) {
    while (!peer_->WaitForLine("", std::chrono::milliseconds(300)).empty()) {
    }
    int n = 0;
    for (size_t pos = 0; (pos = peer_->Output().find(what + " from", pos)) != std::string::npos; ++pos) ++n;
    return n;
  }

 private:
  uint16_t port_;
  std::unique_ptr<test::PeerProcess> peer_;
};

class IpIn : public constant::IpMatcher {
 public:
  explicit IpIn(std::string_view prefix) : p_(*common::net::Prefix::Parse(prefix)) {}
  bool MatchIp(const IPAddr& ip) const override { return p_.Contains(ip); }

 private:
  common::net::Prefix p_;
};

class NameIs : public constant::DomainMatcher {
 public:
  explicit NameIs(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view d) const override { return d == d_; }

 private:
  std::string d_;
};

std::vector<IPAddr> AnswerIPs(const Message& m) { return msgToIP(m); }

constexpr int kCallers = 16;

class ResolverTest : public ::testing::Test {
 protected:
  Result<Message> Exchange(const ResolversPtr& r, const std::string& name, uint16_t qtype = dnsmsg::type::kA) {
    return runner_.Run(r->ExchangeContext(context::Context::Background(), dnsmsg::NewQuery(name, qtype, 1)));
  }
  Result<IPList> Lookup4(const ResolversPtr& r, const std::string& host) {
    return runner_.Run(r->LookupIPv4(context::Context::Background(), host));
  }
  ferrox::testing::CoRunner runner_{2};
};

TEST_F(ResolverTest, PoliciesPickTheirServers) {
  Dnsmasq main({"/a.test/10.0.0.1", "/b.test/10.0.0.1", "/c.test/10.0.0.1"});
  Dnsmasq trie({"/a.test/10.0.0.2", "/b.test/10.0.0.2"});
  Dnsmasq matcher({"/a.test/10.0.0.3", "/b.test/10.0.0.3", "/c.test/10.0.0.3"});
  Config cfg;
  cfg.Main = {main.Server()};
  // domain, matcher, domain: three policies in that order.
  cfg.Policy = {{"a.test", nullptr, {trie.Server()}},
                {"", std::make_shared<NameIs>("a.test"), {matcher.Server()}},
                {"c.test", nullptr, {matcher.Server()}}};
  auto r = NewResolver(cfg);
  EXPECT_EQ(*Lookup4(r, "a.test"), IPList{A("10.0.0.2")});  // the trie comes first
  EXPECT_EQ(*Lookup4(r, "c.test"), IPList{A("10.0.0.3")});
  EXPECT_EQ(*Lookup4(r, "b.test"), IPList{A("10.0.0.1")});
  EXPECT_EQ(main.Count("query[A] a.test"), 0);
}

TEST_F(ResolverTest, FallbackWithItsFilters) {
  Dnsmasq main({"/good.test/10.0.0.1", "/bad.test/10.9.0.1", "/only.test/10.0.0.1"});
  Dnsmasq fallback({"/good.test/10.0.0.2", "/bad.test/10.0.0.2", "/only.test/10.0.0.2", "/none.test/10.0.0.2"});
  Config cfg;
  cfg.Main = {main.Server()};
  cfg.Fallback = {fallback.Server()};
  cfg.FallbackIPFilter = {std::make_shared<IpIn>("10.9.0.0/16")};
  cfg.FallbackDomainFilter = {std::make_shared<NameIs>("only.test")};
  auto r = NewResolver(cfg);
  EXPECT_EQ(*Lookup4(r, "good.test"), IPList{A("10.0.0.1")});
  EXPECT_EQ(fallback.Count("query[A] good.test"), 0);  // never asked in parallel
  EXPECT_EQ(*Lookup4(r, "bad.test"), IPList{A("10.0.0.2")});   // a filtered address
  EXPECT_EQ(*Lookup4(r, "none.test"), IPList{A("10.0.0.2")});  // main has no address
  EXPECT_EQ(*Lookup4(r, "only.test"), IPList{A("10.0.0.2")});
  EXPECT_EQ(main.Count("query[A] only.test"), 0);
}

TEST_F(ResolverTest, ServesStaleAnswersAndRefreshesThem) {
  ScopedManualClock clock;
  Dnsmasq up({"/stale.test/10.0.0.1"});
  Config cfg;
  cfg.Main = {up.Server()};
  auto r = NewResolver(cfg);
  auto first = Exchange(r, "stale.test.");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->answer.at(0).ttl, 60u);
  clock->Advance(std::chrono::seconds(30));
  EXPECT_EQ(Exchange(r, "stale.test.")->answer.at(0).ttl, 30u);  // from the cache
  EXPECT_EQ(up.Count("query[A] stale.test"), 1);

  clock->Advance(std::chrono::seconds(40));
  auto stale = Exchange(r, "stale.test.");
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->answer.at(0).ttl, 1u);
  // The background refresh refills the cache with a fresh answer.
  uint32_t ttl = 1;
  for (int i = 0; i < 100 && ttl == 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ttl = Exchange(r, "stale.test.")->answer.at(0).ttl;
  }
  EXPECT_EQ(ttl, 60u);
  // Each stale hit may start a refresh of its own; at least the first one reached the upstream.
  EXPECT_GE(up.Count("query[A] stale.test"), 2);
}

TEST_F(ResolverTest, ABurstOfColdQuestionsAsksUpstreamOnce) {
  Dnsmasq up({"/burst.test/10.0.0.1"});
  Config cfg;
  cfg.Main = {up.Server()};
  auto r = NewResolver(cfg);
  auto answers = runner_.Run([](ResolversPtr r) -> Task<std::vector<Result<Message>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<std::optional<Result<Message>>>> slots;
    auto remaining = std::make_shared<std::atomic<int>>(kCallers);
    for (int i = 0; i < kCallers; ++i) {
      auto slot = std::make_shared<std::optional<Result<Message>>>();
      slots.push_back(slot);
      ferrox::testing::Spawn(
          ex,
          [](ResolversPtr r, std::shared_ptr<std::optional<Result<Message>>> slot,
             std::shared_ptr<std::atomic<int>> remaining) -> Task<void> {
            *slot = co_await r->ExchangeContext(context::Context::Background(),
                                                dnsmsg::NewQuery("burst.test.", dnsmsg::type::kA, 9));
            --*remaining;
          }(r, slot, remaining));
    }
    while (*remaining > 0) co_await SleepFor(std::chrono::milliseconds(5));
    std::vector<Result<Message>> out;
    for (auto& s : slots) out.push_back(std::move(**s));
    co_return out;
  }(r));
  for (const auto& a : answers) {
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(AnswerIPs(*a), std::vector<IPAddr>{A("10.0.0.1")});
  }
  EXPECT_NE(&answers[0].value(), &answers[1].value());
  // One exchange for all of them. A caller whose cache check came before the first answer and whose
  // join came after that exchange ended starts a second one (a loaded machine shows it); without the
  // single flight each caller would ask.
  const int asked = up.Count("query[A] burst.test");
  EXPECT_GE(asked, 1);
  EXPECT_LE(asked, 2);
}

// A UDP responder that answers A at once and holds AAAA answers until released.
class SlowV6Responder {
 public:
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  // Sends the held answers.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    for (auto& [wire, to] : pending_) server_.SendTo(wire, to);
    pending_.clear();
  }
  NameServer Server() const {
    NameServer ns;
    ns.Addr = server_.Addr();
    return ns;
  }

 private:
  std::optional<std::string> Answer(std::string_view datagram, const sockaddr_in& from) {
    auto q = Message::Parse(std::span(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()));
    if (!q || q->question.empty()) return std::nullopt;
    Message r = *q;
    r.header.response = true;
    dnsmsg::RR rr;
    rr.name = q->question[0].name;
    rr.ttl = 60;
    rr.rrtype = q->question[0].qtype;
    const bool v6 = rr.rrtype == dnsmsg::type::kAAAA;
    if (v6) {
      rr.data = dnsmsg::AAAAData{A("fd00::1").As16Bytes()};
    } else {
      rr.data = dnsmsg::AData{{10, 0, 0, 1}};
    }
    r.answer.push_back(rr);
    auto packed = *r.Pack();
    std::string wire(packed.begin(), packed.end());
    std::lock_guard lock(mu_);
    if (v6 && hold_) {
      pending_.emplace_back(std::move(wire), from);
      return std::nullopt;
    }
    return wire;
  }

  std::mutex mu_;
  bool hold_ = false;
  std::vector<std::pair<std::string, sockaddr_in>> pending_;
  // Last: stops serving before the rest goes.
  test::UdpServer server_{[this](std::string_view d, const sockaddr_in& from) { return Answer(d, from); }};
};

TEST_F(ResolverTest, LookupIPWaitsForIPv6OnlyBriefly) {
  ScopedManualClock clock;
  SlowV6Responder up;
  Config cfg;
  cfg.Main = {up.Server()};
  cfg.IPv6 = true;
  auto r = NewResolver(cfg);
  // AAAA in time: both families.
  auto both = runner_.Run(r->LookupIP(context::Context::Background(), "both.test"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(*both, (IPList{A("10.0.0.1"), A("fd00::1")}));

  // AAAA held past the wait: IPv4 alone once the clock passes 100 ms.
  up.Hold(true);
  const Duration due = clock->Monotonic() + std::chrono::milliseconds(100);
  std::thread mover([&] {
    // Once the IPv4 answer is in, the lookup waits 100 ms for the IPv6 one.
    if (ferrox::testing::WaitFor([&] { return clock->HasWaitUntil(due); })) clock->Advance(std::chrono::milliseconds(100));
  });
  auto v4 = runner_.Run(r->LookupIP(context::Context::Background(), "late.test"));
  mover.join();
  up.Release();
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, IPList{A("10.0.0.1")});
}

TEST_F(ResolverTest, LiteralsAndErrors) {
  auto r = NewResolver(Config{});
  auto v6 = runner_.Run(r->LookupIPv6(context::Context::Background(), "10.0.0.1"));
  ASSERT_FALSE(v6.has_value());
  EXPECT_EQ(v6.error().Message(), "ip version error");
  EXPECT_EQ(*Lookup4(r, "::ffff:10.0.0.1"), IPList{A("10.0.0.1")});
  Message none;
  auto e = runner_.Run(r->ExchangeContext(context::Context::Background(), none));
  EXPECT_EQ(e.error().Message(), "should have one question at least");
  EXPECT_FALSE(r->Invalid());
  Config direct_only;
  direct_only.DirectFollowPolicy = true;
  EXPECT_EQ(NewResolver(direct_only)->DirectResolver, nullptr);
}

}  // namespace
}  // namespace ferrox::dns::resolver_test
