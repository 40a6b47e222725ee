// The resolver enhancer: the fake-IP pools, the fake-IP filter and the cache that maps answered
// addresses back to host names, for one configuration.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/lru/lrucache.hpp"
#include "component/fakeip/pool.hpp"
#include "component/resolver/resolver.hpp"

namespace ferrox::dns {

using common::net::IPAddr;

enum class DNSMode { kNormal = 0, kFakeIP = 1, kMapping = 2, kHosts = 3 };

// Address → host; entries carry an expiry that is recorded but not enforced (no maximum age).
using MappingCache = common::lru::LruCache<IPAddr, std::string>;
inline constexpr int kMappingCacheSize = 4096;

class ResolverEnhancer : public component::resolver::Enhancer {
 public:
  ResolverEnhancer(bool ipv6, DNSMode mode, component::fakeip::PoolPtr pool, component::fakeip::PoolPtr pool6,
                   std::shared_ptr<const component::fakeip::Skipper> skipper, int fake_ip_ttl, bool use_hosts);

  bool FakeIPEnabled() const override { return mode_ == DNSMode::kFakeIP; }
  std::pair<std::string, bool> FindHostByIP(const IPAddr& ip) const override;
  Error FlushFakeIP() override;
  bool IsFakeBroadcastIP(const IPAddr& ip) const override;
  bool IsFakeIP(const IPAddr& ip) const override;
  bool MappingEnabled() const override { return mode_ == DNSMode::kFakeIP || mode_ == DNSMode::kMapping; }
  void StoreFakePoolState() override;

  // Takes over the previous enhancer's mappings (called before this one is installed).
  void PatchFrom(const ResolverEnhancer& old);

  DNSMode Mode() const { return mode_; }
  const component::fakeip::PoolPtr& FakePool() const { return fake_pool_; }
  const component::fakeip::PoolPtr& FakePool6() const { return fake_pool6_; }
  const std::shared_ptr<const component::fakeip::Skipper>& FakeSkipper() const { return skipper_; }
  int FakeIPTTL() const { return fake_ip_ttl_; }
  // Null in normal mode.
  const std::shared_ptr<MappingCache>& Mapping() const { return mapping_; }
  bool UseHosts() const { return use_hosts_; }

 private:
  DNSMode mode_;
  component::fakeip::PoolPtr fake_pool_;
  component::fakeip::PoolPtr fake_pool6_;
  std::shared_ptr<const component::fakeip::Skipper> skipper_;
  int fake_ip_ttl_ = 0;
  std::shared_ptr<MappingCache> mapping_;
  bool use_hosts_;
};

std::shared_ptr<ResolverEnhancer> NewEnhancer(bool ipv6, DNSMode mode, component::fakeip::PoolPtr pool,
                                              component::fakeip::PoolPtr pool6,
                                              std::shared_ptr<const component::fakeip::Skipper> skipper,
                                              int fake_ip_ttl, bool use_hosts);

}  // namespace ferrox::dns
