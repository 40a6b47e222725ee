// /configs: the live general settings, replacing the configuration, patching settings and ports.
#include <boost/json/parse.hpp>

#include "adapter/inbound/auth.hpp"
#include "adapter/inbound/listen.hpp"
#include "common/runtime/runtime.hpp"
#include "config/config.hpp"
#include "constant/path.hpp"
#include "constant/settings.hpp"
#include "hub/executor/executor.hpp"
#include "hub/hub.hpp"
#include "hub/route/handlers.hpp"
#include "hub/route/router.hpp"
#include "listener/registry.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub::route {
namespace {

using common::net::Prefix;

// ---- GET /configs

void WritePrefixes(common::json::Writer& j, std::string_view key, const std::vector<Prefix>& prefixes) {
  // An empty list is written as [] and not as null, so the key always holds an array.
  j.Key(key).BeginArray();
  for (const Prefix& p : prefixes) j.String(p.String());
  j.EndArray();
}

// Fractions are cut off toward zero: 1500 ms is reported as 1.
int64_t Seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Draws on two sources: the ports and the ss and vmess texts come from the listener registry, and
// most other values from the executor's General. The two are read one after the other and not
// under a common lock, so a change in between can show in one and not in the other.
Task<void> GetConfigs(TunnelPtr t, RouteRequest&, ResponseWriter& w) {
  const config::General g = executor::GetGeneral(*t);
  const listener::Ports ports = listener::GetPorts();
  common::json::Writer j;
  j.BeginObject();
  j.Member("port", ports.Port).Member("socks-port", ports.SocksPort).Member("redir-port", ports.RedirPort);
  j.Member("tproxy-port", ports.TProxyPort).Member("mixed-port", ports.MixedPort);
  j.Key("tun").Value(g.Tun.Options);
  j.Key("tuic-server").Value(g.TuicServer);
  j.Member("ss-config", ports.ShadowSocksConfig).Member("vmess-config", ports.VmessConfig);
  j.Member("authentication", g.Authentication);
  WritePrefixes(j, "skip-auth-prefixes", adapter::inbound::SkipAuthPrefixes());
  WritePrefixes(j, "lan-allowed-ips", adapter::inbound::AllowedIPs());
  WritePrefixes(j, "lan-disallowed-ips", adapter::inbound::DisAllowedIPs());
  j.Member("allow-lan", listener::AllowLan()).Member("bind-address", listener::BindAddress());
  const constant::Settings& s = g.Settings;
  j.Member("inbound-tfo", s.inbound_tfo).Member("inbound-mptcp", s.inbound_mptcp);
  j.Member("mode", tunnel::String(g.Mode)).Member("unified-delay", s.unified_delay);
  j.Member("log-level", log::String(g.LogLevel)).Member("ipv6", s.ipv6);
  j.Member("interface-name", s.interface_name).Member("routing-mark", int64_t{s.routing_mark});
  j.Key("geox-url").BeginObject();
  j.Member("geo-ip", s.geox_url.GeoIp).Member("mmdb", s.geox_url.Mmdb).Member("asn", s.geox_url.ASN);
  j.Member("geo-site", s.geox_url.GeoSite).EndObject();
  j.Member("geo-auto-update", s.geo_auto_update).Member("geo-update-interval", s.geo_update_interval);
  j.Member("geodata-mode", s.geodata_mode).Member("geodata-loader", s.geodata_loader);
  j.Member("geosite-matcher", s.geosite_matcher).Member("tcp-concurrent", s.tcp_concurrent);
  j.Member("find-process-mode", tunnel::String(g.FindProcessMode)).Member("sniffing", g.Sniffing);
  j.Member("global-client-fingerprint", s.global_client_fingerprint).Member("global-ua", s.global_ua);
  j.Member("etag-support", s.etag_support).Member("keep-alive-idle", Seconds(s.keep_alive_idle));
  j.Member("keep-alive-interval", Seconds(s.keep_alive_interval)).Member("disable-keep-alive", s.disable_keep_alive);
  j.EndObject();
  WriteJSONText(w, 200, j.str());
  co_return;
}

// ---- PUT /configs

Task<void> UpdateConfigs(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  // The new configuration is parsed completely before it is applied, so a bad body, a refused path
  // or a parse error answers 400 and leaves the running configuration alone.
  auto body = DecodeObject(r.http.body);
  std::string path, payload;
  bool ok = body.has_value();
  if (ok) {
    for (const auto& [key, value] : *body) {
      // Other keys are ignored whatever their type, and a null path or payload counts as absent.
      // Just a non-null value of these two that is not a string makes the body bad.
      if (key != "path" && key != "payload") continue;
      if (value.is_null()) continue;
      if (!value.is_string()) {
        ok = false;
        break;
      }
      (key == "path" ? path : payload) = std::string(value.as_string());
    }
  }
  if (!ok) {
    WriteError(w, 400, ErrBadRequest);
    co_return;
  }
  Result<executor::ConfigPtr> cfg;
  // The payload wins: when it is not empty, a path sent with it is neither checked nor read.
  if (!payload.empty()) {
    cfg = config::Parse(payload);
  } else {
    // Three cases: an empty path means the home configuration, a relative one such as config.yaml
    // is refused, and an absolute one must also pass IsSafePath before the file is opened.
    if (path.empty()) {
      // The configuration file of the home directory, as the control channel's own apply reads it.
      path = constant::path().Resolve(constant::path().Config());
    } else if (!path.starts_with('/')) {
      WriteError(w, 400, NewError("path is not a absolute path"));
      co_return;
    } else if (!constant::path().IsSafePath(path)) {
      WriteError(w, 400, NewError(constant::path().ErrNotSafePath(path).Message()));
      co_return;
    }
    // Reading the file would block the I/O thread. Capturing path by reference is sound because it
    // lives in this coroutine's frame, which stays suspended until the call has finished.
    cfg = co_await common::runtime::RunBlocking([&path] { return executor::ParseWithPath(path); });
  }
  if (!cfg) {
    WriteError(w, 400, NewError(cfg.error().Message()));
    co_return;
  }
  executor::ConfigPtr parsed = *cfg;
  co_await executor::ApplyConfig(parsed, t);
  NoContent(w);
}

// ---- PATCH /configs

// The present, non-null fields of the settings patch, checked before anything changes.
struct Patch {
  // An unset optional means the setting was not sent, which differs from false, 0 or an empty
  // text: port 0 is passed on to the listener, while a missing port keeps the running one.
  std::optional<int64_t> port, socks_port, redir_port, tproxy_port, mixed_port;
  std::optional<bool> allow_lan, ipv6, sniffing, tcp_concurrent;
  std::optional<std::vector<Prefix>> skip_auth_prefixes, lan_allowed_ips, lan_disallowed_ips;
  std::optional<std::string> bind_address, interface_name, ss_config, vmess_config;
  std::optional<tunnel::TunnelMode> mode;
  std::optional<log::LogLevel> log_level;
  std::optional<tunnel::FindProcessMode> find_process_mode;
  // tun stays raw JSON and is laid over the last tun record during the listener work. tuic_server
  // is already the merged record, because DecodePatch applies that patch itself.
  std::optional<boost::json::object> tun;
  std::optional<listener::config::TuicServer> tuic_server;
};

// Takes both integer kinds of Boost.JSON as long as the value fits int64. 8080 is read; 8080.0 is
// a double and is refused. On refusal out keeps its earlier state.
bool ReadInt(const boost::json::value& v, std::optional<int64_t>& out) {
  if (v.is_int64()) out = v.as_int64();
  else if (v.is_uint64() && v.as_uint64() <= static_cast<uint64_t>(INT64_MAX)) out = static_cast<int64_t>(v.as_uint64());
  else return false;
  return true;
}

bool ReadBool(const boost::json::value& v, std::optional<bool>& out) {
  if (!v.is_bool()) return false;
  out = v.as_bool();
  return true;
}

bool ReadText(const boost::json::value& v, std::optional<std::string>& out) {
  if (!v.is_string()) return false;
  out = std::string(v.as_string());
  return true;
}

// The prefixes are gathered in a local list and handed over once each has parsed, so one bad entry
// refuses the whole list. An empty array is valid and gives a present but empty list, which
// replaces the current one.
bool ReadPrefixes(const boost::json::value& v, std::optional<std::vector<Prefix>>& out) {
  if (!v.is_array()) return false;
  std::vector<Prefix> prefixes;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return false;
    auto p = Prefix::Parse(std::string_view(e.as_string()));
    if (!p) return false;
    prefixes.push_back(*p);
  }
  out = std::move(prefixes);
  return true;
}

// For enumerations sent as text. The parser's result must be testable as a bool and dereference to
// T; its error is dropped, since the caller reports a plain bad request.
template <typename T, typename ParseFn>
bool ReadEnum(const boost::json::value& v, std::optional<T>& out, ParseFn parse) {
  if (!v.is_string()) return false;
  auto parsed = parse(std::string_view(v.as_string()));
  if (!parsed) return false;
  out = *parsed;
  return true;
}

// Returns nullopt for anything that should answer 400, including an empty body, which is not valid
// JSON. A JSON null gives a patch with no field set. Unknown keys are skipped, because ok stays
// true when no branch matches.
std::optional<Patch> DecodePatch(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  if (ec || !(doc.is_object() || doc.is_null())) return std::nullopt;
  Patch p;
  if (doc.is_null()) return p;
  for (const auto& [k, v] : doc.as_object()) {
    if (v.is_null()) continue;
    const std::string_view key = k;
    bool ok = true;
    if (key == "port") ok = ReadInt(v, p.port);
    else if (key == "socks-port") ok = ReadInt(v, p.socks_port);
    else if (key == "redir-port") ok = ReadInt(v, p.redir_port);
    else if (key == "tproxy-port") ok = ReadInt(v, p.tproxy_port);
    else if (key == "mixed-port") ok = ReadInt(v, p.mixed_port);
    else if (key == "tun") {
      ok = v.is_object();
      if (ok) p.tun = v.as_object();
    } else if (key == "tuic-server") {
      // Starts from a copy of the last record, so the patch is merged into it and the running
      // server is untouched if the merge fails.
      listener::config::TuicServer record = listener::LastTuicConfig();
      ok = v.is_object() && executor::PatchTuicServer(record, v.as_object());
      if (ok) p.tuic_server = std::move(record);
    }
    else if (key == "ss-config") ok = ReadText(v, p.ss_config);
    else if (key == "vmess-config") ok = ReadText(v, p.vmess_config);
    else if (key == "allow-lan") ok = ReadBool(v, p.allow_lan);
    else if (key == "skip-auth-prefixes") ok = ReadPrefixes(v, p.skip_auth_prefixes);
    else if (key == "lan-allowed-ips") ok = ReadPrefixes(v, p.lan_allowed_ips);
    else if (key == "lan-disallowed-ips") ok = ReadPrefixes(v, p.lan_disallowed_ips);
    else if (key == "bind-address") ok = ReadText(v, p.bind_address);
    else if (key == "mode") ok = ReadEnum(v, p.mode, tunnel::ParseTunnelMode);
    else if (key == "log-level") ok = ReadEnum(v, p.log_level, log::ParseLogLevel);
    else if (key == "ipv6") ok = ReadBool(v, p.ipv6);
    else if (key == "sniffing") ok = ReadBool(v, p.sniffing);
    else if (key == "tcp-concurrent") ok = ReadBool(v, p.tcp_concurrent);
    else if (key == "find-process-mode") ok = ReadEnum(v, p.find_process_mode, tunnel::ParseFindProcessMode);
    else if (key == "interface-name") ok = ReadText(v, p.interface_name);
    // The first bad value drops the whole patch, so a request is never applied in part because of
    // a decode failure.
    if (!ok) return std::nullopt;
  }
  return p;
}

// Nothing is changed until the whole body has decoded. Then the order matters: access lists,
// allow-lan, bind address and interface go in before the listeners are recreated, so the listener
// work starts with the new values. The listener step runs on every accepted patch, even one that
// names no listener.
Task<void> PatchConfigs(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  std::optional<Patch> p = DecodePatch(r.http.body);
  if (!p) {
    WriteError(w, 400, ErrBadRequest);
    co_return;
  }
  if (p->allow_lan) listener::SetAllowLan(*p->allow_lan);
  if (p->skip_auth_prefixes) adapter::inbound::SetSkipAuthPrefixes(*p->skip_auth_prefixes);
  if (p->lan_allowed_ips) adapter::inbound::SetAllowedIPs(*p->lan_allowed_ips);
  if (p->lan_disallowed_ips) adapter::inbound::SetDisAllowedIPs(*p->lan_disallowed_ips);
  if (p->bind_address) listener::SetBindAddress(*p->bind_address);
  if (p->sniffing) t->SetSniffing(*p->sniffing);
  // One edit carries both fields, so they are changed together and a field that was not sent keeps
  // its value.
  if (p->tcp_concurrent || p->interface_name) {
    constant::EditSettings([&p](constant::Settings& s) {
      if (p->tcp_concurrent) s.tcp_concurrent = *p->tcp_concurrent;
      if (p->interface_name) s.interface_name = *p->interface_name;
    });
  }

  // Listener work binds sockets and logs: off the I/O thread.
  const listener::Ports running = listener::GetPorts();
  // Picks the patched port or else the running one. With mixed-port 7890 running and a patch of
  // port 8080, http becomes 8080 and mixed stays 7890, and the recreate calls below still run for
  // all five.
  auto port = [](const std::optional<int64_t>& patched, int current) {
    return patched ? static_cast<int>(*patched) : current;
  };
  const int http = port(p->port, running.Port), socks = port(p->socks_port, running.SocksPort);
  const int redir = port(p->redir_port, running.RedirPort), tproxy = port(p->tproxy_port, running.TProxyPort);
  const int mixed = port(p->mixed_port, running.MixedPort);
  // The references captured here point into this coroutine's frame, which stays alive because the
  // call is awaited to its end.
  co_await common::runtime::RunBlocking([&] {
    listener::ReCreateHTTP(http, t);
    listener::ReCreateSocks(socks, t);
    listener::ReCreateRedir(redir, t);
    listener::ReCreateTProxy(tproxy, t);
    listener::ReCreateMixed(mixed, t);
    // These two run just when their key was sent, because no fallback to a running value is
    // prepared for them as it is for the ports.
    if (p->ss_config) listener::ReCreateShadowSocks(*p->ss_config, t);
    if (p->vmess_config) listener::ReCreateVmess(*p->vmess_config, t);
    // Always: a stopped server whose remembered record is enabled starts again.
    listener::ReCreateTuic(p->tuic_server ? *p->tuic_server : listener::LastTuicConfig(), t);
    // Always, also without `tun`: an unchanged running device is only reloaded, and a stopped one
    // whose last record was enabled starts again.
    listener::config::Tun tun = listener::LastTunConf();
    // Works on the copy taken above: options the patch leaves alone keep the values of the last
    // record, and the merged copy is then moved into the recreate call.
    if (p->tun) executor::PatchTunOptions(tun.Options, *p->tun);
    listener::ReCreateTun(std::move(tun), t);
  });

  // Applied after the listener work has finished. These settings do not depend on it, and the 204
  // answer follows once they are in place.
  if (p->mode) t->SetMode(*p->mode);
  if (p->find_process_mode) t->SetFindProcessMode(*p->find_process_mode);
  if (p->log_level) log::SetLevel(*p->log_level);
  if (p->ipv6) constant::EditSettings([&p](constant::Settings& s) { s.ipv6 = *p->ipv6; });
  NoContent(w);
}

}  // namespace

// Paths are relative to the place where this router is mounted, so three methods share "/" and
// differ by verb. WithTunnel supplies the tunnel to the handlers that take one; the geo update is
// registered directly.
RouterPtr ConfigRouter(TunnelPtr t) {
  RouterPtr r = Router::New();
  r->Get("/", WithTunnel(t, GetConfigs));
  r->Put("/", WithTunnel(t, UpdateConfigs));
  r->Patch("/", WithTunnel(t, PatchConfigs));
  r->Post("/geo", UpdateGeoDatabases);
  return r;
}

}  // namespace ferrox::hub::route
