// The proxy actions: the proxy list, changing a group's choice, delay tests.
#include "hub/hub.hpp"

#include <algorithm>
#include <vector>

#include "adapter/outboundgroup/group_base.hpp"
#include "base/text.hpp"
#include "common/json/writer.hpp"
#include "common/runtime/control.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/ranges.hpp"
#include "context/context.hpp"
#include "constant/check_url.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub {
namespace {

// Relies on the group types being numbered without gaps from kRelay to kLoadBalance. A new group
// type has to be placed between these two, and a type that is not a group must stay outside them.
bool IsGroup(constant::AdapterType t) {
  const int v = static_cast<int>(t);
  return v >= static_cast<int>(constant::AdapterType::kRelay) && v <= static_cast<int>(constant::AdapterType::kLoadBalance);
}

}  // namespace

// The result uses the aliasing constructor of shared_ptr: it points at the Selectable but shares
// ownership of the group. A proxy that is no group, or a group whose member cannot be chosen,
// gives null.
std::shared_ptr<Selectable> FindSelectable(const constant::ProxyPtr& proxy) {
  adapter::outboundgroup::ProxyGroupPtr group = adapter::outboundgroup::GroupOf(proxy);
  Selectable* selectable = group ? group->AsSelectable() : nullptr;
  if (selectable == nullptr) return nullptr;
  return std::shared_ptr<Selectable>(std::move(group), selectable);
}

// ---- proxies

Task<void> Hub::GetProxies(Action a) {
  // The answer has two members: proxies maps names to the proxies' JSON, and all lists the group
  // names in the order of ProxyNameList, an order the table itself does not supply.
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  const tunnel::ProxyTable proxies = engine_->Tunnel()->ProxiesWithProviders();
  common::json::Writer w;
  w.BeginObject().Key("proxies").BeginObject();
  for (const auto& [name, proxy] : proxies) {
    auto js = proxy->MarshalJSON();
    w.Key(name);
    // The key is already written, so it needs a value even when the proxy's JSON could not be
    // made.
    if (js) w.Raw(*js);
    else w.Null();
  }
  w.EndObject();
  std::vector<std::string> all;
  bool has_global = false;
  for (const std::string& name : engine_->ProxyNameList()) {
    if (name == "GLOBAL") has_global = true;
    auto it = proxies.find(name);
    // Names missing from the table and proxies that are not groups are left out.
    if (it != proxies.end() && IsGroup(it->second->Type())) all.push_back(name);
  }
  // GLOBAL is put first when the table has it but the name list does not: groups A and B then give
  // GLOBAL, A, B. A GLOBAL that is in the list is handled by the loop and keeps its position.
  if (!has_global && proxies.count("GLOBAL")) all.insert(all.begin(), "GLOBAL");
  w.Key("all").BeginArray();
  for (const auto& n : all) w.String(n);
  w.EndArray().EndObject();
  guard.Unlock();
  Reply(a, w.str());
}

Task<void> Hub::ChangeProxy(Action a) {
  // Taken here and not in the worker, so an action that asks for the lock after this handler
  // returns waits until the change is done.
  auto guard = co_await control_mu_.ScopedLock();
  if (!guard) co_return;
  // The worker holds the lock until it ends.
  common::runtime::Spawn(
      common::runtime::ControlExecutor(),
      [](std::shared_ptr<Hub> self, Action a, common::runtime::AsyncMutex::Guard held) -> Task<void> {
        co_await self->ChangeProxyWork(std::move(a));
        held.Unlock();
      }(shared_from_this(), std::move(a), std::move(guard)),
      "changeProxy");
}

// Runs while ChangeProxy's guard is held and so does not take control_mu_ itself. Each way out
// sends one reply; for a bad payload TextParams has sent it.
Task<void> Hub::ChangeProxyWork(Action a) {
  auto params = TextParams(a);
  if (!params) co_return;
  // A missing key reads as "": without group-name the lookup is for an empty name, and without
  // proxy-name the ForceSet branch is taken.
  const std::string group = (*params)["group-name"];
  const std::string member = (*params)["proxy-name"];
  const tunnel::ProxyTable proxies = engine_->Tunnel()->ProxiesWithProviders();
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
  // An empty member name does not go through Set. ForceSet returns nothing to report here, so the
  // answer is an empty text.
  if (member.empty()) {
    sel->ForceSet(member);
    ReplyText(a, "");
    co_return;
  }
  Error err = co_await sel->Set(member);
  ReplyText(a, err ? err.Message() : "");
}

Task<void> Hub::AsyncTestDelay(Action a) {
  // Each test is a task of its own, and test_batch_ lets 50 run at once: of 120 requests 50 start
  // and 70 wait in Acquire until a running one gives its permit back.
  common::runtime::Spawn(
      [](std::shared_ptr<Hub> self, Action a) -> Task<void> {
        const bool locked = co_await self->test_batch_.Acquire();
        if (!locked) co_return;
        // Gives the permit back in its destructor, so the early return for bad parameters and an
        // exception release it too. It is created after Acquire succeeds, so a failed Acquire
        // releases nothing.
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
            // The type checks stand before the reads in this chain, so as_string and as_int64
            // below meet values of the right kind. One wrong type makes the whole request answer
            // with an empty text; unknown keys are ignored.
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
        // Stays -1 for an unknown name, a failed test and a measured delay of 0. An unknown name
        // also leaves out_url empty, while a known one reports the URL that was tested.
        int64_t value = -1;
        const tunnel::ProxyTable proxies = self->engine_->Tunnel()->ProxiesWithProviders();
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

}  // namespace ferrox::hub
