/*
 * Chooses one member of a group for each dial: the pinned one while it is alive, else a member
 * alive for the test URL. The dial methods, the capability queries and the JSON form all ask
 * findAliveProxy, so they follow the same choice. Set and ForceSet write the pin to selected_, and
 * findAliveProxy clears it when it finds the pinned member dead, which means that even a query can
 * change the pin.
 */
#include "adapter/outboundgroup/fallback.hpp"

#include "common/json/writer.hpp"
#include "context/context.hpp"

namespace ferrox::adapter::outboundgroup {

namespace {
// How long Set waits for the test of a dead member it pins.
constexpr Duration kSetTestTimeout = std::chrono::seconds(5);
}  // namespace

Fallback::Fallback(GroupBaseOption base, GroupFilters filters, bool disable_udp, std::string test_url,
                   std::string expected_status)
    : GroupBase(std::move(base), std::move(filters)),
      disable_udp_(disable_udp),
      test_url_(std::move(test_url)),
      expected_status_(std::move(expected_status)) {}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers) {
  GroupBaseOption base = BaseOptionOf(opt, constant::AdapterType::kFallback, std::move(providers));
  auto filters = CompileGroupFilters(base);
  if (!filters) return filters.error();
  return std::make_shared<Fallback>(std::move(base), std::move(*filters), opt.DisableUDP, opt.URL,
                                    opt.ExpectedStatus);
}

ProxyPtr Fallback::findAliveProxy(bool touch) const {
  auto members = GetProxies(touch);
  for (const auto& m : members) {
    // Read anew for each member, so that a pin cleared in one round no longer holds back the
    // members after it.
    const std::string pinned = selected_.Load();
    if (!pinned.empty()) {
      if (m->Name() != pinned) continue;
      if (m->AliveForTestUrl(test_url_)) return m;
      selected_.ClearIf(pinned);
      continue;
    }
    if (m->AliveForTestUrl(test_url_)) return m;
  }
  return members.front();
}

Task<Result<constant::ConnPtr>> Fallback::DialContext(context::ContextPtr ctx, constant::MetadataPtr m) {
  ProxyPtr member = findAliveProxy(true);
  CheckFn check = BaseCheck();
  co_return co_await DialThrough(std::move(member), std::move(ctx), std::move(m), std::move(check));
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(context::ContextPtr ctx, constant::MetadataPtr m) {
  ProxyPtr member = findAliveProxy(true);
  // An empty check makes ListenThrough skip failure counting, so for this group only failures
  // reported through DialContext can set off a health check.
  CheckFn none;
  co_return co_await ListenThrough(std::move(member), std::move(ctx), std::move(m), std::move(none));
}

// Queries pass false, so asking about the group does not touch its providers the way a dial does.
bool Fallback::SupportUDP() const { return !disable_udp_ && findAliveProxy(false)->SupportUDP(); }

bool Fallback::IsL3Protocol(const constant::Metadata& m) const { return findAliveProxy(false)->IsL3Protocol(m); }

Task<Error> Fallback::Set(std::string name) {
  ProxyPtr member;
  for (const auto& m : GetProxies(false)) {
    if (m->Name() == name) {
      member = m;
      break;
    }
  }
  // An unknown name returns before the store and leaves the earlier pin in place.
  if (!member) co_return Error::New(std::string(kErrProxyNotExist));
  selected_.Store(name);
  // findAliveProxy drops a pin whose member is dead, so such a member is tested right away instead
  // of waiting for the next regular check.
  if (!member->AliveForTestUrl(test_url_)) {
    auto ranges = common::utils::NewUnsignedRanges<uint16_t>(expected_status_);
    // A status text that does not parse becomes an empty set of ranges instead of failing the
    // call.
    const Ranges expected = ranges ? *ranges : Ranges{};
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kSetTestTimeout);
    (void)co_await member->URLTest(ctx, test_url_, expected);
    cancel();
  }
  co_return Error{};
}

Result<std::string> Fallback::MarshalJSON() const {
  const std::string now = findAliveProxy(false)->Name();
  return GroupJSON({{"now", common::json::Marshal(now)},
                    {"testUrl", common::json::Marshal(test_url_)},
                    {"expectedStatus", common::json::Marshal(expected_status_)},
                    {"fixed", common::json::Marshal(selected_.Load())}});
}

}  // namespace ferrox::adapter::outboundgroup
