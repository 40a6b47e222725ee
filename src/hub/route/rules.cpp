// /rules: the rule list with hit statistics, and the per-rule switch.
#include <charconv>

#include <boost/json/parse.hpp>

#include "constant/rule.hpp"
#include "hub/route/router.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub::route {
namespace {

// Writes one rule as a JSON object. Type, payload and proxy are asked of the rule as listed, while
// the size comes from the rule inside the wrapper when there is one.
void WriteRule(common::json::Writer& j, size_t index, const constant::RulePtr& rule) {
  constant::RulePtr inner = rule;
  j.BeginObject();
  j.Member("index", static_cast<int64_t>(index));
  j.Member("type", constant::String(rule->RuleType()));
  j.Member("payload", rule->Payload());
  j.Member("proxy", rule->Adapter());
  constant::RuleWrapper* wrapper = rule->AsWrapper();
  if (wrapper) inner = wrapper->Unwrap();
  j.Member("size", static_cast<int64_t>(inner->GetRecodeSize()));
  if (wrapper) {
    // The switch and the hit statistics live in the wrapper, so a rule without one has no "extra"
    // member.
    j.Key("extra").BeginObject();
    j.Member("disabled", wrapper->IsDisabled());
    j.Member("hitCount", wrapper->HitCount());
    j.Key("hitAt").Time(wrapper->HitAt());
    j.Member("missCount", wrapper->MissCount());
    j.Key("missAt").Time(wrapper->MissAt());
    j.EndObject();
  }
  j.EndObject();
}

// The index written is the position in the list, the same number DisableRules expects as a key.
Task<void> GetRules(TunnelPtr t, RouteRequest&, ResponseWriter& w) {
  auto rules = t->Rules();
  common::json::Writer j;
  j.BeginObject().Key("rules").BeginArray();
  for (size_t i = 0; i < rules->size(); ++i) WriteRule(j, i, (*rules)[i]);
  j.EndArray().EndObject();
  WriteJSONText(w, 200, j.str());
  co_return;
}

// Takes an object of index to switch, such as {"0": true, "5": null}. All entries are checked
// before the first is applied, so one bad entry answers 400 and changes nothing. With three rules,
// that example disables rule 0 and skips 5.
Task<void> DisableRules(TunnelPtr t, RouteRequest& r, ResponseWriter& w) {
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(r.http.body, ec);
  // A body of JSON null counts as no changes; an empty body is a parse error and gets 400.
  bool ok = !ec && (body.is_object() || body.is_null());
  std::vector<std::pair<int64_t, bool>> changes;
  if (ok && body.is_object()) {
    for (const auto& [key, value] : body.as_object()) {
      int64_t index = 0;
      std::string_view k = key;
      auto [end, err] = std::from_chars(k.data(), k.data() + k.size(), index);
      // The whole key must be a decimal number: "1x" stops early and a number beyond int64 reports
      // an error, so both are refused. "-1" passes here and is skipped below.
      if (k.empty() || err != std::errc() || end != k.data() + k.size() || !(value.is_bool() || value.is_null())) {
        ok = false;
        break;
      }
      // Null means false, which enables the rule again.
      changes.emplace_back(index, value.is_bool() && value.as_bool());
    }
  }
  if (!ok) {
    WriteError(w, 400, ErrBadRequest);
    co_return;
  }
  auto rules = t->Rules();
  for (const auto& [index, disabled] : changes) {
    if (index < 0 || static_cast<size_t>(index) >= rules->size()) continue;
    // Rules without a wrapper have no switch and are passed over silently; the reply is the same.
    if (auto* wrapper = (*rules)[static_cast<size_t>(index)]->AsWrapper()) wrapper->SetDisabled(disabled);
  }
  NoContent(w);
}

}  // namespace

RouterPtr RuleRouter(TunnelPtr t) {
  RouterPtr r = Router::New();
  r->Get("/", WithTunnel(t, GetRules));
  r->Patch("/disable", WithTunnel(t, DisableRules));
  return r;
}

}  // namespace ferrox::hub::route
