// Proxy providers: named, replaceable lists of proxies for the groups. A proxy-set provider
// (File or HTTP) loads its list through a resource fetcher; an inline provider parses its payload
// once; a compatible provider wraps a list of proxies already built (a group's own "proxies", the
// built-in "default"). Each owns a HealthCheck.
//
// The handle returned by the constructors is what the configuration, the tunnel and the groups
// hold; dropping the last one closes the provider (its health check, its fetcher). Background
// tasks hold only the shared list state and the health check, never the handle. Every operation is
// safe from any thread; the list is replaced as a whole, so a list handed out stays unchanged.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "adapter/provider/healthcheck.hpp"
#include "adapter/provider/proxies_parser.hpp"
#include "base/time.hpp"
#include "common/json/writer.hpp"
#include "component/resource/fetcher.hpp"
#include "constant/provider/interface.hpp"

namespace ferrox::adapter::provider {

using constant::ProxyPtr;
namespace pv = constant::provider;

// The traffic and expiry figures of an HTTP provider's "subscription-userinfo" header.
struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  // {"Upload","Download","Total","Expire"}
  void WriteJSON(common::json::Writer& w) const;
};
// Lower-cased, blanks removed, "key=value" pieces split at ";"; a value that is neither an integer
// nor a number logs a warning and is skipped.
SubscriptionInfo NewSubscriptionInfo(std::string_view header);

// The list state a provider shares with its background tasks (fetcher hook, health check).
class ProxyList {
 public:
  ProxyList(std::string name, HealthCheckPtr hc) : name_(std::move(name)), hc_(std::move(hc)) {}
  std::vector<ProxyPtr> Proxies() const;
  int Count() const;
  uint32_t Version() const;
  // Replaces the list and hands it to the health check. `count` bumps the version and, while the
  // health check has an interval, starts one check.
  void Set(std::vector<ProxyPtr> proxies, bool count);
  const std::string& Name() const { return name_; }
  const HealthCheckPtr& Check() const { return hc_; }

 private:
  const std::string name_;
  const HealthCheckPtr hc_;
  mutable std::shared_mutex mu_;
  std::vector<ProxyPtr> proxies_;
  uint32_t version_ = 0;
};

// What every kind shares.
class baseProvider : public constant::provider::ProxyProvider {
 public:
  baseProvider(std::string name, HealthCheckPtr hc);
  ~baseProvider() override;

  int Count() const override { return list_->Count(); }
  Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return list_->Check()->Url(); }
  // Starts the health check's timer loop when its interval is non-zero.
  Task<Error> Initial() override;
  std::string Name() const override { return list_->Name(); }
  std::vector<ProxyPtr> Proxies() const override { return list_->Proxies(); }
  void RegisterHealthCheckTask(std::string url, const common::utils::IntRanges<uint16_t>& expected,
                               std::string filter, unsigned interval) override;
  void Touch() override { list_->Check()->Touch(); }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kProxy; }
  uint32_t Version() const override { return list_->Version(); }

  // The provider's JSON object, keys in record order.
  Result<std::string> MarshalJSON() const override = 0;
  // Stops the background work. Idempotent; the destructor calls it.
  virtual void Close();
  const HealthCheckPtr& GetHealthCheck() const { return list_->Check(); }
  // The list state shared with the background tasks.
  const std::shared_ptr<ProxyList>& List() const { return list_; }

 protected:
  // name, type, vehicleType, proxies, testUrl, expectedStatus, updatedAt, then subscriptionInfo.
  Result<std::string> ProviderJSON(const Time& updated_at, const std::optional<SubscriptionInfo>& info) const;

  std::shared_ptr<ProxyList> list_;
};
using BaseProviderPtr = std::shared_ptr<baseProvider>;

class CompatibleProvider final : public baseProvider {
 public:
  using baseProvider::baseProvider;
  Task<Error> Update() override { co_return Error{}; }
  pv::VehicleType VehicleType() const override { return pv::VehicleType::kCompatible; }
  Result<std::string> MarshalJSON() const override { return ProviderJSON(Time{}, std::nullopt); }
};

class InlineProvider final : public baseProvider {
 public:
  using baseProvider::baseProvider;
  // Only marks the time: the payload never changes.
  Task<Error> Update() override;
  pv::VehicleType VehicleType() const override { return pv::VehicleType::kInline; }
  Result<std::string> MarshalJSON() const override;

 private:
  friend Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string, const common::yaml::Value&,
                                                                    const ProxiesParser&, HealthCheckPtr);
  mutable std::mutex mu_;
  Time update_at_;
};

class ProxySetProvider final : public baseProvider {
 public:
  using Fetcher = component::resource::Fetcher<std::vector<ProxyPtr>>;
  ProxySetProvider(std::string name, HealthCheckPtr hc) : baseProvider(std::move(name), std::move(hc)) {}
  // The last holder gone: the fetcher's loop and watcher stop with the health check.
  ~ProxySetProvider() override;

  // The fetcher's first load, then the stored subscription text, then the end of every live
  // connection that went through a provider of this name.
  Task<Error> Initial() override;
  Task<Error> Update() override;
  pv::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  Result<std::string> MarshalJSON() const override;
  void Close() override;

  Time UpdatedAt() const { return fetcher_->UpdatedAt(); }
  std::string VehiclePath() const { return fetcher_->Vehicle()->Path(); }
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  // Content pushed in from outside, through the same parser and hook as a download.
  Task<Error> SideUpdate(std::vector<uint8_t> bytes) override;
  std::optional<constant::provider::LocalCopy> Local() const override;

 private:
  friend Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string, Duration,
                                                                        const common::yaml::Value*, ProxiesParser,
                                                                        constant::provider::VehiclePtr,
                                                                        HealthCheckPtr);
  struct Subscription {
    std::mutex mu;
    std::optional<SubscriptionInfo> info;
  };
  std::unique_ptr<Fetcher> fetcher_;
  std::shared_ptr<Subscription> subscription_ = std::make_shared<Subscription>();
};

// "provider need one proxy at least" for an empty list. The health check is built by the caller
// over the same list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                                                  HealthCheckPtr hc);
// `payload` is the entry's list of proxy maps.
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const common::yaml::Value& payload,
                                                          const ProxiesParser& parser, HealthCheckPtr hc);
// `payload` (may be null) is used until the first load, without counting a version.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, Duration interval,
                                                              const common::yaml::Value* payload,
                                                              ProxiesParser parser,
                                                              constant::provider::VehiclePtr vehicle,
                                                              HealthCheckPtr hc);

}  // namespace ferrox::adapter::provider
