/*
 * Sends traffic through the member picked by last measured delay, or through a pinned member while
 * that one is alive. Dials and queries call fast, which hands out the stored choice or has choose
 * make a new one under fast_mu_. Dials also pass the callback from URLTestCheck to the base's dial
 * helpers, as the means to run a health check. Pinning and that check call Reset, so that the next
 * use chooses from current data.
 */
#include "adapter/outboundgroup/urltest.hpp"

#include "base/clock.hpp"
#include "common/json/writer.hpp"

namespace ferrox::adapter::outboundgroup {

URLTestGroup::URLTestGroup(GroupBaseOption base, GroupFilters filters, bool disable_udp, std::string test_url,
                 std::string expected_status, uint16_t tolerance)
    : GroupBase(std::move(base), std::move(filters)),
      test_url_(std::move(test_url)),
      expected_status_(std::move(expected_status)),
      tolerance_(tolerance),
      disable_udp_(disable_udp) {}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers,
                                            uint16_t tolerance) {
  GroupBaseOption base = BaseOptionOf(opt, constant::AdapterType::kURLTest, std::move(providers));
  auto filters = CompileGroupFilters(base);
  if (!filters) return filters.error();
  return std::make_shared<URLTestGroup>(std::move(base), std::move(*filters), opt.DisableUDP, opt.URL,
                                   opt.ExpectedStatus, tolerance);
}

void URLTestGroup::Reset() {
  std::lock_guard lock(fast_mu_);
  // Just the time is cleared. fast_node_ stays, so choose can still hold on to it within the
  // tolerance.
  chosen_at_.reset();
}

ProxyPtr URLTestGroup::fast(bool touch) const {
  ProxyPtr node;
  bool shared = false;
  {
    std::lock_guard lock(fast_mu_);
    const Duration now = GetClock().Monotonic();
    // A choice made at 100 s is reused at 109 s and made anew at 110 s.
    if (chosen_at_ && now - *chosen_at_ < kFastReuse) {
      node = fast_node_;
      shared = true;
    } else {
      node = choose(touch);
      chosen_at_ = GetClock().Monotonic();
    }
  }
  // A stored choice did not touch the providers for this caller.
  if (shared && touch) const_cast<URLTestGroup*>(this)->Touch();
  return node;
}

ProxyPtr URLTestGroup::choose(bool touch) const {
  auto members = GetProxies(touch);
  // A pin counts while its member is listed and alive. Otherwise the selection falls through to
  // the delays, and the pin stays stored for later.
  if (const std::string pinned = selected_.Load(); !pinned.empty()) {
    for (const auto& m : members) {
      if (m->AliveForTestUrl(test_url_) && m->Name() == pinned) {
        fast_node_ = m;
        return m;
      }
    }
  }
  ProxyPtr best = members.front();
  uint16_t best_delay = best->LastDelayForTestUrl(test_url_);
  for (size_t i = 1; i < members.size(); ++i) {
    const auto& m = members[i];
    if (!m->AliveForTestUrl(test_url_)) continue;
    // Strictly lower, so ties go to the earlier member: alive members with delays 80, 50, 50 give
    // the second.
    if (const uint16_t d = m->LastDelayForTestUrl(test_url_); d < best_delay) {
      best = m;
      best_delay = d;
    }
  }
  bool keep = false;
  if (fast_node_) {
    const std::string name = fast_node_->Name();
    const bool listed = std::any_of(members.begin(), members.end(), [&](const ProxyPtr& m) { return m->Name() == name; });
    // The sum wraps at 16 bits, as the delays are held.
    const auto limit = static_cast<uint16_t>(best_delay + tolerance_);
    // With a best delay of 50 and a tolerance of 30 the limit is 80: a current member at 80 stays,
    // one at 81 gives way.
    keep = listed && fast_node_->AliveForTestUrl(test_url_) && fast_node_->LastDelayForTestUrl(test_url_) <= limit;
  }
  if (!keep) fast_node_ = best;
  return fast_node_;
}

GroupBase::CheckFn URLTestGroup::URLTestCheck() {
  return [weak = std::weak_ptr<URLTestGroup>(std::static_pointer_cast<URLTestGroup>(shared_from_this()))]() -> Task<void> {
    // The weak pointer is a parameter of the inner coroutine and so lives in its frame; a capture
    // would be gone once the lambda object is destroyed. Being weak, it does not keep the group
    // alive for a pending check.
    return [](std::weak_ptr<URLTestGroup> w) -> Task<void> {
      auto g = w.lock();
      if (!g) co_return;
      g->Reset();
      co_await g->healthCheck();
      // Dials during the check may have stored a choice based on old delays, so it is dropped
      // again.
      g->Reset();
    }(weak);
  };
}

Task<Result<constant::ConnPtr>> URLTestGroup::DialContext(context::ContextPtr ctx, constant::MetadataPtr m) {
  ProxyPtr member = fast(true);
  CheckFn check = URLTestCheck();
  co_return co_await DialThrough(std::move(member), std::move(ctx), std::move(m), std::move(check));
}

Task<Result<constant::PacketConnPtr>> URLTestGroup::ListenPacketContext(context::ContextPtr ctx, constant::MetadataPtr m) {
  ProxyPtr member = fast(true);
  CheckFn check = URLTestCheck();
  co_return co_await ListenThrough(std::move(member), std::move(ctx), std::move(m), std::move(check));
}

bool URLTestGroup::SupportUDP() const { return !disable_udp_ && fast(false)->SupportUDP(); }

bool URLTestGroup::IsL3Protocol(const constant::Metadata& m) const { return fast(false)->IsL3Protocol(m); }

Task<Error> URLTestGroup::Set(std::string name) {
  for (const auto& m : GetProxies(false)) {
    if (m->Name() == name) {
      ForceSet(std::move(name));
      co_return Error{};
    }
  }
  co_return Error::New(std::string(kErrProxyNotExist));
}

void URLTestGroup::ForceSet(std::string name) {
  // The name is stored before the reset: in the other order, a dial in between could store a
  // choice made with the old pin for up to 10 s. An empty name removes the pin.
  selected_.Store(std::move(name));
  Reset();
}

Task<GroupDelays> URLTestGroup::URLTest(context::ContextPtr ctx, std::string, Ranges expected) {
  co_return co_await GroupBase::URLTest(std::move(ctx), test_url_, std::move(expected));
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  return GroupJSON({{"now", common::json::Marshal(fast(false)->Name())},
                    {"testUrl", common::json::Marshal(test_url_)},
                    {"expectedStatus", common::json::Marshal(expected_status_)},
                    {"fixed", common::json::Marshal(selected_.Load())}});
}

}  // namespace ferrox::adapter::outboundgroup
