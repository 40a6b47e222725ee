/*
 * Holds what a DNS mode switches on and tells which host an address stands for. The constructor
 * settles the mode and keeps the pools, the filter and the mapping cache; later calls work with
 * whichever of these are present. A lookup by address tries the IPv4 pool, the IPv6 pool and the
 * cache in turn. PatchFrom carries state over from an earlier enhancer, so it belongs before this
 * one starts serving.
 */
#include "dns/enhancer.hpp"

namespace ferrox::dns {

ResolverEnhancer::ResolverEnhancer(bool ipv6, DNSMode mode, component::fakeip::PoolPtr pool,
                                   component::fakeip::PoolPtr pool6,
                                   std::shared_ptr<const component::fakeip::Skipper> skipper, int fake_ip_ttl,
                                   bool use_hosts)
    : mode_(mode), use_hosts_(use_hosts) {
  // In normal mode the pools, the filter and the cache stay null and the TTL stays 0, which is why
  // the methods below test each pointer.
  if (mode == DNSMode::kNormal) return;
  fake_pool_ = std::move(pool);
  if (ipv6) fake_pool6_ = std::move(pool6);
  skipper_ = std::move(skipper);
  // Zero or a negative TTL becomes 1, so fake replies carry at least one second.
  fake_ip_ttl_ = fake_ip_ttl > 0 ? fake_ip_ttl : 1;
  mapping_ = std::make_shared<MappingCache>(common::lru::WithSize(kMappingCacheSize));
}

std::shared_ptr<ResolverEnhancer> NewEnhancer(bool ipv6, DNSMode mode, component::fakeip::PoolPtr pool,
                                              component::fakeip::PoolPtr pool6,
                                              std::shared_ptr<const component::fakeip::Skipper> skipper,
                                              int fake_ip_ttl, bool use_hosts) {
  return std::make_shared<ResolverEnhancer>(ipv6, mode, std::move(pool), std::move(pool6), std::move(skipper),
                                            fake_ip_ttl, use_hosts);
}

namespace {

// The gateway and broadcast addresses lie inside the prefix but count as outside the pool; a null
// pool contains nothing.
bool InPool(const component::fakeip::PoolPtr& pool, const IPAddr& ip) {
  return pool && pool->IPNet().Masked().Contains(ip) && ip != pool->Gateway() && ip != pool->Broadcast();
}

}  // namespace

bool ResolverEnhancer::IsFakeIP(const IPAddr& ip) const {
  // A pool may be held in mapping mode too, so the mode decides before the pools are asked.
  if (mode_ != DNSMode::kFakeIP) return false;
  return InPool(fake_pool_, ip) || InPool(fake_pool6_, ip);
}

bool ResolverEnhancer::IsFakeBroadcastIP(const IPAddr& ip) const {
  if (mode_ != DNSMode::kFakeIP) return false;
  return (fake_pool_ && ip == fake_pool_->Broadcast()) || (fake_pool6_ && ip == fake_pool6_->Broadcast());
}

std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const IPAddr& ip) const {
  if (fake_pool_) {
    if (auto found = fake_pool_->LookBack(ip); found.second) return found;
  }
  if (fake_pool6_) {
    if (auto found = fake_pool6_->LookBack(ip); found.second) return found;
  }
  if (mapping_) {
    if (auto found = mapping_->Get(ip); found.second) return found;
  }
  return {};
}

// Both pools are flushed even when the first fails; two failures come back joined, a single one as
// it is.
Error ResolverEnhancer::FlushFakeIP() {
  Status e4, e6;
  if (fake_pool_) e4 = fake_pool_->FlushFakeIP();
  if (fake_pool6_) e6 = fake_pool6_->FlushFakeIP();
  if (!e4 && !e6) return Error::Join({e4.error(), e6.error()});
  if (!e4) return e4.error();
  if (!e6) return e6.error();
  return Error{};
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fake_pool_) fake_pool_->StoreState();
  if (fake_pool6_) fake_pool6_->StoreState();
}

// Each part is copied only when both enhancers have it, so a change to or from normal mode carries
// nothing over.
void ResolverEnhancer::PatchFrom(const ResolverEnhancer& old) {
  if (mapping_ && old.mapping_) old.mapping_->CloneTo(*mapping_);
  if (fake_pool_ && old.fake_pool_) old.fake_pool_->GetStore().CloneTo(fake_pool_->GetStore());
  if (fake_pool6_ && old.fake_pool6_) old.fake_pool6_->GetStore().CloneTo(fake_pool6_->GetStore());
}

}  // namespace ferrox::dns
