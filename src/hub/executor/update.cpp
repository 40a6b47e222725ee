// The settings the control channel may change on the running configuration: one row per key, each
// applying its value to the stored configuration and to the subsystem that owns it.
#include <string_view>

#include <boost/json/object.hpp>

#include "common/structure/structure.hpp"
#include "common/yaml/value.hpp"
#include "constant/settings.hpp"
#include "hub/executor/executor.hpp"
#include "hub/route/server.hpp"
#include "log/log.hpp"

namespace ferrox::hub::executor {
namespace {

using Value = boost::json::value;
using tunnel::TunnelPtr;

bool NotNull(const Value& v) { return !v.is_null(); }
bool IsBool(const Value& v) { return v.is_bool(); }
bool IsString(const Value& v) { return v.is_string(); }
bool IsObject(const Value& v) { return v.is_object(); }

int64_t IntOf(const Value& v) { return v.is_int64() ? v.as_int64() : static_cast<int64_t>(v.as_uint64()); }

// The members are plain function pointers, which lets the table be constexpr but means its lambdas
// cannot capture: whatever a row needs must arrive through the arguments.
struct UpdateRow {
  std::string_view key;
  bool (*accepts)(const Value&);  // a value of another kind leaves the setting as it is
  void (*apply)(config::Config& cfg, const Value& v, const TunnelPtr& t);
};

// In the order they are applied: the controller restarts last but one, with the values above it.
constexpr UpdateRow kUpdates[] = {
    {"mixed-port", NotNull,
     [](config::Config& c, const Value& v, const TunnelPtr&) { c.General.MixedPort = IntOf(v); }},
    {"sniffing", IsBool,
     [](config::Config& c, const Value& v, const TunnelPtr& t) {
       // The stored configuration and the running tunnel are both set; changing only one would let
       // them disagree until the next apply.
       c.General.Sniffing = v.as_bool();
       t->SetSniffing(v.as_bool());
     }},
    {"find-process-mode", IsString,
     [](config::Config& c, const Value& v, const TunnelPtr& t) {
       c.General.FindProcessMode = tunnel::ParseFindProcessMode(v.as_string()).value();
       t->SetFindProcessMode(c.General.FindProcessMode);
     }},
    {"tcp-concurrent", IsBool,
     [](config::Config& c, const Value& v, const TunnelPtr& t) {
       c.General.Settings.tcp_concurrent = v.as_bool();
       // Edits this one field of the published settings and leaves the others alone, unlike a full
       // apply, which replaces the whole record.
       constant::EditSettings([&c](constant::Settings& s) { s.tcp_concurrent = c.General.Settings.tcp_concurrent; });
     }},
    {"interface-name", IsString,
     [](config::Config& c, const Value& v, const TunnelPtr& t) {
       c.General.Settings.interface_name = std::string(v.as_string());
       constant::EditSettings([&c](constant::Settings& s) { s.interface_name = c.General.Settings.interface_name; });
     }},
    {"unified-delay", IsBool,
     [](config::Config& c, const Value& v, const TunnelPtr& t) {
       c.General.Settings.unified_delay = v.as_bool();
       constant::EditSettings([&c](constant::Settings& s) { s.unified_delay = c.General.Settings.unified_delay; });
     }},
    {"mode", IsString,
     [](config::Config& c, const Value& v, const TunnelPtr& t) {
       c.General.Mode = tunnel::ParseTunnelMode(v.as_string()).value();
       t->SetMode(c.General.Mode);
     }},
    {"log-level", IsString,
     [](config::Config& c, const Value& v, const TunnelPtr& t) {
       c.General.LogLevel = log::ParseLogLevel(v.as_string()).value();
       log::SetLevel(c.General.LogLevel);
     }},
    {"ipv6", IsBool,
     [](config::Config& c, const Value& v, const TunnelPtr& t) {
       c.General.Settings.ipv6 = v.as_bool();
       constant::EditSettings([&c](constant::Settings& s) { s.ipv6 = c.General.Settings.ipv6; });
     }},
    {"external-controller", IsString,
     [](config::Config& c, const Value& v, const TunnelPtr& t) {
       // Must be stored first: `ApplyController` is given the configuration, not the new address,
       // and reads the address from there.
       c.Controller.ExternalController = std::string(v.as_string());
       route::ApplyController(c, t);
     }},
    {"tun", IsObject,
     [](config::Config& c, const Value& v, const TunnelPtr&) {
       // Changes the stored record only; this row does not re-create the TUN listener.
       PatchTunOptions(c.General.Tun.Options, v.as_object());
     }},
};

// The keys of the TUN record a patch may change, as the record's own keys.
constexpr std::string_view kPatchableTunKeys[] = {
    "device", "stack", "dns-hijack", "auto-route", "auto-detect-interface", "mtu", "gso", "gso-max-size",
    "inet6-address", "iproute2-table-index", "iproute2-rule-index", "auto-redirect", "auto-redirect-input-mark",
    "auto-redirect-output-mark", "auto-redirect-iproute2-fallback-rule-index", "loopback-address", "strict-route",
    "route-address", "route-address-set", "route-exclude-address", "route-exclude-address-set", "include-interface",
    "exclude-interface", "include-uid", "include-uid-range", "exclude-uid", "exclude-uid-range",
    "include-android-user", "include-package", "exclude-package", "include-mac-address", "exclude-mac-address",
    "endpoint-independent-nat", "udp-timeout", "file-descriptor", "inet4-route-address", "inet6-route-address",
    "inet4-route-exclude-address", "inet6-route-exclude-address", "recvmsgx", "sendmsgx"};

// Converts recursively so that a JSON patch value can go through the same decoder as the
// configuration file's YAML. Signed and unsigned integers stay distinct, and the elements of
// arrays and objects keep their order.
common::yaml::Value FromJSON(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return v.as_bool();
    case boost::json::kind::int64:
      return v.as_int64();
    case boost::json::kind::uint64:
      return v.as_uint64();
    case boost::json::kind::double_:
      return v.as_double();
    case boost::json::kind::string:
      return std::string(v.as_string());
    case boost::json::kind::array: {
      common::yaml::List list;
      for (const auto& e : v.as_array()) list.push_back(FromJSON(e));
      return list;
    }
    case boost::json::kind::object: {
      common::yaml::Map map;
      for (const auto& [k, e] : v.as_object()) map.emplace_back(std::string(k), FromJSON(e));
      return map;
    }
    // Null is the one JSON kind left over, and it becomes a YAML null.
    default:
      return nullptr;
  }
}

}  // namespace

void PatchTunOptions(config::RawTun& opts, const boost::json::object& tun) {
  auto* enable = tun.if_contains("enable");
  // Set on every call, also when the patch does not mention it: a patch of just {"mtu": 1400}
  // changes the MTU and turns `enable` off.
  opts.Enable = enable && enable->is_bool() && enable->as_bool();
  // JSON integers arrive signed: weak typing lets them fill the record's unsigned fields.
  const common::structure::Decoder decoder(common::structure::DecoderOptions{"yaml", /*WeakTypes=*/true});
  // The loop follows the table and not the patch, so a key outside the table, such as
  // `inet4-address`, is ignored without an error.
  for (std::string_view key : kPatchableTunKeys) {
    const Value* v = tun.if_contains(key);
    if (!v) continue;
    // One key at a time, into a copy: a value of the wrong kind leaves the setting as it was.
    config::RawTun patched = opts;
    // The map holds a single key, so one value that fails to decode does not keep the keys before
    // or after it from being applied. Later keys build on the copies accepted so far.
    common::yaml::Map one;
    one.emplace_back(std::string(key), FromJSON(*v));
    if (decoder.Decode(common::yaml::Value(std::move(one)), &patched)) opts = std::move(patched);
  }
}

// Rows run in table order, whatever the order of keys in the JSON object, and nothing happens
// before a configuration is stored. `mu_` is held throughout and is not recursive, so a row must
// not call back into an `Executor` method that locks it.
void Executor::Update(const boost::json::object& params) {
  std::lock_guard lock(mu_);
  if (!current_) return;
  for (const UpdateRow& row : kUpdates) {
    const Value* v = params.if_contains(row.key);
    // A value of the wrong kind skips its own row only: {"ipv6": "yes", "unified-delay": true}
    // leaves `ipv6` as it is and still sets the delay switch.
    if (v && row.accepts(*v)) row.apply(*current_, *v, tunnel_);
  }
}

}  // namespace ferrox::hub::executor
