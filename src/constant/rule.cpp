/*
 * Maps rule kinds to display text through one table.
 */
#include "constant/rule.hpp"

namespace ferrox::constant {

namespace {
// Entries follow the values of RuleType, so a new kind needs its text at the matching position:
// kRuleSet = 27 reads index 27, "RuleSet". The size is fixed by hand, and a missing entry would
// still compile, leaving an empty text at the end.
constexpr std::array<std::string_view, 35> kRuleTypeTexts{
    "Domain",           "DomainSuffix",     "DomainKeyword",       "DomainRegex",         "DomainWildcard",
    "GeoSite",          "GeoIP",            "SrcGeoIP",            "IPASN",               "SrcIPASN",
    "IPCIDR",           "SrcIPCIDR",        "IPSuffix",            "SrcIPSuffix",         "SrcPort",
    "DstPort",          "InPort",           "DSCP",                "InUser",              "InName",
    "InType",           "ProcessName",      "ProcessPath",         "ProcessNameRegex",    "ProcessPathRegex",
    "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet",       "Network",             "Uid",
    "SubRules",         "Match",            "AND",                 "OR",                  "NOT"};
}  // namespace

std::string_view String(RuleType t) { return detail::EnumText(t, kRuleTypeTexts, "Unknown"); }

}  // namespace ferrox::constant
