/*
 * Builds one proxy group from its configuration entry, in steps that depend on their order. The
 * entry is decoded, include-all options widen the name lists, names are resolved against the
 * tables, and a test URL is settled before any health check or group receives it. Literal members
 * are wrapped in a provider named after the group, which is added to the caller's table; the type
 * then selects the constructor. Most failures carry the group's name as a prefix.
 */
#include "adapter/outboundgroup/parser.hpp"

#include "adapter/outboundgroup/fallback.hpp"
#include "adapter/outboundgroup/loadbalance.hpp"
#include "adapter/outboundgroup/selector.hpp"
#include "adapter/outboundgroup/urltest.hpp"
#include "adapter/provider/healthcheck.hpp"
#include "adapter/provider/pieces.hpp"
#include "adapter/provider/provider.hpp"
#include "base/text.hpp"
#include "constant/check_url.hpp"
#include "log/log.hpp"

namespace ferrox::adapter::outboundgroup {

namespace {

constexpr int kDefaultGroupInterval = 300;  // seconds, for groups that test their own members

// Order is kept, and the first unknown name fails the whole list. A member that is itself a group
// must therefore be in the table before the entry that names it is parsed.
Result<std::vector<ProxyPtr>> getProxies(const ProxyTable& table, const std::vector<std::string>& names) {
  std::vector<ProxyPtr> out;
  for (const auto& name : names) {
    auto it = table.find(name);
    if (it == table.end()) return Error::Format("'{}' not found", name);
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProxyProviderPtr>> getProviders(const ProviderTable& table, const std::vector<std::string>& names) {
  std::vector<ProxyProviderPtr> out;
  for (const auto& name : names) {
    auto it = table.find(name);
    if (it == table.end()) return Error::Format("'{}' not found", name);
    // Groups with literal members put their own provider into this same table under the group's
    // name, so a group name can be found here; `use` must not accept it.
    if (it->second->VehicleType() == constant::provider::VehicleType::kCompatible) {
      return Error::Format("proxy group {} can't contains in `use`", name);
    }
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const Ranges& expected, const std::string& filter, unsigned interval) {
  // Without a URL there is nothing to register. The caller gets here only when the group has its
  // own URL; otherwise it adopts one from the providers.
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expected, filter, interval);
}

Error Named(const std::string& group, const Error& cause) { return Error::Wrap(group, cause); }

}  // namespace

const Error& ErrUnsupportedType() {
  // A function-local static is built on first use, so the sentinel exists whatever the
  // initialization order between source files.
  static const Error err = Error::Sentinel("unsupported type");
  return err;
}

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const common::yaml::Value& entry, const ProxyTable& proxy_map,
                                                  ProviderTable& provider_map,
                                                  const std::vector<std::string>& all_proxies,
                                                  const std::vector<std::string>& all_providers) {
  GroupCommonOption opt;
  // Set before decoding, so an entry that leaves out "lazy" ends up lazy although the struct's own
  // default is false.
  opt.Lazy = true;
  const common::structure::Decoder decoder(common::structure::DecoderOptions{"group", /*WeakTypes=*/true});
  if (Status st = decoder.Decode(entry, &opt); !st || opt.Name.empty() || opt.Type.empty()) {
    return Error::New("format error");
  }
  const std::string& name = opt.Name;
  // These three keys have no field in GroupCommonOption, so they are looked up in the raw entry.
  // They are only logged; parsing goes on and their values have no effect.
  if (entry.Find("routing-mark") != nullptr) {
    log::Errorln("The group [{}] with routing-mark configuration was removed, please set it directly on the proxy instead", name);
  }
  if (entry.Find("interface-name") != nullptr) {
    log::Errorln("The group [{}] with interface-name configuration was removed, please set it directly on the proxy instead", name);
  }
  if (entry.Find("dialer-proxy") != nullptr) {
    log::Errorln("The group [{}] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead", name);
  }

  if (opt.IncludeAll) opt.IncludeAllProxies = opt.IncludeAllProviders = true;
  // This replaces the names written under `use`, whereas include-all-proxies below appends to the
  // ones under `proxies`.
  if (opt.IncludeAllProviders) opt.Use = all_providers;
  if (opt.IncludeAllProxies) {
    // The filter is applied to the included names only; proxies listed literally are already in
    // the list and stay ahead of them.
    if (!opt.Filter.empty()) {
      auto regs = CompileFilters(opt.Filter);
      if (!regs) return Named(name, regs.error());
      for (const auto& proxy : all_proxies) {
        for (const auto& re : *regs) {
          if (re->MatchString(proxy)) opt.Proxies.push_back(proxy);
        }
      }
    } else {
      opt.Proxies.insert(opt.Proxies.end(), all_proxies.begin(), all_proxies.end());
    }
    if (opt.Proxies.empty() && opt.Use.empty()) opt.Proxies = {"COMPATIBLE"};
  }
  if (opt.Proxies.empty() && opt.Use.empty()) return Named(name, Error::New("`use` or `proxies` missing"));

  auto ranges = common::utils::NewUnsignedRanges<uint16_t>(opt.ExpectedStatus);
  if (!ranges) return Named(name, ranges.error());
  // The ranges are already parsed from the original text, so this changes only the text handed to
  // the constructors: an empty status becomes "*".
  opt.ExpectedStatus = TrimSpace(opt.ExpectedStatus);
  if (opt.ExpectedStatus.empty()) opt.ExpectedStatus = "*";

  std::vector<ProxyProviderPtr> providers;
  if (!opt.Use.empty()) {
    auto used = getProviders(provider_map, opt.Use);
    if (!used) return Named(name, used.error());
    if (!opt.URL.empty()) {
      // The interval goes out as configured, because the 300-second default is applied further
      // down and only for the group's own members.
      addTestUrlToProviders(*used, opt.URL, *ranges, opt.Filter, static_cast<unsigned>(opt.Interval));
    } else {
      // The first provider in `use` order that has a check URL lends it to the group; the default
      // URL is used only when none has one.
      for (const auto& p : *used) {
        if (std::string url = p->HealthCheckURL(); !url.empty()) {
          opt.URL = std::move(url);
          break;
        }
      }
      if (opt.URL.empty()) opt.URL = constant::DefaultCheckURL();
    }
    providers = std::move(*used);
  }
  if (!opt.Proxies.empty()) {
    auto members = getProxies(proxy_map, opt.Proxies);
    if (!members) return Named(name, members.error());
    // Must precede the insertion below, which would otherwise overwrite a configured provider that
    // has the same name.
    if (provider_map.contains(name)) return Named(name, Error::New("duplicate provider name"));
    if (opt.URL.empty()) opt.URL = constant::DefaultCheckURL();
    // A url-test group without an interval gets 300 and keeps testing its members; a select group
    // keeps 0.
    if (opt.Type != "select" && opt.Type != "relay" && opt.Interval == 0) opt.Interval = kDefaultGroupInterval;
    auto hc = provider::NewHealthCheck(*members, opt.URL, static_cast<uint32_t>(opt.TestTimeout),
                                       static_cast<uint32_t>(opt.Interval), opt.Lazy, *ranges);
    auto own = provider::NewCompatibleProvider(name, *members, hc);
    if (!own) return Named(name, own.error());
    // The group's own provider goes in front of the used ones. Adding it to the table also makes a
    // second group of the same name with literal members fail the duplicate check.
    providers.insert(providers.begin(), *own);
    provider_map[name] = *own;
  }

  // The constructors return different group types, so a generic lambda converts each result to the
  // common adapter pointer and passes errors through unchanged.
  auto as_adapter = [](auto made) -> Result<constant::ProxyAdapterPtr> {
    if (!made) return made.error();
    return constant::ProxyAdapterPtr(*made);
  };
  if (opt.Type == "select") return as_adapter(NewSelector(opt, std::move(providers)));
  if (opt.Type == "fallback") return as_adapter(NewFallback(opt, std::move(providers)));
  if (opt.Type == "url-test") {
    uint16_t tolerance = 0;
    // The tolerance is read from the raw entry, so the decoder's weak typing does not reach it: a
    // quoted "50" is ignored and the tolerance stays 0.
    if (const auto* t = entry.Find("tolerance"); t != nullptr) {
      if (t->kind() == common::yaml::Value::Kind::kInt) tolerance = static_cast<uint16_t>(t->AsInt());
      if (t->kind() == common::yaml::Value::Kind::kUint) tolerance = static_cast<uint16_t>(t->AsUint());
    }
    return as_adapter(NewURLTest(opt, std::move(providers), tolerance));
  }
  if (opt.Type == "load-balance") {
    std::string strategy = "consistent-hashing";
    // A missing or non-string strategy keeps the default, while an unknown string is passed on and
    // refused by NewLoadBalance.
    if (const auto* s = entry.Find("strategy"); s != nullptr && s->IsString()) strategy = s->AsString();
    return as_adapter(NewLoadBalance(opt, std::move(providers), strategy));
  }
  if (opt.Type == "relay") {
    // Relay gets its own advice but wraps the same sentinel as unknown types, so a caller can
    // treat both alike. The text already includes the sentinel's message.
    return Error::WrapText(fmt::format("{}: The group [{}] with relay type was removed, please using dialer-proxy instead",
                                       ErrUnsupportedType().Message(), name),
                           ErrUnsupportedType());
  }
  return Error::WrapText(fmt::format("{}: {}", ErrUnsupportedType().Message(), opt.Type), ErrUnsupportedType());
}

}  // namespace ferrox::adapter::outboundgroup
