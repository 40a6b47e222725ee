/*
 * Turns provider enums into display text and configuration text back into enums, and supplies the
 * defaults for providers that override neither the JSON form nor the pushed update. Display texts
 * and parse keys sit in separate tables, both in enum order.
 */
#include "constant/provider/interface.hpp"

namespace ferrox::constant::provider {

namespace {
constexpr std::array<std::string_view, 2> kProviderTypeTexts{"Proxy", "Rule"};
constexpr std::array<std::string_view, 4> kVehicleTypeTexts{"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 3> kRuleBehaviorTexts{"Domain", "IPCIDR", "Classical"};
// The position found becomes the enum value: "ipcidr" at index 1 gives kIPCIDR, so keep the order
// of RuleBehavior.
constexpr std::array<std::string_view, 3> kRuleBehaviorKeys{"domain", "ipcidr", "classical"};
constexpr std::array<std::string_view, 3> kRuleFormatTexts{"YamlRule", "TextRule", "VrzRule"};
constexpr std::array<std::string_view, 3> kRuleFormatKeys{"yaml", "text", "vrz"};
}  // namespace

std::string_view String(ProviderType t) { return detail::EnumText(t, kProviderTypeTexts, "Unknown"); }
std::string_view String(VehicleType t) { return detail::EnumText(t, kVehicleTypeTexts, "Unknown"); }
std::string_view String(RuleBehavior b) { return detail::EnumText(b, kRuleBehaviorTexts, "Unknown"); }
std::string_view String(RuleFormat f) { return detail::EnumText(f, kRuleFormatTexts, "Unknown"); }

Result<std::string> Provider::MarshalJSON() const { return Error::Format("provider {} has no JSON form", Name()); }

// The pushed bytes are dropped unread; a provider that accepts them overrides this.
Task<Error> Provider::SideUpdate(std::vector<uint8_t>) { co_return Error::New("not external provider"); }

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (auto b = detail::EnumFind<RuleBehavior>(text, kRuleBehaviorKeys)) return *b;
  return Error::Format("unsupported behavior type: {}", text);
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  // Tested before the lookup, since an empty text matches none of the keys and would end in the
  // error.
  if (text.empty()) return RuleFormat::kYamlRule;
  if (auto f = detail::EnumFind<RuleFormat>(text, kRuleFormatKeys)) return *f;
  return Error::Format("unsupported format type: {}", text);
}

}  // namespace ferrox::constant::provider
