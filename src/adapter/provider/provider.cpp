/*
 * Holds proxy lists from three kinds of source: ready-made proxies, an inline payload and a
 * fetched resource. A provider's ProxyList is tied to its health check, and ProxyList::Set gives a
 * new list to both. A fetched provider wires its fetcher to Set, so an update replaces the list,
 * raises the version and may start a check. Initial starts the health check loop and, for fetched
 * providers, loads the content; Close stops both. Subscription figures travel separately, from a
 * response header or its cached copy into state guarded by its own mutex.
 */
#include "adapter/provider/provider.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "common/runtime/runtime.hpp"
#include "component/profile/cachefile/cache.hpp"
#include "component/resource/vehicle.hpp"
#include "log/log.hpp"
#include "tunnel/statistic/manager.hpp"

namespace ferrox::adapter::provider {

namespace yaml = common::yaml;

namespace {

std::optional<int64_t> ParseNumber(const std::string& v) {
  int64_t i = 0;
  if (auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i); ec == std::errc() && p == v.data() + v.size()) {
    return i;
  }
  double d = 0;
  if (auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d); ec == std::errc() && p == v.data() + v.size()) {
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

// The payload as the document the parser reads: {"proxies": payload}. JSON is a YAML document.
std::vector<uint8_t> PayloadDocument(const yaml::Value& payload) {
  yaml::Map doc;
  doc.emplace_back(yaml::Value("proxies"), payload);
  const std::string text = common::json::Marshal(yaml::Value(std::move(doc)));
  return {text.begin(), text.end()};
}

// The pointer is passed as a parameter so that it lives in the coroutine frame, where it keeps the
// health check alive until the run ends.
void StartCheck(const HealthCheckPtr& hc) {
  common::runtime::Spawn([](HealthCheckPtr h) -> Task<void> { co_await h->Check(); }(hc), "provider check");
}

}  // namespace

void SubscriptionInfo::WriteJSON(common::json::Writer& w) const {
  w.BeginObject();
  w.Member("Upload", Upload).Member("Download", Download).Member("Total", Total).Member("Expire", Expire);
  w.EndObject();
}

// Spaces and case are dropped first, so "Upload=10; Total=2.5e3" sets Upload to 10 and Total to
// 2500. Unknown keys are ignored, a repeated key keeps its last value, and a value that is not a
// number is logged and leaves its field as it was.
SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string text;
  for (char c : header) {
    if (c != ' ') text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  SubscriptionInfo info;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = piece.substr(0, eq);
    const std::string value = piece.substr(eq + 1);
    auto n = ParseNumber(value);
    if (!n) {
      log::Warnln("[Provider] get subscription-userinfo: failed to parse value '{}'", value);
      continue;
    }
    if (key == "upload") info.Upload = *n;
    if (key == "download") info.Download = *n;
    if (key == "total") info.Total = *n;
    if (key == "expire") info.Expire = *n;
  }
  return info;
}

std::vector<ProxyPtr> ProxyList::Proxies() const {
  std::shared_lock lock(mu_);
  return proxies_;
}

int ProxyList::Count() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(proxies_.size());
}

uint32_t ProxyList::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

void ProxyList::Set(std::vector<ProxyPtr> proxies, bool count) {
  std::unique_lock lock(mu_);
  proxies_ = std::move(proxies);
  // Updated under the same lock, so two concurrent calls cannot leave the health check and the
  // provider with different lists.
  hc_->SetProxies(proxies_);
  // First lists are set with count false: the version stays and no check starts here, since a loop
  // begun by Initial makes the first one itself.
  if (!count) return;
  ++version_;
  if (hc_->Interval() != 0) StartCheck(hc_);
}

baseProvider::baseProvider(std::string name, HealthCheckPtr hc)
    : list_(std::make_shared<ProxyList>(std::move(name), std::move(hc))) {}

// A running loop holds its own reference to the health check and would go on after the provider is
// gone without this.
baseProvider::~baseProvider() { list_->Check()->Close(); }

void baseProvider::Close() { list_->Check()->Close(); }

Task<void> baseProvider::HealthCheck() {
  HealthCheckPtr hc = list_->Check();
  co_await hc->Check();
}

Task<Error> baseProvider::Initial() {
  if (list_->Check()->Interval() != 0) {
    const auto ex = co_await asio::this_coro::executor;
    // Spawned and not awaited, because Process runs until Close.
    common::runtime::Spawn(ex, [](HealthCheckPtr h) -> Task<void> { co_await h->Process(); }(list_->Check()),
                           "health check loop");
  }
  co_return Error{};
}

void baseProvider::RegisterHealthCheckTask(std::string url, const common::utils::IntRanges<uint16_t>& expected,
                                           std::string filter, unsigned interval) {
  list_->Check()->RegisterHealthCheckTask(std::move(url), expected, std::move(filter), interval);
}

Result<std::string> baseProvider::ProviderJSON(const Time& updated_at,
                                               const std::optional<SubscriptionInfo>& info) const {
  common::json::Writer w;
  w.BeginObject();
  w.Member("name", Name());
  w.Member("type", std::string(constant::provider::String(Type())));
  w.Member("vehicleType", std::string(constant::provider::String(VehicleType())));
  w.Key("proxies").BeginArray();
  for (const auto& p : Proxies()) {
    // A proxy that cannot be written fails the whole document, so no partial list is returned.
    auto json = p->MarshalJSON();
    if (!json) return json.error();
    w.Raw(*json);
  }
  w.EndArray();
  w.Member("testUrl", list_->Check()->Url());
  w.Member("expectedStatus", list_->Check()->ExpectedStatus().String());
  w.Key("updatedAt").Time(updated_at);
  if (info) w.Member("subscriptionInfo", *info);
  w.EndObject();
  if (w.Err()) return w.Err();
  return w.Take();
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                                                  HealthCheckPtr hc) {
  if (proxies.empty()) return Error::New("provider need one proxy at least");
  auto p = std::make_shared<CompatibleProvider>(std::move(name), std::move(hc));
  p->List()->Set(std::move(proxies), false);
  return p;
}

Task<Error> InlineProvider::Update() {
  std::lock_guard lock(mu_);
  update_at_ = GetClock().Now();
  co_return Error{};
}

Result<std::string> InlineProvider::MarshalJSON() const {
  Time at;
  {
    // The time is copied under the lock and used after it, so writing out the proxies does not
    // hold up Update.
    std::lock_guard lock(mu_);
    at = update_at_;
  }
  return ProviderJSON(at, std::nullopt);
}

Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, const yaml::Value& payload,
                                                          const ProxiesParser& parser, HealthCheckPtr hc) {
  auto proxies = parser(PayloadDocument(payload));
  if (!proxies) return proxies.error();
  auto p = std::make_shared<InlineProvider>(std::move(name), std::move(hc));
  p->List()->Set(std::move(*proxies), false);
  // No lock is needed here: no other thread has the provider yet.
  p->update_at_ = GetClock().Now();
  return p;
}

Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, Duration interval,
                                                              const yaml::Value* payload, ProxiesParser parser,
                                                              constant::provider::VehiclePtr vehicle,
                                                              HealthCheckPtr hc) {
  auto p = std::make_shared<ProxySetProvider>(name, std::move(hc));
  // A non-empty payload provides proxies before the fetcher has loaded any. A payload the parser
  // refuses ends construction before fetcher_ exists.
  if (payload != nullptr && payload->IsList() && !payload->AsList().empty()) {
    auto proxies = parser(PayloadDocument(*payload));
    if (!proxies) return proxies.error();
    p->List()->Set(std::move(*proxies), false);
  }
  // Capability query: only a download answers with the subscription header.
  if (auto http = std::dynamic_pointer_cast<component::resource::HTTPVehicle>(vehicle)) {
    // The callback holds the shared subscription state and not the provider, so it stays valid
    // whichever of the two goes first.
    http->SetInRead([name, sub = p->subscription_](const component::http::Response& resp) {
      const std::string header(resp.headers.Get("subscription-userinfo").value_or(""));
      // A response without the header keeps the earlier figures.
      if (header.empty()) return;
      component::profile::cachefile::Cache()->SetSubscriptionInfo(name, header);
      std::lock_guard lock(sub->mu);
      sub->info = NewSubscriptionInfo(header);
    });
  }
  // name, vehicle and parser are moved from here, so their uses above must come first.
  p->fetcher_ = std::make_unique<ProxySetProvider::Fetcher>(
      std::move(name), interval, std::move(vehicle), std::move(parser),
      [list = p->List()](const std::vector<ProxyPtr>& proxies) { list->Set(proxies, true); });
  return p;
}

Task<Error> ProxySetProvider::Initial() {
  (void)co_await baseProvider::Initial();
  auto loaded = co_await fetcher_->Initial();
  if (!loaded) co_return loaded.error();
  const std::string name = Name();
  // The cached header gives figures even if this load downloaded nothing.
  const std::string stored = co_await component::profile::cachefile::Cache()->GetSubscriptionInfo(name);
  if (!stored.empty()) {
    std::lock_guard lock(subscription_->mu);
    subscription_->info = NewSubscriptionInfo(stored);
  }
  // Connections are matched by provider name, so those made through an earlier provider of the
  // same name are closed too. They are gathered first and closed after the walk, so that Close
  // does not run inside Range.
  std::vector<tunnel::statistic::TrackerPtr> stale;
  tunnel::statistic::DefaultManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
    const auto chains = t->ProviderChains();
    if (std::find(chains.begin(), chains.end(), name) != chains.end()) stale.push_back(t);
    return true;
  });
  for (const auto& t : stale) (void)t->Close();
  co_return Error{};
}

Task<Error> ProxySetProvider::Update() {
  auto loaded = co_await fetcher_->Update();
  co_return loaded ? Error{} : loaded.error();
}

Task<Error> ProxySetProvider::SideUpdate(std::vector<uint8_t> bytes) {
  auto loaded = co_await fetcher_->SideUpdate(std::move(bytes));
  co_return loaded ? Error{} : loaded.error();
}

std::optional<SubscriptionInfo> ProxySetProvider::GetSubscriptionInfo() const {
  std::lock_guard lock(subscription_->mu);
  return subscription_->info;
}

std::optional<constant::provider::LocalCopy> ProxySetProvider::Local() const {
  constant::provider::LocalCopy copy{Count(), VehiclePath(), UpdatedAt()};
  if (auto info = GetSubscriptionInfo()) {
    common::json::Writer w;
    info->WriteJSON(w);
    copy.subscription_json = w.Take();
  }
  return copy;
}

Result<std::string> ProxySetProvider::MarshalJSON() const { return ProviderJSON(UpdatedAt(), GetSubscriptionInfo()); }

ProxySetProvider::~ProxySetProvider() {
  // fetcher_ is null when NewProxySetProvider gave up on the payload. This body runs before the
  // base destructor, so the fetcher is closed before the health check.
  if (fetcher_) (void)fetcher_->Close();
}

void ProxySetProvider::Close() {
  baseProvider::Close();
  (void)fetcher_->Close();
}

}  // namespace ferrox::adapter::provider
