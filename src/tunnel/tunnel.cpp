/*
 * Holds the tunnel's shared state and the text forms of its modes. Updates take write_mu_, build
 * new constant tables and store them in place of the old ones, while the lookups here load the
 * current table without taking that mutex. A sniffing flag is kept beside the sniffer, so that
 * HandleTCP can test it before loading the dispatcher. IsHandle decides from the tunnel's status
 * whether a connection is taken at all.
 */
#include "tunnel/tunnel.hpp"

#include "base/text.hpp"
#include "tunnel/nat.hpp"
#include "tunnel/statistic/tracker.hpp"
#include "tunnel/udp_workers.hpp"

namespace ferrox::tunnel {

// ---- texts

std::string_view String(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::kSuspend:
      return "suspend";
    case TunnelStatus::kInner:
      return "inner";
    case TunnelStatus::kRunning:
      return "running";
  }
  return "Unknown";
}

std::string_view String(TunnelMode m) {
  switch (m) {
    case TunnelMode::kGlobal:
      return "global";
    case TunnelMode::kRule:
      return "rule";
    case TunnelMode::kDirect:
      return "direct";
  }
  return "Unknown";
}

// Only ASCII case is folded: "Global" gives kGlobal, while an empty or unknown text is an error.
Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  const std::string t = ToLowerASCII(text);
  if (t == "global") return TunnelMode::kGlobal;
  if (t == "rule") return TunnelMode::kRule;
  if (t == "direct") return TunnelMode::kDirect;
  return Error::New("invalid mode");
}

std::string_view String(FindProcessMode m) {
  switch (m) {
    case FindProcessMode::kAlways:
      return "always";
    case FindProcessMode::kOff:
      return "off";
    // Covers kStrict and also a value outside the enumeration, so there is no "Unknown" here.
    default:
      return "strict";
  }
}

Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  const std::string t = ToLowerASCII(text);
  if (t == "strict") return FindProcessMode::kStrict;
  if (t == "always") return FindProcessMode::kAlways;
  if (t == "off") return FindProcessMode::kOff;
  return Error::New("invalid find process mode");
}

// ---- state

Tunnel::Tunnel(statistic::Manager& manager)
    : manager_(&manager),
      proxies_(std::make_shared<const ProxyTable>()),
      providers_(std::make_shared<const ProxyProviderTable>()),
      rules_(std::make_shared<const RuleList>()),
      sub_rules_(std::make_shared<const SubRuleTable>()),
      rule_providers_(std::make_shared<const RuleProviderTable>()),
      rule_update_(std::make_unique<common::utils::Callback<constant::provider::RuleProviderPtr>>()),
      nat_(std::make_shared<Table>()) {}

Tunnel::~Tunnel() = default;

// The tables are replaced whole and never edited in place, so a reader that still holds the old
// one can finish with it.
void Tunnel::UpdateProxies(ProxyTable proxies, ProxyProviderTable providers) {
  std::lock_guard lock(write_mu_);
  proxies_.Store(std::make_shared<const ProxyTable>(std::move(proxies)));
  providers_.Store(std::make_shared<const ProxyProviderTable>(std::move(providers)));
}

void Tunnel::UpdateRules(RuleList rules, SubRuleTable sub_rules, RuleProviderTable rule_providers) {
  std::lock_guard lock(write_mu_);
  rules_.Store(std::make_shared<const RuleList>(std::move(rules)));
  rule_providers_.Store(std::make_shared<const RuleProviderTable>(std::move(rule_providers)));
  sub_rules_.Store(std::make_shared<const SubRuleTable>(std::move(sub_rules)));
}

void Tunnel::UpdateSniffer(SnifferDispatcherPtr dispatcher) {
  std::lock_guard lock(write_mu_);
  // Asked before the move below, which hands the dispatcher over to sniffer_.
  const bool on = dispatcher && dispatcher->Enable();
  sniffer_.Store(std::move(dispatcher));
  // Set after the dispatcher is stored, so turning sniffing on does not announce a dispatcher that
  // is not there yet. While it is being turned off, a reader may still see the old flag, which is
  // why HandleTCP checks the dispatcher again.
  sniffing_.store(on, std::memory_order_release);
}

void Tunnel::SetSniffing(bool on) {
  std::lock_guard lock(write_mu_);
  auto dispatcher = sniffer_.Load();
  // Without an enabled dispatcher the request is ignored. The lock keeps UpdateSniffer from
  // swapping the dispatcher between this check and the store.
  if (dispatcher && dispatcher->Enable()) sniffing_.store(on, std::memory_order_release);
}

// Works on a copy of the table, so the stored one is untouched. On equal names a provider's proxy
// replaces the tunnel's own, and a provider visited later replaces an earlier one.
ProxyTable Tunnel::ProxiesWithProviders() const {
  ProxyTable all = *Proxies();
  for (const auto& [name, provider] : *ProxyProviders()) {
    for (const auto& proxy : provider->Proxies()) all[proxy->Name()] = proxy;
  }
  return all;
}

// Searches only the tunnel's own table, not the providers' proxies; null when the name is not
// there.
constant::ProxyPtr Tunnel::FindProxy(std::string_view name) const {
  auto table = Proxies();
  auto it = table->find(std::string(name));
  return it == table->end() ? nullptr : it->second;
}

std::map<std::string, constant::provider::ProxyProviderPtr> Tunnel::Providers() const { return *ProxyProviders(); }

std::map<std::string, constant::provider::RuleProviderPtr> Tunnel::RuleProviders() const {
  return *rule_providers_.Load();
}

common::utils::Callback<constant::provider::RuleProviderPtr>& Tunnel::RuleUpdateCallback() { return *rule_update_; }

// The status is read once so that both tests see the same value. With kInner only connections of
// type kInner pass; with kSuspend none do, and HandleTCP closes them.
bool Tunnel::IsHandle(constant::Type type) const {
  const TunnelStatus s = Status();
  return s == TunnelStatus::kRunning || (s == TunnelStatus::kInner && type == constant::Type::kInner);
}

// Zero as long as there are no workers.
int64_t Tunnel::QueuedDatagrams() const { return workers_ ? workers_->Queued() : 0; }

}  // namespace ferrox::tunnel
