// /providers/proxies and /providers/rules: the provider tables, updates now, health checks, and the
// proxies of one provider.
#include "hub/route/proxy_routes.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub::route {
namespace {

using constant::provider::ProxyProviderPtr;
using constant::provider::RuleProviderPtr;

ProxyProviderPtr FindProvider(const RouteRequest& r) {
  auto table = tunnel::Default()->ProxyProviders();
  auto it = table->find(EscapedParam(r, "providerName"));
  return it == table->end() ? nullptr : it->second;
}

// The first proxy of the path's provider bearing the path's name; nullptr when either is missing.
constant::ProxyPtr FindProviderProxy(const RouteRequest& r) {
  ProxyProviderPtr provider = FindProvider(r);
  if (!provider) return nullptr;
  const std::string name = EscapedParam(r, "name");
  for (const auto& proxy : provider->Proxies()) {
    if (proxy->Name() == name) return proxy;
  }
  return nullptr;
}

template <typename Table>
void WriteProviders(ResponseWriter& w, const Table& table) {
  common::json::Writer j;
  j.BeginObject().Key("providers").BeginObject();
  for (const auto& [name, provider] : table) {  // std::map: byte order of the names
    j.Key(name);
    if (auto js = provider->MarshalJSON()) {
      j.Raw(*js);
    } else {
      j.Null();
    }
  }
  j.EndObject().EndObject();
  WriteJSONText(w, 200, j.str());
}

Task<void> GetProviders(RouteRequest&, ResponseWriter& w) {
  WriteProviders(w, *tunnel::Default()->ProxyProviders());
  co_return;
}

Task<void> GetProvider(RouteRequest& r, ResponseWriter& w) {
  ProxyProviderPtr provider = FindProvider(r);
  if (!provider) {
    WriteError(w, 404, ErrNotFound);
    co_return;
  }
  auto js = provider->MarshalJSON();
  if (!js) {
    WriteError(w, 500, NewError(js.error().Message()));
    co_return;
  }
  WriteJSONText(w, 200, *js);
}

// Updates a proxy or rule provider now: 404 for none, 503 with the update's error.
Task<void> UpdateNow(ResponseWriter& w, std::shared_ptr<constant::provider::Provider> provider) {
  if (!provider) {
    WriteError(w, 404, ErrNotFound);
    co_return;
  }
  if (Error err = co_await provider->Update()) {
    WriteError(w, 503, NewError(err.Message()));
    co_return;
  }
  NoContent(w);
}

Task<void> UpdateProvider(RouteRequest& r, ResponseWriter& w) { return UpdateNow(w, FindProvider(r)); }

Task<void> HealthCheckProvider(RouteRequest& r, ResponseWriter& w) {
  ProxyProviderPtr provider = FindProvider(r);
  if (!provider) {
    WriteError(w, 404, ErrNotFound);
    co_return;
  }
  co_await provider->HealthCheck();
  NoContent(w);
}

Task<void> GetProviderProxy(RouteRequest& r, ResponseWriter& w) {
  WriteProxy(w, FindProviderProxy(r));
  co_return;
}

Task<void> HealthCheckProviderProxy(RouteRequest& r, ResponseWriter& w) {
  co_await ProxyDelay(r, w, FindProviderProxy(r));
}

Task<void> GetRuleProviders(RouteRequest&, ResponseWriter& w) {
  WriteProviders(w, tunnel::Default()->RuleProviders());
  co_return;
}

Task<void> UpdateRuleProvider(RouteRequest& r, ResponseWriter& w) {
  return UpdateNow(w, tunnel::Default()->FindRuleProvider(EscapedParam(r, "name")));
}

}  // namespace

RouterPtr ProxyProviderRouter() {
  RouterPtr r = Router::New();
  r->Get("/", GetProviders);
  r->Get("/{providerName}", GetProvider);
  r->Put("/{providerName}", UpdateProvider);
  // Registered before the proxy routes: the fixed segment wins over a proxy named "healthcheck".
  r->Get("/{providerName}/healthcheck", HealthCheckProvider);
  r->Get("/{providerName}/{name}", GetProviderProxy);
  r->Get("/{providerName}/{name}/healthcheck", HealthCheckProviderProxy);
  return r;
}

RouterPtr RuleProviderRouter() {
  RouterPtr r = Router::New();
  r->Get("/", GetRuleProviders);
  r->Put("/{name}", UpdateRuleProvider);
  return r;
}

}  // namespace ferrox::hub::route
