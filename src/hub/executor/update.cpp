// The settings the control channel may change on the running configuration: one row per key, each
// applying its value to the stored configuration and to the subsystem that owns it.
#include <string_view>

#include <boost/json/object.hpp>

#include "adapter/adapter.hpp"
#include "component/dialer/settings.hpp"
#include "component/resolver/resolver.hpp"
#include "hub/executor/executor.hpp"
#include "hub/route/server.hpp"
#include "log/log.hpp"

namespace ferrox::hub::executor {
namespace {

using Value = boost::json::value;

bool NotNull(const Value& v) { return !v.is_null(); }
bool IsBool(const Value& v) { return v.is_bool(); }
bool IsString(const Value& v) { return v.is_string(); }
bool IsObject(const Value& v) { return v.is_object(); }

int64_t IntOf(const Value& v) { return v.is_int64() ? v.as_int64() : static_cast<int64_t>(v.as_uint64()); }

void UpdateTun(config::RawTun& opts, const boost::json::object& tun) {
  auto* enable = tun.if_contains("enable");
  opts.Enable = enable && enable->is_bool() && enable->as_bool();
  if (auto* d = tun.if_contains("device"); d && d->is_string()) opts.Device = std::string(d->as_string());
  if (auto* st = tun.if_contains("stack"); st && st->is_string()) (void)UnmarshalText(opts.Stack, st->as_string());
  if (auto* h = tun.if_contains("dns-hijack"); h && h->is_array()) {
    opts.DNSHijack.clear();
    for (const auto& e : h->as_array()) {
      if (e.is_string()) opts.DNSHijack.emplace_back(e.as_string());
    }
  }
  if (auto* r = tun.if_contains("auto-route"); r && r->is_bool()) opts.AutoRoute = r->as_bool();
  if (auto* r = tun.if_contains("route-address"); r && r->is_array()) {
    std::vector<common::net::Prefix> prefixes;
    for (const auto& e : r->as_array()) {
      if (!e.is_string()) continue;
      if (auto p = common::net::Prefix::Parse(std::string_view(e.as_string()))) prefixes.push_back(*p);
    }
    opts.RouteAddress = std::move(prefixes);
  }
}

struct UpdateRow {
  std::string_view key;
  bool (*accepts)(const Value&);  // a value of another kind leaves the setting as it is
  void (*apply)(config::Config& cfg, const Value& v);
};

// In the order they are applied: the controller restarts last but one, with the values above it.
constexpr UpdateRow kUpdates[] = {
    {"mixed-port", NotNull, [](config::Config& c, const Value& v) { c.General.MixedPort = IntOf(v); }},
    {"sniffing", IsBool,
     [](config::Config& c, const Value& v) {
       c.General.Sniffing = v.as_bool();
       tunnel::Default()->SetSniffing(v.as_bool());
     }},
    {"find-process-mode", IsString,
     [](config::Config& c, const Value& v) {
       c.General.FindProcessMode = tunnel::ParseFindProcessMode(v.as_string()).value();
       tunnel::Default()->SetFindProcessMode(c.General.FindProcessMode);
     }},
    {"tcp-concurrent", IsBool,
     [](config::Config& c, const Value& v) {
       c.General.TCPConcurrent = v.as_bool();
       component::dialer::SetTcpConcurrent(c.General.TCPConcurrent);
     }},
    {"interface-name", IsString,
     [](config::Config& c, const Value& v) {
       c.General.Interface = std::string(v.as_string());
       component::dialer::GlobalInterfaceName.Store(c.General.Interface);
     }},
    {"unified-delay", IsBool,
     [](config::Config& c, const Value& v) {
       c.General.UnifiedDelay = v.as_bool();
       adapter::UnifiedDelay.store(c.General.UnifiedDelay, std::memory_order_relaxed);
     }},
    {"mode", IsString,
     [](config::Config& c, const Value& v) {
       c.General.Mode = tunnel::ParseTunnelMode(v.as_string()).value();
       tunnel::Default()->SetMode(c.General.Mode);
     }},
    {"log-level", IsString,
     [](config::Config& c, const Value& v) {
       c.General.LogLevel = log::ParseLogLevel(v.as_string()).value();
       log::SetLevel(c.General.LogLevel);
     }},
    {"ipv6", IsBool,
     [](config::Config& c, const Value& v) {
       c.General.IPv6 = v.as_bool();
       component::resolver::IPv6Disabled.store(!c.General.IPv6, std::memory_order_relaxed);
     }},
    {"external-controller", IsString,
     [](config::Config& c, const Value& v) {
       c.Controller.ExternalController = std::string(v.as_string());
       route::ApplyController(c);
     }},
    {"tun", IsObject, [](config::Config& c, const Value& v) { UpdateTun(c.General.Tun.Options, v.as_object()); }},
};

}  // namespace

void Executor::Update(const boost::json::object& params) {
  std::lock_guard lock(mu_);
  if (!current_) return;
  for (const UpdateRow& row : kUpdates) {
    const Value* v = params.if_contains(row.key);
    if (v && row.accepts(*v)) row.apply(*current_, *v);
  }
}

}  // namespace ferrox::hub::executor
