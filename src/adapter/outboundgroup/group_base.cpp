/*
 * Supplies what proxy groups share: the filtered member list, dialing through a chosen member, and
 * the count of failures that sets off a health check. GetProxies merges the providers' members and
 * caches the result until a provider's version changes. DialThrough reports failures to
 * onDialFailed, which counts them in a separate task; enough of them within the time window run
 * the check function, normally healthCheck by way of BaseCheck. A finished check or a successful
 * first write sets the count back to zero.
 */
#include "adapter/outboundgroup/group_base.hpp"

#include <set>

#include <boost/asio/this_coro.hpp>

#include "adapter/adapter.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/provider/pieces.hpp"
#include "adapter/proxy_table.hpp"
#include "base/clock.hpp"
#include "component/callback/callback.hpp"
#include "common/json/writer.hpp"
#include "common/net/capability.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/task_group.hpp"
#include "common/structure/fold.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::adapter::outboundgroup {

namespace {

constexpr int64_t kDefaultTestTimeoutMs = 5000;
constexpr int64_t kDefaultMaxFailedTimes = 5;

// The tunnel's "COMPATIBLE" entry, or (before a configuration put one there) a direct one of ours.
ProxyPtr CompatibleProxy() {
  auto table = ProxyTable();
  if (ProxyPtr p = table ? table->FindProxy("COMPATIBLE") : nullptr) return p;
  // Created on first need and then shared, so later calls get the same entry.
  static const ProxyPtr fallback = NewProxy(outbound::NewCompatible());
  return fallback;
}

// A member that fails leaves no entry, which is how URLTest can tell that all of them failed. The
// mutex is taken after the await, so it is never held while the task is suspended.
Task<void> TestMember(ProxyPtr member, context::ContextPtr ctx, std::string url, Ranges expected, std::mutex* mu,
                      std::map<std::string, uint16_t>* out) {
  auto r = co_await member->URLTest(ctx, url, expected);
  if (!r) co_return;
  std::lock_guard lock(*mu);
  (*out)[member->Name()] = *r;
}

}  // namespace

ProxyGroupPtr GroupOf(const constant::ProxyPtr& proxy) {
  // A genuine capability query: the constant layer's adapter interface cannot name groups, which
  // live above it, so whether an adapter is one is asked of its dynamic type.
  return proxy ? std::dynamic_pointer_cast<ProxyGroup>(proxy->Adapter()) : nullptr;
}

Result<std::vector<rules::RegexpPtr>> CompileFilters(std::string_view text) { return provider::CompilePieces(text); }

GroupBaseOption BaseOptionOf(const GroupCommonOption& opt, constant::AdapterType type,
                             std::vector<ProxyProviderPtr> providers) {
  return GroupBaseOption{opt.Name,          type, opt.Hidden,     opt.Icon,
                         opt.Filter,        opt.ExcludeFilter,              opt.ExcludeType, opt.TestTimeout,
                         opt.MaxFailedTimes, std::move(providers)};
}

// Empty option texts leave their part of the result unset, and GetProxies then skips that step.
// The first expression that does not compile ends the call with its error.
Result<GroupFilters> CompileGroupFilters(const GroupBaseOption& opt) {
  GroupFilters f;
  if (!opt.ExcludeType.empty()) f.ExcludeType = provider::SplitAll(opt.ExcludeType, '|');
  if (!opt.ExcludeFilter.empty()) {
    auto regs = CompileFilters(opt.ExcludeFilter);
    if (!regs) return regs.error();
    f.ExcludeFilter = std::move(*regs);
  }
  if (!opt.Filter.empty()) {
    auto regs = CompileFilters(opt.Filter);
    if (!regs) return regs.error();
    f.Filter = std::move(*regs);
  }
  return f;
}

// Zero in the options means the default: a window of 5000 ms and 5 failures.
GroupBase::GroupBase(GroupBaseOption opt, GroupFilters filters)
    : name_(std::move(opt.Name)),
      type_(opt.Type),
      hidden_(opt.Hidden),
      icon_(std::move(opt.Icon)),
      filter_regs_(std::move(filters.Filter)),
      exclude_filter_regs_(std::move(filters.ExcludeFilter)),
      exclude_type_array_(std::move(filters.ExcludeType)),
      providers_(std::move(opt.Providers)),
      test_timeout_(std::chrono::milliseconds(opt.TestTimeout == 0 ? kDefaultTestTimeoutMs : opt.TestTimeout)),
      max_failed_times_(opt.MaxFailedTimes == 0 ? kDefaultMaxFailedTimes : opt.MaxFailedTimes) {}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

std::vector<ProxyPtr> GroupBase::GetProxies(bool touch) const {
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  // Versions are read before the members. If a provider changes in between, the cache is stored
  // under the older version and the next call rebuilds it.
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    versions.push_back(p->Version());
  }
  std::lock_guard lock(get_proxies_mu_);
  if (!provider_proxies_.empty() && versions == provider_versions_) return provider_proxies_;

  std::vector<ProxyPtr> list;
  if (filter_regs_.empty()) {
    for (const auto& p : providers_) {
      auto members = p->Proxies();
      list.insert(list.end(), members.begin(), members.end());
    }
  } else {
    for (const auto& p : providers_) {
      auto members = p->Proxies();
      // Members of a compatible provider bypass the include filter, though the exclude steps
      // further down still apply to them.
      if (p->VehicleType() == constant::provider::VehicleType::kCompatible) {
        list.insert(list.end(), members.begin(), members.end());
        continue;
      }
      // The expressions form the outer loop, so their order sets the order of members: for "HK"
      // then "US", the members US1, HK1 come out as HK1, US1. The set keeps a name matched by two
      // expressions from appearing twice.
      std::set<std::string> taken;
      for (const auto& re : filter_regs_) {
        for (const auto& m : members) {
          std::string name = m->Name();
          if (re->MatchString(name) && taken.insert(name).second) list.push_back(m);
        }
      }
    }
  }
  // The pass above sorted within each provider only. With "HK" and "US", two providers give HK1,
  // US1, HK2, US2, and this turns it into HK1, HK2, US1, US2. One provider or one expression needs
  // no second pass.
  if (providers_.size() >= 2 && filter_regs_.size() >= 2) {
    std::set<std::string> taken;
    std::vector<ProxyPtr> ordered;
    for (const auto& re : filter_regs_) {
      for (const auto& m : list) {
        std::string name = m->Name();
        if (re->MatchString(name) && taken.insert(name).second) ordered.push_back(m);
      }
    }
    // Members that match no expression, which come from compatible providers, follow at the end.
    // Names already taken are dropped, so duplicates across providers vanish here.
    for (const auto& m : list) {
      if (taken.insert(m->Name()).second) ordered.push_back(m);
    }
    list = std::move(ordered);
  }
  if (!exclude_filter_regs_.empty()) {
    std::erase_if(list, [&](const ProxyPtr& m) {
      const std::string name = m->Name();
      for (const auto& re : exclude_filter_regs_) {
        if (re->MatchString(name)) return true;
      }
      return false;
    });
  }
  if (exclude_type_array_) {
    std::erase_if(list, [&](const ProxyPtr& m) {
      const std::string_view type = constant::String(m->Type());
      for (const auto& t : *exclude_type_array_) {
        if (common::structure::EqualFold(t, type)) return true;
      }
      return false;
    });
  }
  if (list.empty()) return {CompatibleProxy()};
  provider_versions_ = std::move(versions);
  provider_proxies_ = list;
  return list;
}

void GroupBase::onDialFailed(const Executor& ex, constant::AdapterType member, const Error& err, CheckFn check) {
  // Relies on the order of AdapterType: kinds up to kPass do not count as failing members. An
  // unsupported operation says nothing about a member's health either.
  if (static_cast<int>(member) <= static_cast<int>(constant::AdapterType::kPass)) return;
  if (err.IsKind(ErrorKind::kNoSupport)) return;
  // The spawned task holds the group strongly, since it may outlive the dial that started it.
  auto self = shared_from_this();  // named: g++ 12 mishandles temporaries as coroutine arguments
  std::string text = err.Message();
  common::runtime::Spawn(ex, CountFailure(std::move(self), std::move(text), std::move(check)), "group failure");
}

Task<void> GroupBase::CountFailure(std::shared_ptr<GroupBase> self, std::string text, CheckFn check) {
  // A refused connection runs the check at once, without touching the count or waiting for the
  // lock.
  if (text.find("connection refused") != std::string::npos) {
    co_await check();
    co_return;
  }
  // Held until the end, the check included, so failures that arrive meanwhile queue here and are
  // counted afterwards.
  auto guard = co_await self->failed_test_mux_.ScopedLock();
  const int64_t count = self->failed_times_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const Duration now = GetClock().Monotonic();
  // The first failure opens the window and later ones are measured from it. With the defaults,
  // failures at seconds 0, 1, 2, 3 and 4 reach five and start the check. One at second 6 is too
  // late: it resets the count and is not counted itself, so the next failure opens a new window.
  if (count == 1) {
    log::Debugln("ProxyGroup: {} first failed", self->name_);
    self->failed_time_ = now;
  } else if (now - self->failed_time_ > self->test_timeout_) {
    self->failed_times_.store(0, std::memory_order_release);
    co_return;
  }
  log::Debugln("ProxyGroup: {} failed count: {}", self->name_, count);
  if (count >= self->max_failed_times_) {
    log::Warnln("because {} failed multiple times, activate health check", self->name_);
    co_await check();
  }
}

void GroupBase::onDialSuccess() {
  // During a check the count is left alone, because healthCheck resets it at its end.
  if (!failed_testing_.load(std::memory_order_acquire)) failed_times_.store(0, std::memory_order_release);
}

Task<void> GroupBase::healthCheck() {
  bool idle = false;
  // Only the caller that turns the flag from false to true goes on, so checks of one group never
  // overlap; the others return at once.
  if (!failed_testing_.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) co_return;
  auto self = shared_from_this();  // the providers' checks end before this frame does
  const auto ex = co_await asio::this_coro::executor;
  common::runtime::TaskGroup group;
  for (const auto& p : providers_) {
    // The provider is passed as a parameter, not captured: parameters are copied into the
    // coroutine's frame, while the lambda object is gone after this statement.
    group.Spawn(ex, [](ProxyProviderPtr p) -> Task<void> { co_await p->HealthCheck(); }(p), "provider check");
  }
  co_await group.Wait();
  failed_testing_.store(false, std::memory_order_release);
  failed_times_.store(0, std::memory_order_release);
}

GroupBase::CheckFn GroupBase::BaseCheck() {
  // The group is held weakly, so a check function stored in an open connection does not keep a
  // removed group alive.
  return [weak = weak_from_this()]() -> Task<void> {
    // Not a coroutine itself: the returned task owns what it needs.
    return [](std::weak_ptr<GroupBase> w) -> Task<void> {
      if (auto g = w.lock()) co_await g->healthCheck();
    }(weak);
  };
}

Task<GroupDelays> GroupBase::URLTest(context::ContextPtr ctx, std::string url, Ranges expected) {
  auto members = GetProxies(false);
  const auto ex = co_await asio::this_coro::executor;
  // The tasks get raw pointers to these locals, so Wait must finish before the method returns.
  // Results are keyed by name, so members sharing a name share one entry.
  std::mutex mu;
  GroupDelays out;
  common::runtime::TaskGroup group;
  for (const auto& m : members) group.Spawn(ex, TestMember(m, ctx, url, expected, &mu, &out.Delays), "group test");
  co_await group.Wait();
  if (out.Delays.empty()) out.Err = Error::New(std::string(kErrAllTimeout));
  co_return out;
}

Task<Result<constant::ConnPtr>> GroupBase::DialThrough(ProxyPtr member, context::ContextPtr ctx,
                                                       constant::MetadataPtr m, CheckFn check) {
  const auto ex = co_await asio::this_coro::executor;
  auto r = co_await member->DialContext(ctx, m);
  const constant::AdapterType type = member->Type();
  if (!r) {
    onDialFailed(ex, type, r.error(), check);
    co_return r;
  }
  (*r)->AppendToChains(*this);
  // Here a successful dial does not yet prove that the member works, so the verdict waits for the
  // first write. Other connections are returned as they are and leave the count unchanged.
  if (!common::net::NeedHandshake(r->get())) co_return r;
  co_return component::callback::NewFirstWriteCallBackConn(
      *r, [weak = weak_from_this(), ex, type, check](const Error& err) {
        auto self = weak.lock();
        if (!self) return;
        if (err) {
          self->onDialFailed(ex, type, err, check);
        } else {
          self->onDialSuccess();
        }
      });
}

Task<Result<constant::PacketConnPtr>> GroupBase::ListenThrough(ProxyPtr member, context::ContextPtr ctx,
                                                               constant::MetadataPtr m, CheckFn check) {
  const auto ex = co_await asio::this_coro::executor;
  auto r = co_await member->ListenPacketContext(ctx, m);
  if (!r) {
    // An empty check means that the caller does not want packet failures counted.
    if (check) onDialFailed(ex, member->Type(), r.error(), check);
    co_return r;
  }
  (*r)->AppendToChains(*this);
  co_return r;
}

// The values in extra must already be JSON text, since they are written raw. The shared keys
// overwrite equal ones from the caller, and the map puts the keys out in sorted order.
Result<std::string> GroupBase::GroupJSON(std::map<std::string, std::string> extra) const {
  std::vector<std::string> names;
  for (const auto& m : GetProxies(false)) names.push_back(m->Name());
  extra["all"] = common::json::Marshal(names);
  extra["hidden"] = common::json::Marshal(hidden_);
  extra["icon"] = common::json::Marshal(icon_);
  extra["type"] = common::json::Marshal(std::string(constant::String(type_)));
  common::json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : extra) w.Key(k).Raw(v);
  w.EndObject();
  if (w.Err()) return w.Err();
  return w.Take();
}

}  // namespace ferrox::adapter::outboundgroup
