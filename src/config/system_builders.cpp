// The real builders: the parse's sections connected to the subsystems that build them. They are
// the builders in force from the start; tests replace them with stand-ins.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "adapter/outboundgroup/parser.hpp"
#include "adapter/outboundgroup/selector.hpp"
#include "adapter/provider/healthcheck.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/provider/provider_parser.hpp"
#include "common/runtime/runtime.hpp"
#include "component/fakeip/pool.hpp"
#include "config/builders.hpp"
#include "listener/registry.hpp"
#include "rules/geo.hpp"
#include "rules/provider/provider.hpp"
#include "rules/provider/strategy.hpp"

namespace ferrox::config {

namespace {

// Name-server policies and sniffer lists ask a provider about a bare name or address, outside
// any connection.
class RuleSetMatcher final : public constant::DomainMatcher, public constant::IpMatcher {
 public:
  explicit RuleSetMatcher(constant::provider::RuleProviderPtr provider) : provider_(std::move(provider)) {}
  bool MatchDomain(std::string_view domain) const override { return provider_->MatchDomain(domain); }
  bool MatchIp(const common::net::IPAddr& ip) const override { return provider_->MatchIp(ip); }

 private:
  constant::provider::RuleProviderPtr provider_;
};

}  // namespace

Builders SystemBuilders() {
  Builders b;
  b.ProxyGroup = [](const Value& mapping, const ProxyMap& proxies, ProviderMap& providers,
                    const std::vector<std::string>& proxy_names, const std::vector<std::string>& provider_names) {
    return adapter::outboundgroup::ParseProxyGroup(mapping, proxies, providers, proxy_names, provider_names);
  };
  b.ProxyProvider = [](const std::string& name, const Value& mapping) -> Result<constant::provider::ProxyProviderPtr> {
    return constant::provider::ProxyProviderPtr(TRY(adapter::provider::ParseProxyProvider(name, mapping)));
  };
  b.DefaultProvider = [](const std::vector<constant::ProxyPtr>& proxies) -> constant::provider::ProxyProviderPtr {
    auto hc = adapter::provider::NewHealthCheck(proxies, "", 5000, 0, true, {});
    auto provider = adapter::provider::NewCompatibleProvider("default", proxies, std::move(hc));
    // Never fails: the list always holds DIRECT and REJECT.
    return provider ? constant::provider::ProxyProviderPtr(*provider) : nullptr;
  };
  b.GlobalSelector = [](const constant::provider::ProxyProviderPtr& provider) -> Result<constant::ProxyAdapterPtr> {
    adapter::outboundgroup::GroupCommonOption opt;
    opt.Name = "GLOBAL";
    return constant::ProxyAdapterPtr(TRY(adapter::outboundgroup::NewSelector(opt, {provider})));
  };
  b.RuleProvider = [](const std::string& name, const Value& mapping, const rules::ParseRuleFunc& parse) {
    return rules::provider::ParseRuleProvider(name, mapping, parse);
  };
  b.Listener = [](const Value& mapping) { return listener::ParseListener(mapping); };
  b.GeoSite = [](const std::string& category, const std::string& label) -> Result<DomainMatcherPtr> {
    return DomainMatcherPtr(TRY(rules::GEOSITE::New(category, label)));
  };
  b.GeoIP = [](const std::string& code, const std::string& label, bool no_resolve,
               bool dns_fallback) -> Result<IpMatcherPtr> {
    auto rule = TRY(rules::GEOIP::New(code, label, false, no_resolve));
    if (dns_fallback) return IpMatcherPtr(std::make_shared<rules::DnsFallbackFilter>(std::move(rule)));
    return IpMatcherPtr(std::move(rule));
  };
  b.RuleSetDomain = [](const constant::provider::RuleProviderPtr& provider, const std::string&) -> Result<DomainMatcherPtr> {
    return DomainMatcherPtr(std::make_shared<RuleSetMatcher>(provider));
  };
  b.RuleSetIP = [](const constant::provider::RuleProviderPtr& provider, const std::string&) -> Result<IpMatcherPtr> {
    return IpMatcherPtr(std::make_shared<RuleSetMatcher>(provider));
  };
  b.FakeIPPool = [](const Prefix& range, int size, bool persist) -> Result<FakeIPPoolPtr> {
    if (!persist) return component::fakeip::Pool::NewMemory(range, size);
    // The persistent pool opens the cache file, which is only awaited; the parse runs off the I/O
    // threads, so waiting here holds no I/O thread.
    return boost::asio::co_spawn(common::runtime::IoExecutor(), component::fakeip::Pool::New(range, size, true),
                                 boost::asio::use_future)
        .get();
  };
  return b;
}

}  // namespace ferrox::config
