// The select group ("select", and the built-in "GLOBAL"): everything goes through the member the
// user chose, or the first member while the choice names none.
#pragma once

#include "adapter/outboundgroup/group_base.hpp"

namespace ferrox::adapter::outboundgroup {

class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(GroupBaseOption base, GroupFilters filters, bool disable_udp, std::string test_url);

  Task<Result<constant::ConnPtr>> DialContext(context::ContextPtr ctx, constant::MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(context::ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::Metadata& m) const override;
  ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return selectedProxy(touch); }
  std::string Now() override { return selectedProxy(false)->Name(); }
  SelectAble* AsSelectable() override { return this; }
  Task<Error> Set(std::string name) override;
  void ForceSet(std::string name) override { selected_.Store(std::move(name)); }
  // "now" and "testUrl" ("" when it is the default test URL) beside the base's keys.
  Result<std::string> MarshalJSON() const override;

 private:
  ProxyPtr selectedProxy(bool touch) const;

  const bool disable_udp_;
  SharedText selected_{"COMPATIBLE"};
  const std::string test_url_;
};

// Fails only on a filter pattern that does not compile.
Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers);

}  // namespace ferrox::adapter::outboundgroup
