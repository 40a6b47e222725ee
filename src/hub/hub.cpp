#include "hub/hub.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "adapter/adapter.hpp"
#include "adapter/outboundgroup/group_base.hpp"
#include "adapter/provider/provider.hpp"
#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/json/writer.hpp"
#include "common/net/netip.hpp"
#include "common/observable/subscription.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/ranges.hpp"
#include "component/mmdb/mmdb.hpp"
#include "component/resolver/resolver.hpp"
#include "component/updater/geo.hpp"
#include "constant/path.hpp"
#include "context/context.hpp"
#include "constant/check_url.hpp"
#include "hub/executor/executor.hpp"
#include "log/line.hpp"
#include "rules/provider/provider.hpp"
#include "tunnel/statistic/manager.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub {
namespace {

std::string JsonString(std::string_view s) {
  std::string out;
  common::json::AppendString(out, s);
  return out;
}

std::string TrafficJSON(std::pair<int64_t, int64_t> up_down) {
  common::json::Writer w;
  w.BeginObject().Key("down").Int(up_down.second).Key("up").Int(up_down.first).EndObject();
  return w.Take();
}

bool IsGroup(constant::AdapterType t) {
  const int v = static_cast<int>(t);
  return v >= static_cast<int>(constant::AdapterType::kRelay) && v <= static_cast<int>(constant::AdapterType::kLoadBalance);
}

// A release of memory no longer in use: hand free heap pages back to the system.
void ReleaseMemory() { ::malloc_trim(0); }

// The data as a JSON object of text values (absent keys read as "").
Result<std::map<std::string, std::string>> DecodeTextMap(std::string_view text) {
  auto obj = DecodeObject(text);
  if (!obj) return obj.error();
  std::map<std::string, std::string> out;
  for (auto& [k, v] : *obj) {
    if (!v.is_string()) {
      return Error::Format("the value of {} is not a string", Quote(std::string_view(k)));
    }
    out[std::string(k)] = std::string(v.as_string());
  }
  return out;
}

// Enumeration checks of updateConfig (their texts are the parsers' own).
Error CheckEnum(const boost::json::object& params, std::string_view key,
                const std::function<Error(std::string_view)>& parse) {
  auto it = params.find(key);
  if (it == params.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return Error::Format("{} is not a string", key);
  return parse(it->value().as_string());
}

}  // namespace

std::shared_ptr<Selectable> FindSelectable(const constant::ProxyPtr& proxy) {
  if (!proxy) return nullptr;
  constant::ProxyAdapterPtr adapter = proxy->Adapter();
  auto* selectable = dynamic_cast<Selectable*>(adapter.get());
  if (selectable == nullptr) return nullptr;
  return std::shared_ptr<Selectable>(std::move(adapter), selectable);
}

Result<boost::json::object> DecodeObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Error::Format("{}", ec.message());
  if (v.is_null()) return boost::json::object{};
  if (!v.is_object()) return Error::New("the data is not a JSON object");
  return std::move(v.as_object());
}

Error CheckUpdateParams(const boost::json::object& params) {
  static const std::map<std::string_view, boost::json::kind, std::less<>> kTypes = {
      {"allow-lan", boost::json::kind::bool_}, {"mixed-port", boost::json::kind::int64},
      {"ipv6", boost::json::kind::bool_},      {"sniffing", boost::json::kind::bool_},
      {"tcp-concurrent", boost::json::kind::bool_}, {"external-controller", boost::json::kind::string},
      {"interface-name", boost::json::kind::string}, {"unified-delay", boost::json::kind::bool_},
      {"tun", boost::json::kind::object}};
  for (auto& [key, value] : params) {
    auto it = kTypes.find(std::string_view(key));
    if (it == kTypes.end() || value.is_null()) continue;
    bool ok = value.kind() == it->second ||
              (it->second == boost::json::kind::int64 && value.is_uint64());
    if (!ok) return Error::Format("{} has the wrong type", std::string_view(key));
  }
  if (Error e = CheckEnum(params, "mode", [](std::string_view t) {
        auto r = tunnel::ParseTunnelMode(t);
        return r ? Error() : r.error();
      })) {
    return e;
  }
  if (Error e = CheckEnum(params, "find-process-mode", [](std::string_view t) {
        auto r = tunnel::ParseFindProcessMode(t);
        return r ? Error() : r.error();
      })) {
    return e;
  }
  return CheckEnum(params, "log-level", [](std::string_view t) {
    auto r = log::ParseLogLevel(t);
    return r ? Error() : r.error();
  });
}

Hub::Hub(ChannelPtr channel, EnginePtr engine) : channel_(std::move(channel)), engine_(std::move(engine)) {}

void Hub::InstallHooks() {
  std::weak_ptr<Channel> weak = channel_;
  adapter::SetDelayHook([weak](const std::string& url, const std::string& name, uint16_t delay) {
    auto ch = weak.lock();
    if (!ch) return;
    common::json::Writer w;
    w.BeginObject().Key("url").String(url).Key("name").String(name);
    w.Key("value").Int(delay == 0 ? -1 : static_cast<int64_t>(delay)).EndObject();
    ch->Push("delay", w.str());
  });
  tunnel::statistic::SetJoinNotify([weak](const tunnel::statistic::TrackerPtr& t) {
    if (auto ch = weak.lock()) ch->Push("request", t->MarshalJSON());
  });
  executor::SetProviderLoadedHook([weak](const std::string& name) {
    if (auto ch = weak.lock()) ch->Push("loaded", JsonString(name));
  });
}

const std::map<std::string, Hub::Handler, std::less<>>& Hub::Table() {
  static const std::map<std::string, Handler, std::less<>> kTable = {
      {"crash", &Hub::Crash},
      {"forceGc", &Hub::ForceGc},
      {"startLog", &Hub::StartLog},
      {"stopLog", &Hub::StopLog},
      {"shutdown", &Hub::ShutdownAction},
      {"getIsInit", &Hub::GetIsInit},
      {"getMemory", &Hub::GetMemory},
      {"initKelvo", &Hub::InitKelvo},
      {"deleteFile", &Hub::DeleteFile},
      {"getProxies", &Hub::GetProxies},
      {"getTraffic", &Hub::GetTraffic},
      {"changeProxy", &Hub::ChangeProxy},
      {"setupConfig", &Hub::SetupConfig},
      {"resetTraffic", &Hub::ResetTraffic},
      {"stopListener", &Hub::StopListener},
      {"updateConfig", &Hub::UpdateConfig},
      {"startListener", &Hub::StartListener},
      {"updateGeoData", &Hub::UpdateGeoData},
      {"getConnections", &Hub::GetConnections},
      {"getCountryCode", &Hub::GetCountryCode},
      {"asyncTestDelay", &Hub::AsyncTestDelay},
      {"getConfigBytes", &Hub::GetConfigBytes},
      {"closeConnection", &Hub::CloseConnection},
      {"getTotalTraffic", &Hub::GetTotalTraffic},
      {"closeConnections", &Hub::CloseConnections},
      {"getExternalProvider", &Hub::GetExternalProvider},
      {"validateConfigBytes", &Hub::ValidateConfigBytes},
      {"getExternalProviders", &Hub::GetExternalProviders},
      {"resetConnectionsMethod", &Hub::ResetConnections},
      {"updateExternalProvider", &Hub::UpdateExternalProvider},
      {"sideLoadExternalProvider", &Hub::SideLoadExternalProvider},
  };
  return kTable;
}

Task<void> Hub::Serve() {
  for (;;) {
    std::optional<std::string> line = co_await channel_->ReadLine();
    if (!line) break;
    std::optional<Action> action = DecodeAction(*line);
    if (!action) break;
    auto it = Table().find(action->method);
    // A method outside the table gets no reply and is not logged.
    if (it == Table().end()) continue;
    Handler h = it->second;
    common::runtime::Spawn(common::runtime::IoExecutor(),
                           [](std::shared_ptr<Hub> self, Handler h, Action a) -> Task<void> {
                             co_await((*self).*h)(std::move(a));
                           }(shared_from_this(), h, std::move(*action)),
                           "action");
  }
  channel_->Close();
}

void Hub::Reply(const Action& a, std::string_view data_json, int code) { channel_->Send(a.id, a.method, data_json, code); }
void Hub::ReplyText(const Action& a, std::string_view text, int code) { Reply(a, JsonString(text), code); }
void Hub::ReplyBool(const Action& a, bool b) { Reply(a, b ? "true" : "false"); }

std::string Hub::DataText(const Action& a) {
  return a.data.is_string() ? std::string(a.data.as_string()) : std::string();
}

std::optional<std::map<std::string, std::string>> Hub::TextParams(const Action& a) {
  auto params = DecodeTextMap(DataText(a));
  if (params) return std::move(*params);
  ReplyText(a, params.error().Message());
  return std::nullopt;
}

// ---- this channel's own

Task<void> Hub::Crash(Action a) {
  ReplyBool(a, true);
  co_await channel_->Drain(std::chrono::seconds(2));
  std::string line = log::FormatLine(Time::FromSystem(std::chrono::system_clock::now()).Local(), "fatal",
                                     "handle invoke crash", false);
  std::fputs(line.c_str(), stderr);
  if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
  std::fflush(nullptr);
  std::_Exit(2);
}

Task<void> Hub::GetIsInit(Action a) {
  ReplyBool(a, IsInit());
  co_return;
}

Task<void> Hub::ResetTraffic(Action a) {
  tunnel::statistic::DefaultManager().ResetStatistic();
  ReplyBool(a, true);
  co_return;
}

// ---- memory and logging

void Hub::DoForceGc() {
  log::Infoln("[APP] request force GC");
  ReleaseMemory();
}

Task<void> Hub::ForceGc(Action a) {
  DoForceGc();
  ReplyBool(a, true);
  co_return;
}

Task<void> Hub::GetMemory(Action a) {
  auto self = shared_from_this();
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a) -> Task<void> {
        self->ReplyText(a, std::to_string(tunnel::statistic::DefaultManager().Memory()));
        co_return;
      }(self, std::move(a)),
      "getMemory");
  co_return;
}

Task<void> Hub::ForwardLogs(log::Subscription sub) {
  for (;;) {
    std::optional<log::Event> ev = co_await sub->Receive();
    if (!ev) co_return;
    const log::LogLevel current = log::Level();
    if (current == log::LogLevel::kSilent || ev->level < current) continue;
    channel_->Push("log", ev->ToJson());
  }
}

Task<void> Hub::StartLog(Action a) {
  Executor ex = common::runtime::IoExecutor();
  log::Subscription sub = log::Subscribe(ex);
  log::Subscription old;
  {
    std::lock_guard lock(slots_mu_);
    old = std::exchange(log_sub_, sub);
  }
  if (old) log::UnSubscribe(old);
  common::runtime::Spawn(ex, ForwardLogs(sub), "log forwarder");
  ReplyBool(a, true);
  co_return;
}

Task<void> Hub::StopLog(Action a) {
  log::Subscription old;
  {
    std::lock_guard lock(slots_mu_);
    old = std::exchange(log_sub_, nullptr);
  }
  if (old) log::UnSubscribe(old);
  ReplyBool(a, true);
  co_return;
}

// ---- configuration lifecycle

Task<void> Hub::InitKelvo(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  bool ok = false;
  if (auto obj = DecodeObject(DataText(a))) {
    ok = true;
    std::string home;
    int64_t version = 0;
    if (auto* h = obj->if_contains("home-dir"); h && !h->is_null()) {
      if (h->is_string()) home = std::string(h->as_string());
      else ok = false;
    }
    if (auto* v = obj->if_contains("version"); v && !v->is_null()) {
      if (v->is_int64()) version = v->as_int64();
      else if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) version = static_cast<int64_t>(v->as_uint64());
      else ok = false;
    }
    if (ok) {
      version_.store(version, std::memory_order_relaxed);
      constant::path().SetHomeDir(home);
      is_init_.store(true, std::memory_order_release);
    }
  }
  guard.Unlock();
  ReplyBool(a, ok);
}

Task<Error> Hub::ApplyConfig(std::map<std::string, std::string> selected, std::string test_url) {
  ReleaseMemory();
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return Error::New("canceled");
  constant::SetDefaultCheckURL(test_url);
  std::string file = constant::JoinPath({constant::path().HomeDir(), "config.yaml"});
  if (constant::path().HomeDir().empty()) file = "config.yaml";
  Error err = co_await engine_->ApplyFile(file);
  engine_->PatchSelectGroup(selected);
  engine_->UpdateListeners();
  guard.Unlock();
  co_return err;
}

Task<void> Hub::SetupConfig(Action a) {
  std::map<std::string, std::string> selected;
  std::string test_url(constant::kBuiltinCheckURL);
  // A stream decoder: the first JSON value of the text counts, anything after it is ignored.
  std::string text = DataText(a);
  boost::json::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write_some(text.data(), text.size(), ec);
  (void)used;
  if (!ec && !p.done()) p.finish(ec);
  Error decode_err;
  if (ec) {
    decode_err = Error::New(text.empty() ? "EOF" : ec.message());
  } else {
    boost::json::value v = p.release();
    if (v.is_object()) {
      auto& obj = v.as_object();
      if (auto* m = obj.if_contains("selected-map"); m && m->is_object()) {
        for (auto& [k, val] : m->as_object()) {
          if (!val.is_string()) {
            decode_err = Error::New("a value of selected-map is not a string");
            break;
          }
          selected[std::string(k)] = std::string(val.as_string());
        }
      } else if (m && !m->is_null()) {
        decode_err = Error::New("selected-map is not an object of strings");
      }
      if (auto* u = obj.if_contains("test-url"); u && u->is_string()) {
        test_url = std::string(u->as_string());
      } else if (u && !u->is_null()) {
        decode_err = Error::New("test-url is not a string");
      }
    } else if (!v.is_null()) {
      decode_err = Error::New("the setup parameters are not a JSON object");
    }
  }
  if (decode_err) {
    log::Errorln("unmarshalRawConfig error {}", decode_err);
    co_await ApplyConfig({}, std::string(constant::kBuiltinCheckURL));
    ReplyText(a, decode_err.Message());
    co_return;
  }
  Error err = co_await ApplyConfig(std::move(selected), std::move(test_url));
  ReplyText(a, err ? err.Message() : "");
}

Task<void> Hub::UpdateConfig(Action a) {
  auto obj = DecodeObject(DataText(a));
  if (!obj) {
    ReplyText(a, obj.error().Message());
    co_return;
  }
  if (Error e = CheckUpdateParams(*obj)) {
    ReplyText(a, e.Message());
    co_return;
  }
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  engine_->Update(*obj);
  engine_->UpdateListeners();
  guard.Unlock();
  ReplyText(a, "");
}

Task<void> Hub::StartListener(Action a) { return SwitchListeners(std::move(a), true); }

Task<void> Hub::StopListener(Action a) { return SwitchListeners(std::move(a), false); }

Task<void> Hub::SwitchListeners(Action a, bool on) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  executor::SetListenersOn(on);
  if (on) {
    engine_->UpdateListeners();
  } else {
    engine_->StopListeners();
  }
  component::resolver::ResetConnection();
  guard.Unlock();
  ReplyBool(a, true);
}

Task<void> Hub::ShutdownAction(Action a) {
  engine_->StopListeners();
  engine_->Shutdown();
  DoForceGc();
  is_init_.store(false, std::memory_order_release);
  ReplyBool(a, true);
  co_return;
}

// ---- proxies

Task<void> Hub::GetProxies(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  const tunnel::ProxyTable proxies = tunnel::Default()->ProxiesWithProviders();
  common::json::Writer w;
  w.BeginObject().Key("proxies").BeginObject();
  for (const auto& [name, proxy] : proxies) {
    auto js = proxy->MarshalJSON();
    w.Key(name);
    if (js) w.Raw(*js);
    else w.Null();
  }
  w.EndObject();
  std::vector<std::string> all;
  bool has_global = false;
  for (const std::string& name : engine_->ProxyNameList()) {
    if (name == "GLOBAL") has_global = true;
    auto it = proxies.find(name);
    if (it != proxies.end() && IsGroup(it->second->Type())) all.push_back(name);
  }
  if (!has_global && proxies.count("GLOBAL")) all.insert(all.begin(), "GLOBAL");
  w.Key("all").BeginArray();
  for (const auto& n : all) w.String(n);
  w.EndArray().EndObject();
  guard.Unlock();
  Reply(a, w.str());
}

Task<void> Hub::ChangeProxy(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  // The worker holds the lock until it ends.
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a, common::runtime::AsyncMutex::Guard held) -> Task<void> {
        co_await self->ChangeProxyWork(std::move(a));
        held.Unlock();
      }(shared_from_this(), std::move(a), std::move(guard)),
      "changeProxy");
}

Task<void> Hub::ChangeProxyWork(Action a) {
  auto params = TextParams(a);
  if (!params) co_return;
  const std::string group = (*params)["group-name"];
  const std::string member = (*params)["proxy-name"];
  const tunnel::ProxyTable proxies = tunnel::Default()->ProxiesWithProviders();
  auto it = proxies.find(group);
  if (it == proxies.end()) {
    ReplyText(a, "Not found group");
    co_return;
  }
  std::shared_ptr<Selectable> sel = FindSelectable(it->second);
  if (!sel) {
    ReplyText(a, "Group is not selectable");
    co_return;
  }
  if (member.empty()) {
    sel->ForceSet(member);
    ReplyText(a, "");
    co_return;
  }
  Error err = co_await sel->Set(member);
  ReplyText(a, err ? err.Message() : "");
}

Task<void> Hub::AsyncTestDelay(Action a) {
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a) -> Task<void> {
        const bool locked = co_await self->test_batch_.Acquire();
        if (!locked) co_return;
        struct Release {
          common::runtime::AsyncSemaphore& s;
          ~Release() { s.Release(); }
        } release{self->test_batch_};
        auto obj = DecodeObject(DataText(a));
        std::string name, url;
        int64_t timeout = 0;
        bool ok = obj.has_value();
        if (ok) {
          for (auto& [k, v] : *obj) {
            if (v.is_null()) continue;
            if ((k == "proxy-name" || k == "test-url") && !v.is_string()) ok = false;
            else if (k == "timeout" && !v.is_int64()) ok = false;
            else if (k == "proxy-name") name = std::string(v.as_string());
            else if (k == "test-url") url = std::string(v.as_string());
            else if (k == "timeout") timeout = v.as_int64();
          }
        }
        if (!ok) {
          self->ReplyText(a, "");
          co_return;
        }
        std::string out_url;
        int64_t value = -1;
        const tunnel::ProxyTable proxies = tunnel::Default()->ProxiesWithProviders();
        if (auto it = proxies.find(name); it != proxies.end()) {
          out_url = url.empty() ? constant::DefaultCheckURL() : url;
          // A timeout of 0 or less has expired at once; the test still runs, so it records its
          // failure (a dead proxy, a "delay" push of -1) like any other.
          auto [ctx, cancel] = context::WithTimeout(context::Context::Background(),
                                                    std::chrono::milliseconds(std::max<int64_t>(timeout, 0)));
          const common::utils::IntRanges<uint16_t> any;
          auto delay = co_await it->second->URLTest(ctx, out_url, any);
          if (delay && *delay != 0) value = *delay;
          cancel();
        }
        common::json::Writer w;
        w.BeginObject().Key("url").String(out_url).Key("name").String(name).Key("value").Int(value).EndObject();
        self->ReplyText(a, w.str());
      }(shared_from_this(), std::move(a)),
      "asyncTestDelay");
  co_return;
}

// ---- traffic and connections

Task<void> Hub::GetTraffic(Action a) {
  const bool only_proxy = a.data.is_bool() && a.data.as_bool();
  ReplyText(a, TrafficJSON(tunnel::statistic::DefaultManager().NowTraffic(only_proxy)));
  co_return;
}

Task<void> Hub::GetTotalTraffic(Action a) {
  const bool only_proxy = a.data.is_bool() && a.data.as_bool();
  ReplyText(a, TrafficJSON(tunnel::statistic::DefaultManager().TotalTraffic(only_proxy)));
  co_return;
}

Task<void> Hub::GetConnections(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  std::string js = tunnel::statistic::DefaultManager().GetSnapshot().MarshalJSON();
  guard.Unlock();
  ReplyText(a, js);
}

Task<void> Hub::CloseConnection(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  auto t = tunnel::statistic::DefaultManager().Get(DataText(a));
  if (t) (void)t->Close();
  guard.Unlock();
  ReplyBool(a, t != nullptr);
}

Task<void> Hub::CloseConnections(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  tunnel::statistic::DefaultManager().Range([](const tunnel::statistic::TrackerPtr& t) { return !t->Close(); });
  guard.Unlock();
  ReplyBool(a, true);
}

Task<void> Hub::ResetConnections(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  component::resolver::ResetConnection();
  guard.Unlock();
  ReplyBool(a, true);
}

// ---- geo data

Task<void> Hub::UpdateGeoData(Action a) {
  auto params = TextParams(a);
  if (!params) co_return;
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a, std::map<std::string, std::string> p) -> Task<void> {
        const std::string type = p["geo-type"];
        const std::string path = constant::path().Resolve(p["geo-name"]);
        Error err;
        // Paths from the front end must stay inside the allowed directories.
        if (!constant::path().IsSafePath(path)) {
          err = constant::path().ErrNotSafePath(path);
        } else if (type == "MMDB") {
          err = co_await component::updater::UpdateMMDBWithPath(path);
        } else if (type == "ASN") {
          err = co_await component::updater::UpdateASNWithPath(path);
        } else if (type == "GEOIP") {
          err = co_await component::updater::UpdateGeoIpWithPath(path);
        } else if (type == "GEOSITE") {
          err = co_await component::updater::UpdateGeoSiteWithPath(path);
        }
        self->ReplyText(a, err ? err.Message() : "");
      }(shared_from_this(), std::move(a), std::move(*params)),
      "updateGeoData");
}

Task<void> Hub::GetCountryCode(Action a) {
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a) -> Task<void> {
        auto guard = co_await self->control_mu_.ScopedLock();
        if (!guard) co_return;
        std::string code;
        // A database that cannot be opened answers empty (it is logged where it is opened).
        if (auto reader = component::mmdb::IPInstance(); reader && *reader) {
          auto ip = common::net::IPAddr::TryParse(DataText(a));
          if (ip) {
            auto codes = (*reader)->LookupCode(*ip);
            if (!codes.empty()) code = codes.front();
          }
        }
        guard.Unlock();
        self->ReplyText(a, code);
      }(shared_from_this(), std::move(a)),
      "getCountryCode");
  co_return;
}

// ---- configuration bytes

Result<std::string> Hub::ConfigBytes(const Action& a) {
  return common::convert::Base64Decode(DataText(a), common::convert::Base64Alphabet::kStd);
}

Task<void> Hub::GetConfigBytes(Action a) {
  auto bytes = ConfigBytes(a);
  if (!bytes) {
    ReplyText(a, bytes.error().Message(), -1);
    co_return;
  }
  auto js = engine_->RawConfigJSON(*bytes);
  if (!js) {
    ReplyText(a, js.error().Message(), -1);
    co_return;
  }
  Reply(a, *js);
}

Task<void> Hub::ValidateConfigBytes(Action a) {
  // Only the decode of the file is checked, as getConfigBytes does it.
  auto bytes = ConfigBytes(a);
  if (!bytes) {
    ReplyText(a, bytes.error().Message(), -1);
    co_return;
  }
  auto js = engine_->RawConfigJSON(*bytes);
  ReplyText(a, js ? "" : js.error().Message());
}

// ---- files

Task<void> Hub::DeleteFile(Action a) {
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a) -> Task<void> {
        namespace fs = std::filesystem;
        const std::string path = DataText(a);
        std::string out;
        std::error_code ec;
        if (!constant::path().IsSafePath(path)) {
          out = constant::path().ErrNotSafePath(path).Message();
        } else {
          fs::file_status st = fs::symlink_status(path, ec);
          if (ec && ec != std::errc::no_such_file_or_directory) {
            out = fmt::format("lstat {}: {}", path, ec.message());
          } else if (!ec && fs::exists(st)) {
            if (fs::is_directory(st)) fs::remove_all(path, ec);
            else fs::remove(path, ec);
            if (ec) out = fmt::format("remove {}: {}", path, ec.message());
          }
        }
        self->ReplyText(a, out);
        co_return;
      }(shared_from_this(), std::move(a)),
      "deleteFile");
  co_return;
}

// ---- providers

namespace {

std::string_view VehicleText(constant::provider::VehicleType t) {
  switch (t) {
    case constant::provider::VehicleType::kFile: return "File";
    case constant::provider::VehicleType::kHTTP: return "HTTP";
    case constant::provider::VehicleType::kCompatible: return "Compatible";
    case constant::provider::VehicleType::kInline: return "Inline";
  }
  return "Unknown";
}

// What the provider actions read of a file or HTTP provider; none for the other kinds.
struct ExternalDetails {
  bool is_proxy = false;
  int count = 0;
  std::string path;
  Time updated_at;
  std::optional<adapter::provider::SubscriptionInfo> subscription;
  // Loads the bytes as the provider's new content and writes them to its file.
  std::function<Task<Error>(std::vector<uint8_t>)> side_update;
};

std::optional<ExternalDetails> DetailsOf(const std::shared_ptr<constant::provider::Provider>& p) {
  if (auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(p)) {
    return ExternalDetails{true, set->Count(), set->VehiclePath(), set->UpdatedAt(), set->GetSubscriptionInfo(),
                           [set](std::vector<uint8_t> b) { return set->SideUpdate(std::move(b)); }};
  }
  if (auto set = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) {
    return ExternalDetails{false, set->Count(), set->VehiclePath(), set->UpdatedAt(), std::nullopt,
                           [set](std::vector<uint8_t> b) { return set->SideUpdate(std::move(b)); }};
  }
  return std::nullopt;
}

// The provider's entry of the list, or nullopt when it is not external.
std::optional<std::string> ToExternalProvider(const std::shared_ptr<constant::provider::Provider>& p) {
  auto details = DetailsOf(p);
  if (!details) return std::nullopt;
  common::json::Writer w;
  w.BeginObject();
  w.Key("name").String(p->Name());
  w.Key("type").String(details->is_proxy ? "Proxy" : "Rule");
  w.Key("vehicle-type").String(VehicleText(p->VehicleType()));
  w.Key("count").Int(details->count);
  w.Key("path").String(details->path);
  w.Key("update-at").String(details->updated_at.Format3339Nano());
  w.Key("subscription-info");
  if (details->subscription) {
    details->subscription->WriteJSON(w);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

std::shared_ptr<constant::provider::Provider> Hub::FindExternal(const std::string& name) {
  std::lock_guard lock(slots_mu_);
  auto it = external_providers_.find(name);
  return it == external_providers_.end() ? nullptr : it->second;
}

Task<void> Hub::GetExternalProviders(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  std::map<std::string, std::shared_ptr<constant::provider::Provider>> next;
  const auto& t = tunnel::Default();
  for (auto& [name, p] : t->Providers()) {
    if (p->VehicleType() != constant::provider::VehicleType::kCompatible) next[name] = p;
  }
  for (auto& [name, p] : t->RuleProviders()) {
    if (p->VehicleType() != constant::provider::VehicleType::kCompatible) next[name] = p;
  }
  std::string js = "[";
  bool first = true;
  for (auto& [name, p] : next) {  // the map is ordered by name
    auto entry = ToExternalProvider(p);
    if (!entry) continue;
    if (!first) js += ",";
    first = false;
    js += *entry;
  }
  js += "]";
  {
    std::lock_guard lock(slots_mu_);
    external_providers_ = std::move(next);
  }
  guard.Unlock();
  ReplyText(a, js);
}

Task<void> Hub::GetExternalProvider(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  auto p = FindExternal(DataText(a));
  std::optional<std::string> entry = p ? ToExternalProvider(p) : std::nullopt;
  guard.Unlock();
  ReplyText(a, entry ? *entry : "");
}

Task<void> Hub::UpdateExternalProvider(Action a) {
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a) -> Task<void> {
        auto p = self->FindExternal(DataText(a));
        if (!p) {
          self->ReplyText(a, "external provider is not exist");
          co_return;
        }
        Error err = co_await p->Update();
        self->ReplyText(a, err ? err.Message() : "");
      }(shared_from_this(), std::move(a)),
      "updateExternalProvider");
  co_return;
}

Task<void> Hub::SideLoadExternalProvider(Action a) {
  auto params = TextParams(a);
  if (!params) co_return;
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a, std::map<std::string, std::string> p) -> Task<void> {
        auto guard = co_await self->control_mu_.ScopedLock();
        if (!guard) co_return;
        std::string out;
        auto provider = self->FindExternal(p["providerName"]);
        if (!provider) {
          out = "external provider is not exist";
        } else if (auto details = DetailsOf(provider)) {
          const std::string& data = p["data"];
          std::vector<uint8_t> bytes(data.begin(), data.end());
          Error err = co_await details->side_update(std::move(bytes));
          if (err) out = err.Message();
        } else {
          out = "not external provider";
        }
        guard.Unlock();
        self->ReplyText(a, out);
      }(shared_from_this(), std::move(a), std::move(*params)),
      "sideLoadExternalProvider");
}

}  // namespace ferrox::hub
