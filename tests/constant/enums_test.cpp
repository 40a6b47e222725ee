/*
 * Pins the numeric order, the printed text and the parsed text of the enumerations used by
 * records, DNS, TUN, rules, providers and sniffers. ExpectTexts walks a table by index, so the
 * position in a list is itself part of what is checked. Printing and reading are tested apart
 * because they do not mirror each other: some texts are printed but refused on input, and letter
 * case matters for some readers and not for others. The last test sends the same readers through
 * the configuration decoder with a record of enum fields.
 */
#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "common/structure/structure.hpp"
#include "log/level.hpp"
#include "constant/adapters.hpp"
#include "constant/dns.hpp"
#include "constant/metadata.hpp"
#include "constant/provider/interface.hpp"
#include "constant/rule.hpp"
#include "constant/sniffer/sniffer.hpp"
#include "constant/tun.hpp"

namespace ferrox::constant {
namespace {

// Every value of a table prints its text, and the values just outside print the fallback.
template <typename E>
void ExpectTexts(const std::vector<std::string_view>& texts, std::string_view fallback) {
  // The index is cast straight to the enum, so the values must run from 0 without gaps in the
  // order of the list. A value inserted in the middle shifts the later ones and makes this loop
  // fail until the list is changed to match.
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(String(static_cast<E>(i)), texts[i]);
    EXPECT_EQ(fmt::format("{}", static_cast<E>(i)), texts[i]);
  }
  // For a table of three texts these two lines try 3 and -1, the nearest values outside 0 to 2.
  // String() has to check its range before indexing, or these would read outside the table.
  EXPECT_EQ(String(static_cast<E>(texts.size())), fallback);
  EXPECT_EQ(String(static_cast<E>(-1)), fallback);
}

TEST(Enumerations, RecordKinds) {
  ExpectTexts<NetWork>({"tcp", "udp", "all"}, "invalid");
  ExpectTexts<Type>({"HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", "Vmess", "Vless", "Redir", "TProxy",
                     "Trojan", "Tunnel", "Tun", "Tuic", "Hysteria2", "AnyTLS", "Mieru", "Sudoku", "TrustTunnel",
                     "Inner"},
                    "Unknown");
  EXPECT_EQ(common::json::Marshal(NetWork::kUDP), R"("udp")");
  // The table has three entries, so 5 is out of range and JSON carries the same fallback as
  // String().
  EXPECT_EQ(common::json::Marshal(static_cast<NetWork>(5)), R"("invalid")");
  EXPECT_EQ(common::json::Marshal(Type::kTProxy), R"("TProxy")");

  // The keywords read by ParseType are upper case and differ from the printed names: kSocks5
  // prints "Socks5" but is read from "SOCKS5". Text from String() can therefore not be fed back in
  // general.
  const std::pair<const char*, Type> keywords[] = {
      {"HTTP", Type::kHTTP},           {"SOCKS5", Type::kSocks5},   {"SHADOWSOCKS", Type::kShadowSocks},
      {"TPROXY", Type::kTProxy},       {"HYSTERIA2", Type::kHysteria2}, {"ANYTLS", Type::kAnyTLS},
      {"TRUSTTUNNEL", Type::kTrustTunnel}, {"INNER", Type::kInner}};
  for (const auto& [text, type] : keywords) EXPECT_EQ(*ParseType(text), type) << text;
  // Matching is exact, so a change of case, an empty text or one trailing space is refused, and
  // the message repeats the input as given.
  for (const char* bad : {"Socks5", "socks5", "", "HTTP "}) {
    EXPECT_EQ(ParseType(bad).error().Message(), fmt::format("unknown type: {}", bad));
  }
}

TEST(Enumerations, DNSSettings) {
  ExpectTexts<DNSMode>({"normal", "fake-ip", "redir-host", "hosts"}, "unknown");
  // The fallback here equals the text of value 0, so an out-of-range preference prints just like
  // kDual, as with the value 7 below.
  ExpectTexts<DNSPrefer>({"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"}, "dual");
  ExpectTexts<FilterMode>({"blacklist", "whitelist", "rule"}, "unknown");
  EXPECT_EQ(MarshalText(DNSMode::kHosts), "hosts");
  EXPECT_EQ(MarshalText(static_cast<DNSMode>(9)), "unknown");
  EXPECT_EQ(MarshalText(static_cast<DNSPrefer>(7)), "dual");
  EXPECT_EQ(common::json::Marshal(DNSMode::kMapping), R"("redir-host")");

  struct ModeCase {
    const char* in;
    std::optional<DNSMode> want;
  };
  // An empty want marks an input that must be refused. Case is ignored, so "Fake-IP" is accepted,
  // but "hosts" is refused although kHosts prints that very text: the mode can be shown but not
  // configured.
  const ModeCase modes[] = {{"normal", DNSMode::kNormal},    {"Fake-IP", DNSMode::kFakeIP},
                            {"REDIR-HOST", DNSMode::kMapping}, {"hosts", std::nullopt},
                            {"fakeip", std::nullopt},         {"", std::nullopt}};
  for (const auto& c : modes) {
    // No accepted input yields kHosts, so starting from it shows both that a good text overwrites
    // the value and that a bad one leaves it alone.
    DNSMode got = DNSMode::kHosts;
    Error err = UnmarshalText(got, c.in);
    if (c.want) {
      EXPECT_TRUE(err.ok()) << c.in;
      EXPECT_EQ(got, *c.want) << c.in;
    } else {
      EXPECT_EQ(err.Message(), "invalid mode") << c.in;
      EXPECT_EQ(got, DNSMode::kHosts) << c.in;  // untouched
    }
  }

  // Unlike the mode reader, this one has no failing input in the table: "both" and the empty text
  // succeed and give kDual.
  const std::pair<const char*, DNSPrefer> prefers[] = {{"IPv6-Prefer", DNSPrefer::kIPv6Prefer},
                                                       {"ipv4", DNSPrefer::kIPv4Only},
                                                       {"IPV6", DNSPrefer::kIPv6Only},
                                                       {"ipv4-prefer", DNSPrefer::kIPv4Prefer},
                                                       {"both", DNSPrefer::kDual},
                                                       {"", DNSPrefer::kDual}};
  for (const auto& [text, want] : prefers) {
    // Starting from kIPv4Only proves that unknown text really writes kDual instead of leaving the
    // old value in place.
    DNSPrefer got = DNSPrefer::kIPv4Only;
    EXPECT_TRUE(UnmarshalText(got, text).ok()) << text;
    EXPECT_EQ(got, want) << text;
  }

  FilterMode fm = FilterMode::kBlacklist;
  EXPECT_TRUE(UnmarshalText(fm, "WhiteList").ok());
  EXPECT_EQ(fm, FilterMode::kWhitelist);
  EXPECT_TRUE(UnmarshalText(fm, "rule").ok());
  EXPECT_EQ(fm, FilterMode::kRule);
  // fm still holds kRule from the successful read before, which is what the next line needs to
  // show that a failed read changes nothing.
  EXPECT_EQ(UnmarshalText(fm, "graylist").Message(), "invalid mode");
  EXPECT_EQ(fm, FilterMode::kRule);
}

TEST(Enumerations, TUNStack) {
  ExpectTexts<TUNStack>({"gVisor", "System", "Mixed"}, "unknown");
  const std::pair<const char*, TUNStack> stacks[] = {
      {"GVISOR", TUNStack::kGvisor}, {"gvisor", TUNStack::kGvisor}, {"system", TUNStack::kSystem},
      {"MiXeD", TUNStack::kMixed}};
  for (const auto& [text, want] : stacks) {
    TUNStack got = TUNStack::kMixed;
    EXPECT_TRUE(UnmarshalText(got, text).ok()) << text;
    EXPECT_EQ(got, want) << text;
    // Reading ignores case but writing gives the table's own spelling, so "GVISOR" goes in and
    // "gVisor" comes out.
    EXPECT_EQ(MarshalText(got), String(want));
  }
  TUNStack got = TUNStack::kSystem;
  EXPECT_EQ(UnmarshalText(got, "lwip").Message(), "invalid tun stack");
  EXPECT_EQ(got, TUNStack::kSystem);
}

TEST(Enumerations, AdapterAndRuleKinds) {
  // The texts are listed by numeric value, so Direct is 0 and Reject is 1. A new kind must be
  // added here at the position it takes in the enum.
  ExpectTexts<AdapterType>({"Direct",      "Reject",      "RejectDrop",   "Compatible", "Pass",   "Dns",
                            "Relay",       "Selector",    "Fallback",     "URLTest",    "LoadBalance",
                            "Shadowsocks", "ShadowsocksR", "Snell",       "Socks5",     "Http",   "Vmess",
                            "Vless",       "Trojan",      "Hysteria",     "Hysteria2",  "WireGuard",
                            "Tuic",        "Ssh",         "Mieru",        "AnyTLS",     "Sudoku", "Masque",
                            "TrustTunnel"},
                           "Unknown");
  ExpectTexts<RuleType>(
      {"Domain",           "DomainSuffix",     "DomainKeyword",       "DomainRegex",         "DomainWildcard",
       "GeoSite",          "GeoIP",            "SrcGeoIP",            "IPASN",               "SrcIPASN",
       "IPCIDR",           "SrcIPCIDR",        "IPSuffix",            "SrcIPSuffix",         "SrcPort",
       "DstPort",          "InPort",           "DSCP",                "InUser",              "InName",
       "InType",           "ProcessName",      "ProcessPath",         "ProcessNameRegex",    "ProcessPathRegex",
       "ProcessNameWildcard", "ProcessPathWildcard", "RuleSet",       "Network",             "Uid",
       "SubRules",         "Match",            "AND",                 "OR",                  "NOT"},
      "Unknown");
}

TEST(Enumerations, ProviderAndSnifferKinds) {
  using namespace provider;
  ExpectTexts<ProviderType>({"Proxy", "Rule"}, "Unknown");
  ExpectTexts<VehicleType>({"File", "HTTP", "Compatible", "Inline"}, "Unknown");
  ExpectTexts<RuleBehavior>({"Domain", "IPCIDR", "Classical"}, "Unknown");
  ExpectTexts<RuleFormat>({"YamlRule", "TextRule", "VrzRule"}, "Unknown");
  // Byte() gives the raw number, which is the same as the position in the table above: Domain 0,
  // IPCIDR 1, Classical 2.
  EXPECT_EQ(Byte(RuleBehavior::kClassical), 2);

  EXPECT_EQ(*ParseBehavior("domain"), RuleBehavior::kDomain);
  EXPECT_EQ(*ParseBehavior("ipcidr"), RuleBehavior::kIPCIDR);
  EXPECT_EQ(*ParseBehavior("classical"), RuleBehavior::kClassical);
  // Behaviors are read in lower case and exactly, so the printed form "Domain" is not valid input.
  EXPECT_EQ(ParseBehavior("Domain").error().Message(), "unsupported behavior type: Domain");

  // An empty format is taken as YAML instead of being an error, while "YAML" in capitals fails.
  EXPECT_EQ(*ParseRuleFormat(""), RuleFormat::kYamlRule);
  EXPECT_EQ(*ParseRuleFormat("yaml"), RuleFormat::kYamlRule);
  EXPECT_EQ(*ParseRuleFormat("text"), RuleFormat::kTextRule);
  EXPECT_EQ(*ParseRuleFormat("vrz"), RuleFormat::kVrzRule);
  EXPECT_EQ(ParseRuleFormat("YAML").error().Message(), "unsupported format type: YAML");

  // The qualifier is needed because the enclosing namespace has its own Type, the inbound kind.
  ExpectTexts<sniffer::Type>({"TLS", "HTTP", "QUIC"}, "Unknown");
}

// The configuration decoder reads every enumeration through its text reader.
struct EnumRecord {
  // The starting value of each field differs from the one decoded in the test below, so a field
  // that the decoder skips shows up as a failure.
  DNSMode mode = DNSMode::kNormal;
  DNSPrefer prefer = DNSPrefer::kDual;
  FilterMode filter = FilterMode::kBlacklist;
  TUNStack stack = TUNStack::kGvisor;
  log::LogLevel level = log::LogLevel::kInfo;
  Type inbound = Type::kHTTP;
  provider::RuleBehavior behavior = provider::RuleBehavior::kDomain;
  provider::RuleFormat format = provider::RuleFormat::kYamlRule;
  FERROX_FIELDS(EnumRecord, FERROX_FIELD(mode, R"(yaml:"enhanced-mode,omitempty")"),
                FERROX_FIELD(prefer, R"(yaml:"prefer,omitempty")"),
                FERROX_FIELD(filter, R"(yaml:"fake-ip-filter-mode,omitempty")"),
                FERROX_FIELD(stack, R"(yaml:"stack,omitempty")"), FERROX_FIELD(level, R"(yaml:"log-level,omitempty")"),
                FERROX_FIELD(inbound, R"(yaml:"type,omitempty")"),
                FERROX_FIELD(behavior, R"(yaml:"behavior,omitempty")"),
                FERROX_FIELD(format, R"(yaml:"format,omitempty")"))
};

TEST(Enumerations, DecodedFromConfiguration) {
  // TagKey picks the yaml part of the field tags, so the keys come from there and not from the
  // member names: mode is filled from "enhanced-mode".
  auto decoder = common::structure::NewDecoder({.TagKey = "yaml"});
  // The spelling follows each reader's own case rule. "Fake-IP" may be mixed case, while "SOCKS5"
  // has to be upper case and "ipcidr" and "text" lower case.
  auto value = common::yaml::Parse(
      "enhanced-mode: Fake-IP\nprefer: ipv6-prefer\nfake-ip-filter-mode: whitelist\nstack: system\n"
      "log-level: DEBUG\ntype: SOCKS5\nbehavior: ipcidr\nformat: text\n");
  ASSERT_TRUE(value.has_value());
  EnumRecord r;
  ASSERT_TRUE(decoder.Decode(*value, &r).has_value());
  EXPECT_EQ(r.mode, DNSMode::kFakeIP);
  EXPECT_EQ(r.prefer, DNSPrefer::kIPv6Prefer);
  EXPECT_EQ(r.filter, FilterMode::kWhitelist);
  EXPECT_EQ(r.stack, TUNStack::kSystem);
  EXPECT_EQ(r.level, log::LogLevel::kDebug);
  EXPECT_EQ(r.inbound, Type::kSocks5);
  EXPECT_EQ(r.behavior, provider::RuleBehavior::kIPCIDR);
  EXPECT_EQ(r.format, provider::RuleFormat::kTextRule);

  // The decoder wraps the reader's own message with the key and the enum's type name, so these
  // texts depend on both layers.
  const std::pair<const char*, const char*> bad[] = {
      {"enhanced-mode: hosts", "cannot parse 'enhanced-mode' as DNSMode: invalid mode"},
      {"stack: lwip", "cannot parse 'stack' as TUNStack: invalid tun stack"},
      {"log-level: loud", "cannot parse 'log-level' as LogLevel: invalid log-level"},
  };
  for (const auto& [yaml, want] : bad) {
    auto v = common::yaml::Parse(yaml);
    ASSERT_TRUE(v.has_value()) << yaml;
    // A fresh record for each input keeps one failure from hiding another. For the first input
    // this also shows that a refused mode leaves the field at its default.
    EnumRecord kept;
    EXPECT_EQ(decoder.Decode(*v, &kept).error().Message(), want);
    EXPECT_EQ(kept.mode, DNSMode::kNormal);
  }
}

}  // namespace
}  // namespace ferrox::constant
