// The outbound table: the built-ins, the file's proxies, its groups in dependency order, the proxy
// providers with the reserved "default", the GLOBAL selector, and the dialer-proxy check.
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "adapter/adapter.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outbound/reject.hpp"
#include "adapter/outboundgroup/group_base.hpp"
#include "adapter/parser.hpp"
#include "config/builders.hpp"
#include "config/parse_stages.hpp"

namespace ferrox::config {

namespace {

// Builds the table of outbounds that rules, tunnels and groups refer to by name. ParseProxies adds
// the built-ins, then the file's proxies, then providers, and then the groups in the order worked
// out by ProxyGroupsDagSort, so that a group finds its members already present. The default
// provider and the GLOBAL selector are made from the collected names, after which
// ValidateDialerProxies checks the whole table. Only then is the name list replaced; it is shared
// process-wide behind a mutex and read as an immutable snapshot.
std::shared_mutex g_names_mu;
// Starts as an empty list, so readers get a valid pointer even before the first parse.
std::shared_ptr<const std::vector<std::string>> g_names = std::make_shared<const std::vector<std::string>>();

struct GraphNode {
  // Counts listings not yet removed by the sort. A name listed twice by one group counts twice and
  // is lowered twice.
  int indegree = 0;
  // Stays zero during the sort and is filled only when a loop has to be traced.
  int outdegree = 0;
  std::optional<size_t> entry;        // index of the group's entry; absent for a name only listed
  std::vector<std::string> members;   // the group's `proxies`, then the groups in its `use`
  std::vector<std::string> from;      // the groups that list this name
};

}  // namespace

void SetProxyNameList(std::vector<std::string> names) {
  auto list = std::make_shared<const std::vector<std::string>>(std::move(names));
  // The new list is built before the lock is taken, which keeps the exclusive section short.
  // Readers that already hold the old pointer keep an unchanged list.
  std::unique_lock lock(g_names_mu);
  g_names = std::move(list);
}

std::shared_ptr<const std::vector<std::string>> GetProxyNameList() {
  std::shared_lock lock(g_names_mu);
  return g_names;
}

// A topological sort that removes names nobody lists any more and fills the result from the back.
// If A lists B and B lists C, A takes slot 2, B slot 1 and C slot 0, giving C, B, A. Entries are
// moved out while sorting, so after a loop error the caller's vector must not be used.
Status ProxyGroupsDagSort(std::vector<Value>& groups) {
  static const common::structure::Decoder kDecoder({.TagKey = "group", .WeakTypes = true, .KeyRewriter = nullptr});
  // An ordered map keeps the sort's result the same from one run to the next.
  std::map<std::string, GraphNode> graph;
  for (size_t i = 0; i < groups.size(); ++i) {
    adapter::outboundgroup::GroupCommonOption links;
    if (Status st = kDecoder.Decode(groups[i], &links); !st) {
      return Error::Format("ProxyGroup {}: {}", links.Name, st.error().Message());
    }
    GraphNode& node = graph[links.Name];
    // The node may already exist because an earlier group listed this name, so a duplicate is
    // recognised by its entry and not by the presence of the node.
    if (node.entry) return Error::Format("ProxyGroup {}: duplicate group name", links.Name);
    node.entry = i;
    node.members = links.Proxies;
    // Another group named in `use` is built first too, so that it is refused by name as no
    // provider rather than reported missing (a provider may share a group's name: never itself).
    for (const std::string& used : links.Use) {
      if (used != links.Name && std::any_of(groups.begin(), groups.end(), [&used](const Value& g) {
            const Value* name = g.Find("name");
            return name != nullptr && name->IsString() && name->AsString() == used;
          })) {
        node.members.push_back(used);
      }
    }
    // This may insert new nodes while `node` is still in use, which is fine because std::map keeps
    // references valid. A group that lists itself never reaches zero and so ends up reported as a
    // loop.
    for (const std::string& member : node.members) ++graph[member].indegree;
  }

  std::vector<Value> sorted(groups.size());
  size_t next_slot = groups.size();
  std::deque<std::string> queue;
  for (const auto& [name, node] : graph) {
    if (node.indegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    // Names without an entry, such as plain proxies, take no slot.
    if (it->second.entry) {
      // The first group placed has nobody depending on it: it goes last.
      sorted[--next_slot] = std::move(groups[*it->second.entry]);
      for (const std::string& member : it->second.members) {
        // A member is still in the graph here, since the listing being removed has kept its count
        // above zero until now.
        if (--graph[member].indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  if (graph.empty()) {
    groups = std::move(sorted);
    return {};
  }

  // What is left holds the loops and the names they list; peel off everything that does not lead
  // back into a loop, and the loop members remain.
  for (auto& [name, node] : graph) {
    if (!node.entry) continue;
    for (const std::string& member : node.members) {
      ++node.outdegree;
      // The reverse links let the peeling below walk from a name to the groups that list it. Each
      // member of a remaining group is itself still in the graph, so nothing is inserted during
      // the iteration.
      graph[member].from.push_back(name);
    }
  }
  for (const auto& [name, node] : graph) {
    if (node.outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    for (const std::string& f : it->second.from) {
      // If A and B list each other and B also lists DIRECT, DIRECT is peeled first and lowers B
      // from 2 to 1. B stays, and the error names A and B.
      if (--graph[f].outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> loop;
  for (const auto& [name, node] : graph) loop.push_back(name);
  return Error::Format("loop is detected in ProxyGroup, please check following ProxyGroups: [{}]",
                       fmt::join(loop, " "));
}

namespace {

// Each proxy has at most one dialer, so this follows a single path. With a dialing through b and b
// through a, the third call finds a in the chain. A start outside the loop that leads into it also
// returns true.
bool HasDialerProxyCycle(const std::string& name, const std::map<std::string, std::string>& dialers,
                         std::set<std::string>& visited, std::vector<std::string>& chain) {
  if (std::find(chain.begin(), chain.end(), name) != chain.end()) return true;
  if (!visited.insert(name).second) return false;
  chain.push_back(name);
  auto it = dialers.find(name);
  if (it == dialers.end()) return false;
  return HasDialerProxyCycle(it->second, dialers, visited, chain);
}

}  // namespace

Status ValidateDialerProxies(const ProxyMap& proxies) {
  std::map<std::string, std::string> dialers;
  for (const auto& [name, proxy] : proxies) {
    std::string dialer = proxy->ProxyInfo().DialerProxy;
    if (dialer.empty()) continue;
    if (!proxies.contains(dialer)) return Error::Format("proxy [{}] dialer-proxy [{}] not found", name, dialer);
    dialers.emplace(name, std::move(dialer));
  }
  // Runs after every dialer name has been found in the table, and each start gets its own fresh
  // path.
  for (const auto& [name, dialer] : dialers) {
    std::set<std::string> visited;
    std::vector<std::string> chain;
    if (HasDialerProxyCycle(name, dialers, visited, chain)) {
      return Error::Format("proxy [{}] has circular dialer-proxy dependency", name);
    }
  }
  return {};
}

Result<ProxiesResult> ParseProxies(const RawConfig& raw) {
  ProxiesResult out;
  ProxyMap& proxies = out.proxies;
  ProviderMap& providers = out.providers;
  const Builders b = CurrentBuilders();

  // The built-ins go in first, so a proxy or group that reuses one of their names is refused as a
  // duplicate.
  proxies["DIRECT"] = adapter::NewProxy(adapter::outbound::NewDirect());
  proxies["REJECT"] = adapter::NewProxy(adapter::outbound::NewReject());
  proxies["REJECT-DROP"] = adapter::NewProxy(adapter::outbound::NewRejectDrop());
  proxies["COMPATIBLE"] = adapter::NewProxy(adapter::outbound::NewCompatible());
  proxies["PASS"] = adapter::NewProxy(adapter::outbound::NewPass());
  // Only these two built-ins enter the name list; the other three can be referred to but are not
  // offered as members of the default provider.
  std::vector<std::string> names = {"DIRECT", "REJECT"};
  std::vector<std::string> proxy_names;
  proxy_names.reserve(raw.Proxy.size());
  names.reserve(2 + raw.Proxy.size() + raw.ProxyGroup.size());

  for (size_t i = 0; i < raw.Proxy.size(); ++i) {
    auto proxy = adapter::ParseProxy(raw.Proxy[i]);
    if (!proxy) return Error::WrapText(fmt::format("proxy {}: {}", i, proxy.error().Message()), proxy.error());
    std::string name = (*proxy)->Name();
    if (proxies.contains(name)) return Error::Format("proxy {} is the duplicate name", name);
    proxies.emplace(name, std::move(*proxy));
    names.push_back(name);
    proxy_names.push_back(std::move(name));
  }

  bool has_global = false;
  for (size_t i = 0; i < raw.ProxyGroup.size(); ++i) {
    const Value* name = raw.ProxyGroup[i].Find("name");
    if (name == nullptr || !name->IsString()) return Error::Format("proxy group {}: missing name", i);
    // Group names are collected before the sort, so the published list follows the file's order
    // and not the dependency order.
    names.push_back(name->AsString());
    has_global = has_global || name->AsString() == "GLOBAL";
  }

  // A copy, because the raw configuration is const and the sort moves entries around.
  std::vector<Value> groups = raw.ProxyGroup;
  TRY_VOID(ProxyGroupsDagSort(groups));

  std::vector<std::string> provider_names;
  if (raw.ProxyProvider) {
    for (const auto& [name, mapping] : *raw.ProxyProvider) {
      // The name is reserved because the default provider is stored under it below and would
      // replace the file's own.
      if (name == "default") return Error::Format("can not defined a provider called `{}`", name);
      auto provider = b.ProxyProvider ? b.ProxyProvider(name, mapping)
                                      : Result<constant::provider::ProxyProviderPtr>(Error::New(std::string(kNotInstalled)));
      if (!provider) {
        return Error::WrapText(fmt::format("parse proxy provider {} error: {}", name, provider.error().Message()),
                               provider.error());
      }
      providers.emplace(name, std::move(*provider));
      provider_names.push_back(name);
    }
  }
  std::sort(proxy_names.begin(), proxy_names.end());
  std::sort(provider_names.begin(), provider_names.end());

  for (size_t i = 0; i < groups.size(); ++i) {
    auto group = b.ProxyGroup ? b.ProxyGroup(groups[i], proxies, providers, proxy_names, provider_names)
                              : Result<constant::ProxyAdapterPtr>(Error::New(std::string(kNotInstalled)));
    if (!group) {
      // The index counts positions in the sorted list, which can differ from the order in the
      // file.
      return Error::WrapText(fmt::format("proxy group[{}]: {}", i, group.error().Message()), group.error());
    }
    std::string name = (*group)->Name();
    // Two groups with one name were already refused by the sort, so this catches a clash with a
    // proxy or a built-in.
    if (proxies.contains(name)) return Error::Format("proxy group {}: the duplicate name", name);
    proxies.emplace(std::move(name), adapter::NewProxy(std::move(*group)));
  }

  if (b.DefaultProvider) {
    std::vector<constant::ProxyPtr> members;
    members.reserve(names.size());
    for (const std::string& name : names) {
      auto it = proxies.find(name);
      if (it != proxies.end() && it->second->Type() != constant::AdapterType::kPass) members.push_back(it->second);
    }
    auto provider = b.DefaultProvider(members);
    providers["default"] = provider;
    // A group named GLOBAL in the file takes the place of the generated selector.
    if (!has_global && b.GlobalSelector) {
      auto global = TRY(b.GlobalSelector(provider));
      proxies["GLOBAL"] = adapter::NewProxy(std::move(global));
    }
  }

  // Runs last because a dialer may be any entry, including a group or GLOBAL.
  TRY_VOID(ValidateDialerProxies(proxies));
  // Reached only when all checks have passed, so a failure in this stage leaves the previous list
  // in place.
  SetProxyNameList(std::move(names));
  return out;
}

}  // namespace ferrox::config
