// Groups over real upstreams: tinyproxy (HTTP) and microsocks (SOCKS5) in front of a local nginx
// that serves the test URL, and small in-process HTTP proxies that answer the test URL themselves,
// late by a set delay or not at all (tc netem is not available, so slowness is made by answering
// late). The delays come from real URL tests through the engine's HTTP client; the selector's
// choice goes through a real cache file.
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "adapter/adapter.hpp"
#include "adapter/outboundgroup/fallback.hpp"
#include "adapter/outboundgroup/loadbalance.hpp"
#include "adapter/outboundgroup/selector.hpp"
#include "adapter/outboundgroup/urltest.hpp"
#include "adapter/parser.hpp"
#include "adapter/peers.hpp"
#include "adapter/provider/provider.hpp"
#include "common/runtime/runtime.hpp"
#include "component/profile/cachefile/cache.hpp"
#include "context/context.hpp"
#include "support/co_run.hpp"

namespace ferrox::adapter::outboundgroup {
namespace {

// An HTTP proxy that accepts every CONNECT and then answers each request itself with 204 after
// `delay`; while `refuse` is set it closes every new connection at once.
class AnsweringProxy {
 public:
  AnsweringProxy() {
    server_ = std::make_unique<test::TcpServer>([this](int fd) {
      if (refuse) return;
      if (test::ReadUntil(fd, "\r\n\r\n").find("\r\n\r\n") == std::string::npos) return;
      test::SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      while (test::ReadUntil(fd, "\r\n\r\n").find("\r\n\r\n") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
        if (!test::SendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n")) return;
      }
    });
  }
  uint16_t Port() const { return server_->Port(); }
  std::atomic<bool> refuse{false};
  std::atomic<int> delay_ms{0};

 private:
  std::unique_ptr<test::TcpServer> server_;
};

ProxyPtr Member(const std::string& yaml) {
  auto p = ParseProxy(*common::yaml::Parse(yaml));
  EXPECT_TRUE(p) << yaml << ": " << (p ? "" : p.error().Message());
  return *p;
}

ProxyPtr HttpMember(const std::string& name, uint16_t port) {
  return Member(fmt::format("{{name: {}, type: http, server: 127.0.0.1, port: {}}}", name, port));
}

class GroupPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    SetURLTestClientFactory(NewHTTPURLTestClient);
    FERROX_REQUIRE_PROGRAM("nginx");
    nginx_ = test::StartNginx("location = /204 { return 204; }");
    ASSERT_TRUE(nginx_->Ok());
    url_ = fmt::format("http://127.0.0.1:{}/204", nginx_->port);
    SetDelayHook([this](const std::string& url, const std::string& name, uint16_t delay) {
      std::lock_guard lock(mu_);
      hooks_[name] = delay;
      (void)url;
    });
  }
  void TearDown() override { SetDelayHook(nullptr); }

  GroupCommonOption Option() {
    GroupCommonOption o;
    o.Name = "G";
    o.URL = url_;
    o.ExpectedStatus = "*";
    return o;
  }
  provider::BaseProviderPtr Own(const std::vector<ProxyPtr>& members) {
    auto hc = provider::NewHealthCheck(members, url_, 3000, 0, true, {});
    return *provider::NewCompatibleProvider("G", members, hc);
  }
  // The group delay test: every member tested now (the health check reuses a run for a second).
  void Retest(const std::shared_ptr<GroupBase>& g) {
    (void)run_.Run(g->URLTest(context::Context::Background(), url_, {}));
  }
  std::map<std::string, uint16_t> Hooks() {
    std::lock_guard lock(mu_);
    return hooks_;
  }
  // Dials `host`:80 from `src` through the group and returns the member that carried it.
  std::string Through(const std::shared_ptr<GroupBase>& g, const std::string& host, const std::string& src = "10.0.0.1") {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = host;
    m->DstPort = 80;
    m->SrcIP = *common::net::IPAddr::Parse(src);
    auto conn = run_.Run(g->DialContext(context::Context::Background(), m));
    if (!conn) return "error: " + conn.error().Message();
    auto chain = (*conn)->Chains();
    (void)(*conn)->Close();
    return chain.empty() ? "" : chain.front();
  }

  std::unique_ptr<test::NginxPeer> nginx_;
  std::string url_;
  ferrox::testing::CoRunner run_;
  std::mutex mu_;
  std::map<std::string, uint16_t> hooks_;
};

TEST_F(GroupPeers, UrlTestPicksTheFastestAndKeepsItWithinTolerance) {
  FERROX_REQUIRE_PROGRAM("tinyproxy");
  FERROX_REQUIRE_PROGRAM("microsocks");
  auto tiny = test::StartTinyproxy();
  auto socks = test::StartMicrosocks("u", "p");
  ASSERT_TRUE(tiny->Ok() && socks->Ok());
  AnsweringProxy slow;
  slow.delay_ms = 300;
  std::vector<ProxyPtr> members{
      HttpMember("slow", slow.Port()), HttpMember("tinyproxy", tiny->port),
      Member(fmt::format("{{name: microsocks, type: socks5, server: 127.0.0.1, port: {}, username: u, password: p}}",
                         socks->port))};
  auto own = Own(members);
  auto g = *NewURLTest(Option(), {own}, 0);
  run_.Run(own->HealthCheck());
  const std::string fastest = g->Now();
  EXPECT_TRUE(fastest == "tinyproxy" || fastest == "microsocks") << fastest;
  auto hooks = Hooks();
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_GE(hooks["slow"], 300);
  EXPECT_GT(hooks["tinyproxy"], 0);
  EXPECT_LT(hooks["tinyproxy"], hooks["slow"]);

  // Members that trade places: the group with a wide tolerance stays, the exact one moves.
  AnsweringProxy a, b;
  b.delay_ms = 250;
  std::vector<ProxyPtr> pair{HttpMember("a", a.Port()), HttpMember("b", b.Port())};
  auto pair_own = Own(pair);
  auto tolerant = *NewURLTest(Option(), {pair_own}, 1000);
  auto exact = *NewURLTest(Option(), {pair_own}, 0);
  Retest(tolerant);
  EXPECT_EQ(tolerant->Now(), "a");
  EXPECT_EQ(exact->Now(), "a");
  a.delay_ms = 250;
  b.delay_ms = 0;
  Retest(tolerant);
  tolerant->Reset();
  exact->Reset();
  EXPECT_EQ(tolerant->Now(), "a");
  EXPECT_EQ(exact->Now(), "b");

  // A failed test reports delay 0 through the hook.
  a.refuse = true;
  Retest(tolerant);
  EXPECT_EQ(Hooks()["a"], 0);
}

TEST_F(GroupPeers, FallbackLeavesADeadMemberAndReturns) {
  AnsweringProxy first, second;
  std::vector<ProxyPtr> members{HttpMember("first", first.Port()), HttpMember("second", second.Port())};
  auto g = *NewFallback(Option(), {Own(members)});
  Retest(g);
  EXPECT_EQ(g->Now(), "first");
  EXPECT_EQ(Through(g, "example.com"), "first");
  first.refuse = true;
  Retest(g);
  EXPECT_EQ(g->Now(), "second");
  EXPECT_EQ(Through(g, "example.com"), "second");
  first.refuse = false;
  Retest(g);
  EXPECT_EQ(g->Now(), "first");
}

TEST_F(GroupPeers, LoadBalanceStrategies) {
  AnsweringProxy p1, p2, p3;
  std::vector<ProxyPtr> members{HttpMember("m1", p1.Port()), HttpMember("m2", p2.Port()), HttpMember("m3", p3.Port())};

  auto hashing = *NewLoadBalance(Option(), {Own(members)}, "consistent-hashing");
  for (const char* domain : {"example.com", "example.org", "example.net", "example.co.uk"}) {
    const std::string m = Through(hashing, std::string("www.") + domain);
    EXPECT_EQ(m.substr(0, 1), "m") << m;
    EXPECT_EQ(Through(hashing, std::string("api.cdn.") + domain), m) << domain;
  }

  auto rr = *NewLoadBalance(Option(), {Own(members)}, "round-robin");
  std::string order;
  for (int i = 0; i < 4; ++i) order += Through(rr, "example.com") + " ";
  EXPECT_EQ(order, "m1 m2 m3 m1 ");

  auto sticky = *NewLoadBalance(Option(), {Own(members)}, "sticky-sessions");
  for (const char* src : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    const std::string m = Through(sticky, "www.example.com", src);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Through(sticky, "www.example.com", src), m) << src;
  }
}

TEST_F(GroupPeers, SelectorChoiceSurvivesARestart) {
  AnsweringProxy p1, p2;
  std::vector<ProxyPtr> members{HttpMember("m1", p1.Port()), HttpMember("m2", p2.Port())};
  test::TempDir dir;
  const std::string file = dir.Path() + "/cache.db";
  {
    auto cache = component::profile::cachefile::CacheFile::Open(file, common::runtime::BlockingPool());
    auto g = *NewSelector(Option(), {Own(members)});
    ASSERT_FALSE(run_.Run(g->Set("m2")));
    EXPECT_EQ(Through(g, "example.com"), "m2");
    cache->SetSelected(g->Name(), g->Now());  // as the API does after a choice
    ASSERT_TRUE(run_.Run(cache->Close()));
  }
  auto cache = component::profile::cachefile::CacheFile::Open(file, common::runtime::BlockingPool());
  auto selected = run_.Run(cache->SelectedMap());
  ASSERT_TRUE(selected);
  auto g = *NewSelector(Option(), {Own(members)});
  EXPECT_EQ(g->Now(), "m1");
  for (const auto& [group, member] : *selected) {
    if (group == g->Name()) g->ForceSet(member);  // as the executor restores selections
  }
  EXPECT_EQ(g->Now(), "m2");
  EXPECT_EQ(Through(g, "example.com"), "m2");
  (void)run_.Run(cache->Close());
}

}  // namespace
}  // namespace ferrox::adapter::outboundgroup
