/*
 * Splits the work in two: NewProxiesParser compiles the patterns and splits the type list once, so
 * bad patterns fail at configuration time, and the function it returns runs for each piece of
 * content. That function gets the raw list from Entries, selects entries by type and name, then
 * copies, rewrites and builds each selected one. Selection comes before rewriting, so filters see
 * names as the content spells them, not as the override block leaves them.
 */
#include "adapter/provider/proxies_parser.hpp"

#include <cctype>
#include <set>

#include "adapter/parser.hpp"
#include "adapter/provider/pieces.hpp"
#include "adapter/convert/converter.hpp"
#include "common/structure/fold.hpp"

namespace ferrox::adapter::provider {

namespace yaml = common::yaml;

namespace {

// Overwrites the first matching string key in place, keeping its position, and appends the key
// when there is none, so a call never adds a duplicate.
void SetKey(yaml::Value& mapping, std::string_view key, yaml::Value v) {
  for (auto& [k, val] : mapping.AsMap()) {
    if (k.IsString() && k.AsString() == key) {
      val = std::move(v);
      return;
    }
  }
  mapping.AsMap().emplace_back(yaml::Value(std::string(key)), std::move(v));
}

// A value of another type counts as absent: a name written as the number 123 gives nullopt, not
// "123".
std::optional<std::string> TextOf(const yaml::Value& mapping, std::string_view key) {
  const yaml::Value* v = mapping.Find(key);
  if (v == nullptr || !v->IsString()) return std::nullopt;
  return v->AsString();
}

// The "proxies" list: from the YAML document, or from a share-link body when the bytes are not
// such a document.
Result<std::optional<yaml::List>> Entries(std::string_view text) {
  // Kept rather than returned at once, because content that fails as YAML may still be a
  // share-link body; it is reported only if that conversion fails too.
  Error yaml_err;
  auto doc = yaml::Parse(text);
  if (!doc) {
    yaml_err = doc.error();
  } else if (doc->IsNull()) {
    // Null documents and missing or null "proxies" keys give an empty optional without trying
    // share links; the caller turns it into its own error.
    return std::optional<yaml::List>();
  } else if (!doc->IsMap()) {
    yaml_err = Error::Format("the proxies document is a YAML {}, not a map", yaml::KindName(doc->kind()));
  } else {
    const yaml::Value* proxies = doc->Find("proxies");
    if (proxies == nullptr || proxies->IsNull()) return std::optional<yaml::List>();
    if (!proxies->IsList()) {
      yaml_err = Error::Format("proxies is a YAML {}, not a list", yaml::KindName(proxies->kind()));
    } else {
      return std::optional<yaml::List>(proxies->AsList());
    }
  }
  // A single share link is itself valid YAML, a plain string, so it arrives here through the "not
  // a map" branch and not through a parse failure.
  auto converted = adapter::convert::ConvertsV2Ray(text);
  if (!converted) return Error::Format("{}, {}", yaml_err.Message(), converted.error().Message());
  return std::optional<yaml::List>(std::move(*converted));
}

}  // namespace

Status CompiledPattern::UnmarshalText(std::string_view text) {
  auto compiled = rules::Regexp::Compile(text);
  if (!compiled) return compiled.error();
  re = *compiled;
  return {};
}

Status overrideSchema::Apply(yaml::Value& mapping) const {
  if (!mapping.IsMap()) return Error::New("proxy entry is not a map");
  // These tests ask whether the key was given, not what it holds: an explicit false is written
  // over an entry's true.
  if (TFO) SetKey(mapping, "tfo", *TFO);
  if (MPTCP) SetKey(mapping, "mptcp", *MPTCP);
  if (UDP) SetKey(mapping, "udp", *UDP);
  if (UoT) SetKey(mapping, "udp-over-tcp", *UoT);
  if (Up) SetKey(mapping, "up", *Up);
  if (Down) SetKey(mapping, "down", *Down);
  if (DialerProxy) SetKey(mapping, "dialer-proxy", *DialerProxy);
  if (SkipCertVerify) SetKey(mapping, "skip-cert-verify", *SkipCertVerify);
  if (Interface) SetKey(mapping, "interface-name", *Interface);
  if (RoutingMark) SetKey(mapping, "routing-mark", *RoutingMark);
  if (IPVersion) SetKey(mapping, "ip-version", *IPVersion);
  // Rules run in order, each on the name left by the one before: a to b, then b to c, turns "a"
  // into "c". Prefix and suffix come afterwards, so no pattern sees them.
  if (ProxyName) {
    for (const auto& rule : *ProxyName) {
      std::string name = TextOf(mapping, "name").value_or("");
      auto replaced = rule.Pattern.re->ReplaceAllString(name, rule.Target);
      if (!replaced) return Error::Wrap("proxy name replace error", replaced.error());
      SetKey(mapping, "name", std::move(*replaced));
    }
  }
  if (AdditionalPrefix) SetKey(mapping, "name", *AdditionalPrefix + TextOf(mapping, "name").value_or(""));
  if (AdditionalSuffix) SetKey(mapping, "name", TextOf(mapping, "name").value_or("") + *AdditionalSuffix);
  return {};
}

Result<ProxiesParser> NewProxiesParser(std::string name, std::string_view filter, std::string_view exclude_filter,
                                       std::string_view exclude_type, std::string dialer_proxy,
                                       overrideSchema override) {
  // Stays unset without an exclude-type, which lets entries lacking a "type" reach ParseProxy;
  // once set, such entries are skipped.
  std::optional<std::vector<std::string>> exclude_types;
  if (!exclude_type.empty()) exclude_types = SplitAll(exclude_type, '|');
  std::vector<rules::RegexpPtr> exclude_regs;
  if (!exclude_filter.empty()) {
    auto regs = CompilePieces(exclude_filter);
    if (!regs) return Error::Wrap("invalid excludeFilter regex", regs.error());
    exclude_regs = std::move(*regs);
  }
  // Compiled even when the filter is empty, since the selection loop runs once per pattern and
  // would pick nothing without one.
  auto filter_regs = CompilePieces(filter);
  if (!filter_regs) return Error::Wrap("invalid filter regex", filter_regs.error());
  // The parser outlives this call but the text behind the filter view may not, so the flag is
  // captured instead of the view.
  const bool has_filter = !filter.empty();

  return ProxiesParser([name = std::move(name), exclude_types = std::move(exclude_types),
                        exclude_regs = std::move(exclude_regs), filter_regs = std::move(*filter_regs), has_filter,
                        dialer_proxy = std::move(dialer_proxy), override = std::move(override)](
                           std::span<const uint8_t> bytes) -> Result<std::vector<constant::ProxyPtr>> {
    auto entries = Entries(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!entries) return entries.error();
    if (!*entries) return Error::New("file must have a `proxies` field");

    std::set<std::string> taken;
    std::vector<constant::ProxyPtr> out;
    // Patterns are the outer loop, so the result follows filter order before content order:
    // patterns US then HK over entries HK1, US1 give US1, HK1.
    for (const auto& re : filter_regs) {
      for (size_t k = 0; k < (*entries)->size(); ++k) {
        const yaml::Value& entry = (**entries)[k];
        if (!entry.IsMap()) continue;
        if (exclude_types) {
          auto type = TextOf(entry, "type");
          if (!type) continue;
          bool excluded = false;
          for (const auto& t : *exclude_types) excluded = excluded || common::structure::EqualFold(t, *type);
          if (excluded) continue;
        }
        auto source_name = TextOf(entry, "name");
        if (!source_name) continue;
        bool excluded = false;
        for (const auto& ex : exclude_regs) excluded = excluded || ex->MatchString(*source_name);
        if (excluded) continue;
        if (has_filter && !re->MatchString(*source_name)) continue;
        // Stops an entry that matches several patterns from being added twice. It also means that
        // among entries sharing a source name, the first accepted one wins.
        if (taken.contains(*source_name)) continue;

        // Works on a copy because later patterns read the same entries again and must find the
        // original names.
        yaml::Value mapping = entry;
        // Set before the override block, so a dialer-proxy given there replaces this one.
        if (!dialer_proxy.empty()) SetKey(mapping, "dialer-proxy", dialer_proxy);
        // One bad entry fails the whole list instead of being skipped. The number reported is the
        // zero-based position in the content, so the third entry is "proxy 2".
        if (Status st = override.Apply(mapping); !st) {
          return Error::Wrap(fmt::format("proxy {} override error", k), st.error());
        }
        auto proxy = ParseProxy(mapping, {WithProviderName(name)});
        if (!proxy) return Error::Wrap(fmt::format("proxy {} error", k), proxy.error());
        taken.insert(*source_name);
        out.push_back(*proxy);
      }
      // Without a filter the first pass has already considered every entry.
      if (!has_filter) break;
    }
    // An empty selection is an error, so a successful parse holds at least one proxy.
    if (out.empty()) {
      return Error::New(has_filter ? "doesn't match any proxy, please check your filter" : "file doesn't have any proxy");
    }
    return out;
  });
}

}  // namespace ferrox::adapter::provider
