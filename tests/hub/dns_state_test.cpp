// The DNS state a configuration apply publishes: a reader sees the resolver, enhancer, service and
// hosts table of one configuration, never parts of two.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "component/resolver/resolver.hpp"
#include "config/config.hpp"
#include "dns/resolver.hpp"
#include "hub/executor/subsystems.hpp"
#include "support/dns_edit.hpp"

namespace ferrox::hub::executor {
namespace {

namespace resolver = component::resolver;

std::shared_ptr<config::Config> MustParse(const char* yaml) {
  auto cfg = config::Parse(yaml);
  EXPECT_TRUE(cfg) << cfg.error().Message();
  return cfg ? *cfg : nullptr;
}

// The two configurations differ in every part a reader may take: fake-IP or not, IPv6 or not,
// the system hosts file or not, and the hosts table.
constexpr const char* kFakeIP = R"(
hosts: {a.example: 192.0.2.1}
dns:
  enable: true
  ipv6: true
  use-system-hosts: true
  enhanced-mode: fake-ip
  nameserver: [127.0.0.1:1]
)";
constexpr const char* kNormal = R"(
hosts: {b.example: 192.0.2.2}
dns:
  enable: true
  ipv6: false
  use-system-hosts: false
  enhanced-mode: normal
  nameserver: [127.0.0.1:2]
)";

// Which configuration each part of `s` came from: true for kFakeIP. Parts that disagree make the
// state mixed.
bool Consistent(const resolver::DnsState& s, const config::Config& fake, const config::Config& normal) {
  auto resolvers = std::dynamic_pointer_cast<dns::Resolvers>(s.resolver);
  if (!resolvers || !s.enhancer || !s.service || s.proxy_server_lookup != s.resolver) return false;
  const bool by_resolver = resolvers->Resolver->IPv6();
  const bool by_enhancer = s.enhancer->FakeIPEnabled();
  const bool by_hosts_file = s.hosts.SystemFile();
  const auto& trie = (by_resolver ? fake : normal).Hosts;
  return by_enhancer == by_resolver && by_hosts_file == by_resolver && s.hosts.Trie() == trie;
}

TEST(DnsState, ReadersNeverSeeTwoConfigurationsMixed) {
  const auto fake = MustParse(kFakeIP);
  const auto normal = MustParse(kNormal);
  ASSERT_TRUE(fake && normal);
  UpdateDNS(fake->DNS, fake->Hosts);

  constexpr int kApplies = 300;
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> seen_fake{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const resolver::DnsStatePtr s = resolver::CurrentDns();
        if (!Consistent(*s, *fake, *normal)) mixed.fetch_add(1);
        if (s->enhancer && s->enhancer->FakeIPEnabled()) seen_fake.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < kApplies; ++i) {
    const auto& cfg = i % 2 ? fake : normal;
    UpdateDNS(cfg->DNS, cfg->Hosts);
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(seen_fake.load(), 0);

  // Switched off: the hosts table stays in force, the DNS parts go.
  config::DNS off = normal->DNS;
  off.Enable = false;
  UpdateDNS(off, nullptr);
  const resolver::DnsStatePtr s = resolver::CurrentDns();
  EXPECT_FALSE(s->resolver || s->enhancer || s->service || s->proxy_server_lookup || s->direct_lookup);
  EXPECT_EQ(s->hosts.Trie(), fake->Hosts) << "the last apply's table";
  ferrox::testing::ResetDns();
}

}  // namespace
}  // namespace ferrox::hub::executor
