// The group base shared by the four group kinds (select, fallback, url-test, load-balance): the
// member list built from the providers (filtered, reordered, excluded and cached per provider
// versions), the dial-failure accounting that triggers a health check of the providers, the group
// delay test, and the interfaces the configuration, the API and the front end use groups through.
//
// Groups are shared by every connection task: every operation is safe from any thread. They are
// made with std::make_shared (the failure accounting's tasks hold the group).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/task.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/structure/structure.hpp"
#include "common/utils/ranges.hpp"
#include "constant/adapters.hpp"
#include "constant/provider/interface.hpp"
#include "rules/regexp.hpp"

namespace ferrox::adapter::outboundgroup {

using constant::ProxyPtr;
using constant::provider::ProxyProviderPtr;
using Ranges = common::utils::IntRanges<uint16_t>;

// One entry of "proxy-groups", decoded with the tag key "group" and weak types.
struct GroupCommonOption {
  std::string Name;
  std::string Type;
  std::vector<std::string> Proxies;
  std::vector<std::string> Use;
  std::string URL;
  int Interval = 0;        // seconds
  int TestTimeout = 0;     // milliseconds
  int MaxFailedTimes = 0;
  bool Lazy = false;
  bool DisableUDP = false;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string ExpectedStatus;
  bool IncludeAll = false;
  bool IncludeAllProxies = false;
  bool IncludeAllProviders = false;
  bool Hidden = false;
  std::string Icon;
  FERROX_FIELDS(GroupCommonOption,
      FERROX_FIELD(Name, R"(group:"name")"),
      FERROX_FIELD(Type, R"(group:"type")"),
      FERROX_FIELD(Proxies, R"(group:"proxies,omitempty")"),
      FERROX_FIELD(Use, R"(group:"use,omitempty")"),
      FERROX_FIELD(URL, R"(group:"url,omitempty")"),
      FERROX_FIELD(Interval, R"(group:"interval,omitempty")"),
      FERROX_FIELD(TestTimeout, R"(group:"timeout,omitempty")"),
      FERROX_FIELD(MaxFailedTimes, R"(group:"max-failed-times,omitempty")"),
      FERROX_FIELD(Lazy, R"(group:"lazy,omitempty")"),
      FERROX_FIELD(DisableUDP, R"(group:"disable-udp,omitempty")"),
      FERROX_FIELD(Filter, R"(group:"filter,omitempty")"),
      FERROX_FIELD(ExcludeFilter, R"(group:"exclude-filter,omitempty")"),
      FERROX_FIELD(ExcludeType, R"(group:"exclude-type,omitempty")"),
      FERROX_FIELD(ExpectedStatus, R"(group:"expected-status,omitempty")"),
      FERROX_FIELD(IncludeAll, R"(group:"include-all,omitempty")"),
      FERROX_FIELD(IncludeAllProxies, R"(group:"include-all-proxies,omitempty")"),
      FERROX_FIELD(IncludeAllProviders, R"(group:"include-all-providers,omitempty")"),
      FERROX_FIELD(Hidden, R"(group:"hidden,omitempty")"),
      FERROX_FIELD(Icon, R"(group:"icon,omitempty")"))
};

// The outcome of a group delay test: member name to delay (ms), and an error when the map is empty.
struct GroupDelays {
  std::map<std::string, uint16_t> Delays;
  Error Err;
};

class SelectAble;

// A proxy group as the configuration, the API and the front end see it.
class ProxyGroup : public constant::ProxyAdapter {
 public:
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The name of the member in use.
  virtual std::string Now() = 0;
  virtual std::vector<ProxyProviderPtr> Providers() const = 0;
  virtual std::vector<ProxyPtr> Proxies() = 0;
  // Marks every provider as used.
  virtual void Touch() = 0;
  // Tests every member (with the group's own URL for url-test groups).
  virtual Task<GroupDelays> URLTest(context::ContextPtr ctx, std::string url, Ranges expected) = 0;
  // The side that lets a member be chosen by name; null where the group chooses per connection.
  virtual SelectAble* AsSelectable() { return nullptr; }
};
using ProxyGroupPtr = std::shared_ptr<ProxyGroup>;

// The group behind a proxy's adapter, or null for a single outbound.
ProxyGroupPtr GroupOf(const constant::ProxyPtr& proxy);

// A group whose member can be chosen by name.
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Stores the name without checking it.
  virtual void ForceSet(std::string name) = 0;
  // "proxy not exist" when no member bears the name. (A fallback group tests a dead member it is
  // set to before returning, hence the task.)
  virtual Task<Error> Set(std::string name) = 0;
};

// The error texts of the group package.
inline constexpr std::string_view kErrProxyNotExist = "proxy not exist";
inline constexpr std::string_view kErrAllTimeout = "get delay: all proxies timeout";

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::kSelector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  int64_t TestTimeout = 0;  // ms; 0 = 5000
  int64_t MaxFailedTimes = 0;  // 0 = 5
  std::vector<ProxyProviderPtr> Providers;
};

// The base's part of a group option.
GroupBaseOption BaseOptionOf(const GroupCommonOption& opt, constant::AdapterType type,
                             std::vector<ProxyProviderPtr> providers);

// A text read and replaced as a whole from any thread (a group's chosen member).
class SharedText {
 public:
  explicit SharedText(std::string v = {}) : v_(std::move(v)) {}
  std::string Load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }
  // Clears the text only while it still equals `expected`.
  void ClearIf(const std::string& expected) {
    std::lock_guard lock(mu_);
    if (v_ == expected) v_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// Splits at every backquote (empty pieces kept) and compiles each piece case-sensitively.
Result<std::vector<rules::RegexpPtr>> CompileFilters(std::string_view text);

// The compiled patterns of a group.
struct GroupFilters {
  std::vector<rules::RegexpPtr> Filter;
  std::vector<rules::RegexpPtr> ExcludeFilter;
  std::optional<std::vector<std::string>> ExcludeType;  // absent when "exclude-type" is empty
};
// Fails only on a pattern that does not compile (the configuration is then refused).
Result<GroupFilters> CompileGroupFilters(const GroupBaseOption& opt);

class GroupBase : public ProxyGroup, public std::enable_shared_from_this<GroupBase> {
 public:
  GroupBase(GroupBaseOption opt, GroupFilters filters);

  std::string Addr() const override { return ""; }
  Error Close() override { return {}; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUOT() const override { return false; }
  std::string Name() const override { return name_; }
  constant::AdapterType Type() const override { return type_; }
  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }
  std::vector<ProxyProviderPtr> Providers() const override { return providers_; }
  std::vector<ProxyPtr> Proxies() override { return GetProxies(false); }
  void Touch() override;
  Task<GroupDelays> URLTest(context::ContextPtr ctx, std::string url, Ranges expected) override;

  // The member list; never empty (the tunnel's "COMPATIBLE" stands in for an empty one).
  std::vector<ProxyPtr> GetProxies(bool touch) const;

  using CheckFn = std::function<Task<void>()>;
  // Counts a failed dial of a member of that type; may run `check`. Returns at once (the work runs
  // in a task of its own on `ex`).
  void onDialFailed(const Executor& ex, constant::AdapterType member, const Error& err, CheckFn check);
  void onDialSuccess();
  // Health-checks every provider at once; a second call while one runs returns at once.
  Task<void> healthCheck();
  // The base's healthCheck as a check function.
  CheckFn BaseCheck();

  int64_t FailedTimesForTest() const { return failed_times_.load(); }

 protected:
  // The dialing procedure with failure accounting and the first-write wrapper.
  Task<Result<constant::ConnPtr>> DialThrough(ProxyPtr member, context::ContextPtr ctx, constant::MetadataPtr m,
                                              CheckFn check);
  // A datagram session through the member; failures are counted only when `check` is given.
  Task<Result<constant::PacketConnPtr>> ListenThrough(ProxyPtr member, context::ContextPtr ctx,
                                                      constant::MetadataPtr m, CheckFn check);
  // "all", "hidden", "icon", "type" plus `extra` (JSON texts by key), written with sorted keys.
  Result<std::string> GroupJSON(std::map<std::string, std::string> extra) const;

 private:
  static Task<void> CountFailure(std::shared_ptr<GroupBase> self, std::string text, CheckFn check);

  const std::string name_;
  const constant::AdapterType type_;
  const bool hidden_;
  const std::string icon_;
  std::vector<rules::RegexpPtr> filter_regs_;
  std::vector<rules::RegexpPtr> exclude_filter_regs_;
  std::optional<std::vector<std::string>> exclude_type_array_;
  const std::vector<ProxyProviderPtr> providers_;
  common::runtime::AsyncMutex failed_test_mux_;
  std::atomic<int64_t> failed_times_{0};
  Duration failed_time_{};  // monotonic; guarded by failed_test_mux_
  std::atomic<bool> failed_testing_{false};
  const Duration test_timeout_;
  const int64_t max_failed_times_;
  mutable std::mutex get_proxies_mu_;
  mutable std::vector<uint32_t> provider_versions_;
  mutable std::vector<ProxyPtr> provider_proxies_;
};

}  // namespace ferrox::adapter::outboundgroup
