// The external provider actions: list, one, update, side-load.
#include "hub/hub.hpp"

#include <vector>

#include "adapter/adapter.hpp"
#include "adapter/provider/provider.hpp"
#include "common/json/writer.hpp"
#include "common/observable/subscription.hpp"
#include "common/runtime/runtime.hpp"
#include "rules/provider/provider.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub {

// ---- providers

namespace {

std::string_view VehicleText(constant::provider::VehicleType t) {
  switch (t) {
    case constant::provider::VehicleType::kFile: return "File";
    case constant::provider::VehicleType::kHTTP: return "HTTP";
    case constant::provider::VehicleType::kCompatible: return "Compatible";
    case constant::provider::VehicleType::kInline: return "Inline";
  }
  // Reached by a value outside the four cases. The switch has no default label, so a compiler can
  // warn when an enumerator is added without a text.
  return "Unknown";
}

// The provider's entry of the list, or nullopt when it is not external.
std::optional<std::string> ToExternalProvider(const std::shared_ptr<constant::provider::Provider>& p) {
  auto local = p->Local();
  if (!local) return std::nullopt;
  common::json::Writer w;
  w.BeginObject();
  w.Key("name").String(p->Name());
  w.Key("type").String(constant::provider::String(p->Type()));
  w.Key("vehicle-type").String(VehicleText(p->VehicleType()));
  w.Key("count").Int(local->count);
  w.Key("path").String(local->path);
  w.Key("update-at").String(local->updated_at.Format3339Nano());
  // Written unquoted, so it must already be one complete JSON value; anything else would break the
  // entry and the list around it.
  w.Key("subscription-info").Raw(local->subscription_json);
  w.EndObject();
  return w.Take();
}

}  // namespace

// Returns its own shared pointer, copied under slots_mu_, so the caller can go on using the
// provider after GetExternalProviders has replaced the map. An unknown name gives null.
std::shared_ptr<constant::provider::Provider> Hub::FindExternal(const std::string& name) {
  std::lock_guard lock(slots_mu_);
  auto it = external_providers_.find(name);
  return it == external_providers_.end() ? nullptr : it->second;
}

// Besides answering with the list, this replaces the map that FindExternal searches, so a name
// collected here becomes reachable for the get, update and side-load actions.
Task<void> Hub::GetExternalProviders(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  std::map<std::string, std::shared_ptr<constant::provider::Provider>> next;
  const auto& t = engine_->Tunnel();
  for (auto& [name, p] : t->Providers()) {
    if (p->VehicleType() != constant::provider::VehicleType::kCompatible) next[name] = p;
  }
  for (auto& [name, p] : t->RuleProviders()) {
    // Both kinds share one map, so a rule provider with the same name as a proxy provider takes
    // its place.
    if (p->VehicleType() != constant::provider::VehicleType::kCompatible) next[name] = p;
  }
  std::string js = "[";
  bool first = true;
  for (auto& [name, p] : next) {  // the map is ordered by name
    auto entry = ToExternalProvider(p);
    // A provider without local data is left out of the answer but stays in the stored map. As such
    // entries may come first, the comma depends on the flag and not on the position.
    if (!entry) continue;
    if (!first) js += ",";
    first = false;
    js += *entry;
  }
  js += "]";
  {
    // slots_mu_ is held just for the replacement, after the list text is built, because
    // UpdateExternalProvider searches the map without holding control_mu_.
    std::lock_guard lock(slots_mu_);
    external_providers_ = std::move(next);
  }
  guard.Unlock();
  ReplyText(a, js);
}

Task<void> Hub::GetExternalProvider(Action a) {
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  // An unknown name and a provider that is not external give the same answer, an empty text.
  auto p = FindExternal(DataText(a));
  std::optional<std::string> entry = p ? ToExternalProvider(p) : std::nullopt;
  guard.Unlock();
  ReplyText(a, entry ? *entry : "");
}

Task<void> Hub::UpdateExternalProvider(Action a) {
  // The update runs as its own task without control_mu_, so other control actions are not held up
  // while it is awaited. The shared pointers keep the hub and the provider alive until it ends.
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
  // TextParams has already sent the decode error, so a second reply here would answer the action
  // twice.
  if (!params) co_return;
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a, std::map<std::string, std::string> p) -> Task<void> {
        // Unlike the plain update, the side-load holds control_mu_ from the lookup to the end of
        // SideUpdate, so it does not overlap a listing or a configuration apply.
        auto guard = co_await self->control_mu_.ScopedLock();
        if (!guard) co_return;
        std::string out;
        // A missing key reads as an empty text: without providerName the lookup is for "", and
        // without data the provider is given zero bytes.
        auto provider = self->FindExternal(p["providerName"]);
        if (!provider) {
          out = "external provider is not exist";
        } else {
          const std::string& data = p["data"];
          Error err = co_await provider->SideUpdate(std::vector<uint8_t>(data.begin(), data.end()));
          if (err) out = err.Message();
        }
        guard.Unlock();
        self->ReplyText(a, out);
      }(shared_from_this(), std::move(a), std::move(*params)),
      "sideLoadExternalProvider");
}

}  // namespace ferrox::hub
