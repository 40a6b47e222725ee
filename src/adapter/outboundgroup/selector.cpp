/*
 * Keeps the name of the chosen member, not the member itself, and looks it up in the current
 * member list on each use. Dials, capability queries and the JSON "now" field all go through
 * selectedProxy, so they follow the same rule. Set checks a name against the list before storing
 * it, while ForceSet stores it unchecked. Dials touch the providers; the queries do not.
 */
#include "adapter/outboundgroup/selector.hpp"

#include "common/json/writer.hpp"
#include "constant/check_url.hpp"

namespace ferrox::adapter::outboundgroup {

Selector::Selector(GroupBaseOption base, GroupFilters filters, bool disable_udp, std::string test_url)
    : GroupBase(std::move(base), std::move(filters)), disable_udp_(disable_udp), test_url_(std::move(test_url)) {}

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers) {
  GroupBaseOption base = BaseOptionOf(opt, constant::AdapterType::kSelector, std::move(providers));
  // The filters are compiled while base is still intact; the construction below moves it away.
  auto filters = CompileGroupFilters(base);
  if (!filters) return filters.error();
  return std::make_shared<Selector>(std::move(base), std::move(*filters), opt.DisableUDP, opt.URL);
}

ProxyPtr Selector::selectedProxy(bool touch) const {
  auto members = GetProxies(touch);
  const std::string selected = selected_.Load();
  for (const auto& m : members) {
    if (m->Name() == selected) return m;
  }
  // With members A and B and a stored choice C, A is used. The stored name stays, so C takes over
  // again once it is listed.
  return members.front();
}

Task<Result<constant::ConnPtr>> Selector::DialContext(context::ContextPtr ctx, constant::MetadataPtr m) {
  auto r = co_await selectedProxy(true)->DialContext(std::move(ctx), std::move(m));
  // A failed dial has no connection to add the group to, and its error goes back unchanged.
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(context::ContextPtr ctx, constant::MetadataPtr m) {
  auto r = co_await selectedProxy(true)->ListenPacketContext(std::move(ctx), std::move(m));
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

bool Selector::SupportUDP() const { return !disable_udp_ && selectedProxy(false)->SupportUDP(); }

bool Selector::IsL3Protocol(const constant::Metadata& m) const { return selectedProxy(false)->IsL3Protocol(m); }

Task<Error> Selector::Set(std::string name) {
  for (const auto& m : GetProxies(false)) {
    if (m->Name() == name) {
      selected_.Store(std::move(name));
      co_return Error{};
    }
  }
  co_return Error::New(std::string(kErrProxyNotExist));
}

Result<std::string> Selector::MarshalJSON() const {
  const std::string url = test_url_ == constant::DefaultCheckURL() ? std::string() : test_url_;
  return GroupJSON({{"now", common::json::Marshal(selectedProxy(false)->Name())},
                    {"testUrl", common::json::Marshal(url)}});
}

}  // namespace ferrox::adapter::outboundgroup
