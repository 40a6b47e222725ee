// The resolver: per-domain name-server policies, a main group with a filtered fallback group, an
// answer cache that serves expired answers while refreshing them, and single-flight so that one
// question is sent upstream once at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/singleflight/singleflight.hpp"
#include "component/resolver/resolver.hpp"
#include "constant/rule.hpp"
#include "dns/client.hpp"
#include "dns/util.hpp"

namespace ferrox::dns {

using component::resolver::IPList;

struct Policy {
  std::string Domain;
  std::shared_ptr<const constant::DomainMatcher> Matcher;  // when set, Domain is not used
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> Default;
  std::vector<NameServer> ProxyServer;
  std::vector<NameServer> DirectServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // milliseconds
  std::vector<std::shared_ptr<const constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> FallbackDomainFilter;
  std::vector<dns::Policy> Policy;
  std::vector<dns::Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  int64_t CacheSize = 0;
};

class Resolver : public component::resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  void ClearCache() override;
  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override;
  bool Invalid() const override { return !main_.empty(); }
  Task<Result<IPList>> LookupIP(ContextPtr ctx, std::string host) override;
  Task<Result<IPList>> LookupIPv4(ContextPtr ctx, std::string host) override;
  Task<Result<IPList>> LookupIPv6(ContextPtr ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) override;

  // The cached answer to `msg`'s question, found without waiting: its TTLs counted down to the
  // time left, or set to 1 when it has expired (and a refresh starts in the background). No value
  // when the cache has none.
  std::optional<Message> CachedAnswer(const Message& msg);
  // The AAAA switch the DNS server's chain reads.
  bool IPv6() const { return ipv6_; }
  // Replaces the main clients (the start-up system resolver, before it is shared).
  void SetMainForStartup(DnsClients clients) { main_ = std::move(clients); }

 private:
  friend std::shared_ptr<class Resolvers> NewResolver(const Config& config);
  friend struct ExchangeCall;

  Task<Result<IPList>> lookupIP(ContextPtr ctx, std::string host, uint16_t qtype);
  Task<Result<Message>> exchangeWithoutCache(ContextPtr ctx, Message msg);
  // Asks upstream for `msg` in the background, for the cache.
  void refresh(Message msg);
  Task<Result<BatchAnswer>> ipExchange(ContextPtr ctx, Message msg);
  DnsClients matchPolicy(const Message& msg) const;
  bool shouldOnlyQueryFallback(const Message& msg) const;

  bool ipv6_ = false;
  Duration ipv6Timeout_{};
  DnsClients main_;
  DnsClients fallback_;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> fallbackDomainFilters_;
  std::vector<std::shared_ptr<const constant::IpMatcher>> fallbackIPFilters_;
  common::singleflight::Group<Message> group_;
  DnsCachePtr cache_;
  std::shared_ptr<const std::vector<DnsPolicyPtr>> policy_;
  std::shared_ptr<Resolver> defaultResolver_;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The resolvers of one configuration; lookups and exchanges are the main resolver's.
class Resolvers : public component::resolver::Resolver {
 public:
  ResolverPtr Resolver;
  ResolverPtr ProxyResolver;   // null when not configured
  ResolverPtr DirectResolver;  // null when not configured

  void ClearCache() override;
  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override {
    return Resolver->ExchangeContext(std::move(ctx), std::move(msg));
  }
  bool Invalid() const override { return Resolver && Resolver->Invalid(); }
  Task<Result<IPList>> LookupIP(ContextPtr ctx, std::string host) override {
    return Resolver->LookupIP(std::move(ctx), std::move(host));
  }
  Task<Result<IPList>> LookupIPv4(ContextPtr ctx, std::string host) override {
    return Resolver->LookupIPv4(std::move(ctx), std::move(host));
  }
  Task<Result<IPList>> LookupIPv6(ContextPtr ctx, std::string host) override {
    return Resolver->LookupIPv6(std::move(ctx), std::move(host));
  }
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) override {
    return Resolver->ResolveECH(std::move(ctx), std::move(host));
  }
};
using ResolversPtr = std::shared_ptr<Resolvers>;

// Never fails.
ResolversPtr NewResolver(const Config& config);

}  // namespace ferrox::dns
