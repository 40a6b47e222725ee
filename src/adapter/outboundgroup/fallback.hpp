// The fallback group: everything goes through the first member alive for the group's test URL,
// unless the user pinned a member that is still alive (a pin found dead is forgotten).
#pragma once

#include "adapter/outboundgroup/group_base.hpp"

namespace ferrox::adapter::outboundgroup {

class Fallback final : public GroupBase, public SelectAble {
 public:
  Fallback(GroupBaseOption base, GroupFilters filters, bool disable_udp, std::string test_url,
           std::string expected_status);

  Task<Result<constant::ConnPtr>> DialContext(context::ContextPtr ctx, constant::MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(context::ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return findAliveProxy(touch); }
  std::string Now() override { return findAliveProxy(false)->Name(); }
  // Pins the member; a member dead for the test URL is tested first (for at most 5 s, on a
  // context of its own), its outcome not reported.
  SelectAble* AsSelectable() override { return this; }
  Task<Error> Set(std::string name) override;
  void ForceSet(std::string name) override { selected_.Store(std::move(name)); }
  // "now", "testUrl", "expectedStatus" and "fixed" beside the base's keys.
  Result<std::string> MarshalJSON() const override;

 private:
  ProxyPtr findAliveProxy(bool touch) const;

  const bool disable_udp_;
  const std::string test_url_;
  mutable SharedText selected_;  // cleared by the choice when the pinned member is dead
  const std::string expected_status_;
};

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers);

}  // namespace ferrox::adapter::outboundgroup
