// Providers: sources of proxies and of rule sets, with the vehicles that fetch their content.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "constant/adapters.hpp"
#include "constant/enum_text.hpp"
#include "constant/fwd.hpp"
#include "constant/metadata.hpp"
#include "constant/rule.hpp"

namespace ferrox::constant::provider {

enum class ProviderType : int {
  kProxy = 0,
  kRule = 1,
};

enum class VehicleType : int {
  kFile = 0,
  kHTTP = 1,
  kCompatible = 2,
  kInline = 3,
};

// What a rule set's entries are.
enum class RuleBehavior : int {
  kDomain = 0,
  kIPCIDR = 1,
  kClassical = 2,
};

enum class RuleFormat : int {
  kYamlRule = 0,
  kTextRule = 1,
  kVrzRule = 2,  // the binary domain-set form
};

// Each "Unknown" for values outside its table.
std::string_view String(ProviderType t);  // "Proxy", "Rule"
std::string_view String(VehicleType t);   // "File", "HTTP", "Compatible", "Inline"
std::string_view String(RuleBehavior b);  // "Domain", "IPCIDR", "Classical"
std::string_view String(RuleFormat f);    // "YamlRule", "TextRule", "VrzRule"

// The value as the binary rule-set files store it.
inline uint8_t Byte(RuleBehavior b) { return static_cast<uint8_t>(b); }

// Exactly "domain", "ipcidr" or "classical" (case-sensitive); else
// "unsupported behavior type: <text>".
Result<RuleBehavior> ParseBehavior(std::string_view text);
// "" and "yaml" give kYamlRule, "text" kTextRule, "vrz" kVrzRule (case-sensitive); else
// "unsupported format type: <text>".
Result<RuleFormat> ParseRuleFormat(std::string_view text);
inline Error UnmarshalText(RuleBehavior& out, std::string_view text) {
  return detail::AssignParsed(out, ParseBehavior(text));
}
inline Error UnmarshalText(RuleFormat& out, std::string_view text) {
  return detail::AssignParsed(out, ParseRuleFormat(text));
}
constexpr std::string_view TypeNameOf(const RuleBehavior*) { return "RuleBehavior"; }
constexpr std::string_view TypeNameOf(const RuleFormat*) { return "RuleFormat"; }

// The source of a provider's content.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  // The local file path.
  virtual std::string Path() const = 0;
  // The proxy to download through; "" for direct.
  virtual std::string Proxy() const = 0;
  // The content and its hash (stored into `hash`). An HTTP vehicle whose server reports no change
  // returns no content and leaves `hash` equal to `previous`. (The hash is an out-parameter so
  // that this header needs only the hash type's declaration.)
  virtual Task<Result<std::vector<uint8_t>>> Read(context::ContextPtr ctx, const common::utils::HashType& previous,
                                                  common::utils::HashType& hash) = 0;
  virtual VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  // Stores a downloaded copy at Path().
  virtual Error Write(std::span<const uint8_t> content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

// What a provider with a local copy (a file or HTTP vehicle) reports of it.
struct LocalCopy {
  int count = 0;
  std::string path;
  ferrox::Time updated_at;
  std::string subscription_json = "null";  // the subscription header's fields, or null
};

class Provider {
 public:
  virtual ~Provider() = default;
  // First load: the local copy or a fetch, then parse.
  virtual Task<Error> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  // Fetch and parse now.
  virtual Task<Error> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
  // The provider's JSON object for the REST API.
  virtual Result<std::string> MarshalJSON() const;
  // The local copy's state; none for providers whose content lives only in the configuration.
  virtual std::optional<LocalCopy> Local() const { return std::nullopt; }
  // Content pushed in from outside, through the same parser as a download; refused by providers
  // without a local copy.
  virtual Task<Error> SideUpdate(std::vector<uint8_t> bytes);
};

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  // Runs a health check of all proxies now.
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // A group registers its own test URL with the provider's health check.
  virtual void RegisterHealthCheckTask(std::string url, const common::utils::IntRanges<uint16_t>& expected,
                                       std::string filter, unsigned interval) = 0;
  // Records that the provider's proxies were just used; lazy health checks consult it.
  virtual void Touch() = 0;
  // Grows by one each time the proxy list is replaced.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual Task<bool> Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The provider's matching structure, opaque to callers (compared by identity only).
  virtual const void* Strategy() const = 0;
  // Asked about a bare name or address, outside any connection (name-server policies, sniffer
  // lists): domain and address content answer; classical rule lines need a connection and match
  // nothing here.
  virtual bool MatchDomain(std::string_view) const { return false; }
  virtual bool MatchIp(const common::net::IPAddr&) const { return false; }
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// The routing core's provider registry as providers see it. Named `Tunnel` like the routing core
// itself; this namespace keeps the two apart.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // One rule provider by name, or null. RULE-SET rules ask for it on every match: a registry
  // overrides this to answer without copying the whole map.
  virtual RuleProviderPtr FindRuleProvider(std::string_view name) const {
    const auto providers = RuleProviders();
    const auto it = providers.find(std::string(name));
    return it == providers.end() ? nullptr : it->second;
  }
  // The callbacks run when a rule provider has updated.
  virtual common::utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace ferrox::constant::provider

FERROX_FORMAT_AS_STRING(ferrox::constant::provider::ProviderType);
FERROX_FORMAT_AS_STRING(ferrox::constant::provider::VehicleType);
FERROX_FORMAT_AS_STRING(ferrox::constant::provider::RuleBehavior);
FERROX_FORMAT_AS_STRING(ferrox::constant::provider::RuleFormat);
