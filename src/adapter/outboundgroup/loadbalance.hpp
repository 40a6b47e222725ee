// The load-balance group: spreads connections over the members by consistent hashing of the
// destination's registrable domain, by round robin, or by sticky sessions per source and
// destination; each strategy prefers members alive for the group's test URL.
#pragma once

#include <functional>

#include "adapter/outboundgroup/group_base.hpp"

namespace ferrox::adapter::outboundgroup {

// Picks one member of a non-empty list for the record (touch as the caller gave it).
using StrategyFn = std::function<ProxyPtr(const std::vector<ProxyPtr>&, const constant::Metadata&, bool touch)>;

// The destination key: an IP host as written, else the host's registrable domain (public suffix
// plus one label), else the destination IP's text, else "".
std::string getKey(const constant::Metadata& m);
// The source IP's text followed by the destination key.
std::string getKeyWithSrcAndDst(const constant::Metadata& m);
// Jump consistent hash: a bucket in [0, n) (0 when n is 0).
int jumpHash(uint64_t key, int n);

StrategyFn strategyConsistentHashing(std::string url);
StrategyFn strategyRoundRobin(std::string url);
StrategyFn strategyStickySessions(std::string url);

class LoadBalance final : public GroupBase {
 public:
  LoadBalance(GroupBaseOption base, GroupFilters filters, bool disable_udp, StrategyFn strategy, std::string test_url,
              std::string expected_status);

  Task<Result<constant::ConnPtr>> DialContext(context::ContextPtr ctx, constant::MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(context::ContextPtr ctx, constant::MetadataPtr m) override;
  // True unless disabled; the members are not asked.
  bool SupportUDP() const override { return !disable_udp_; }
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override;
  // Nobody asks a load-balance group for its member in use: the first member stands for it.
  std::string Now() override { return GetProxies(false).front()->Name(); }
  // "expectedStatus" and "testUrl" beside the base's keys; no "now".
  Result<std::string> MarshalJSON() const override;

 private:
  ProxyPtr pick(const constant::Metadata& m, bool touch) const;

  const bool disable_udp_;
  const StrategyFn strategy_;
  const std::string test_url_;
  const std::string expected_status_;
};

// "unsupported strategy: <name>" for a strategy outside "consistent-hashing", "round-robin" and
// "sticky-sessions" (compared exactly).
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& opt,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const std::string& strategy);

}  // namespace ferrox::adapter::outboundgroup
