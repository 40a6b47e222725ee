// Matching a connection to its route: the rule table in force, the process lookup, the resolving and
// the sniffing a rule asks for.
#include "tunnel/tunnel.hpp"

#include "base/text.hpp"
#include "common/atomic/slot.hpp"
#include "common/net/capability.hpp"
#include "component/resolver/host_value.hpp"
#include "component/resolver/resolver.hpp"
#include "context/context.hpp"
#include "log/log.hpp"

namespace ferrox::tunnel {

namespace resolver = component::resolver;

namespace {

// Both hooks sit in one immutable record, so they are replaced together and a single load yields a
// matching pair.
struct ProcessLookup {
  FindProcessNameFunc find_process;
  FindPackageNameFunc find_package;
};

common::atomic::Slot<const ProcessLookup>& ProcessLookupSlot() {
  static common::atomic::Slot<const ProcessLookup> slot;
  return slot;
}

Task<Result<ProcessOwner>> FindProcessName(std::string network, common::net::IPAddr ip, uint16_t port,
                                           common::net::AddrPort dialled) {
  // The loaded record stays in the coroutine frame, so the hook remains alive if SetProcessLookup
  // replaces it during the await.
  auto lookup = ProcessLookupSlot().Load();
  if (!lookup || !lookup->find_process) co_return Error::New("no support", ErrorKind::kNoSupport);
  co_return co_await lookup->find_process(std::move(network), ip, port, std::move(dialled));
}

Result<std::string> FindPackageName(const ProcessOwner& owner) {
  auto lookup = ProcessLookupSlot().Load();
  if (!lookup || !lookup->find_package) return Error::New("no support", ErrorKind::kNoSupport);
  return lookup->find_package(owner);
}

// Cuts after the last slash of either kind: /usr/bin/curl gives curl, a path without a slash comes
// back whole, and one ending in a slash gives an empty name.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SetProcessLookup(FindProcessNameFunc find_process, FindPackageNameFunc find_package) {
  ProcessLookupSlot().Store(
      std::make_shared<const ProcessLookup>(ProcessLookup{std::move(find_process), std::move(find_package)}));
}

bool HasProcessLookup() {
  auto lookup = ProcessLookupSlot().Load();
  // Only the process hook counts; without the package hook the base name of the path simply stays
  // in use.
  return lookup && lookup->find_process;
}

// ---- proxy selection

std::shared_ptr<const RuleList> Tunnel::GetRules(const constant::Metadata& metadata) const {
  auto subs = SubRules();
  // A SpecialRules name with no entry is no error; the default rules apply.
  if (auto it = subs->find(metadata.SpecialRules); it != subs->end()) {
    log::Debugln("[Rule] use {} rules", metadata.SpecialRules);
    // Points at one list but shares ownership of the whole map, so the list survives a replacement
    // of the table during a walk.
    return std::shared_ptr<const RuleList>(subs, &it->second);
  }
  log::Debugln("[Rule] use default rules");
  return Rules();
}

// Takes the first matching rule whose target can carry the connection. A match is passed over when
// its adapter name is unknown, when its target leads to a Pass adapter, or when a UDP packet meets
// a target without UDP. If rule 1 matches a UDP packet but names a TCP-only proxy, the walk goes
// on to rule 2.
Task<Route> Tunnel::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  // The walk keeps the tables it started with; a table replaced meanwhile serves later records.
  auto rules = GetRules(metadata);
  auto proxies = Proxies();
  for (const auto& rule : *rules) {
    // A rule may call the helper and so fill in DstIP or the process fields, which the rules after
    // it then see.
    constant::RuleMatch m = co_await rule->Match(metadata, helper);
    if (!m.matched) continue;
    auto it = proxies->find(m.adapter);
    if (it == proxies->end()) continue;
    const constant::ProxyPtr& target = it->second;
    bool pass = false;
    // Unwraps until null, so a Pass several levels down counts like a direct one.
    for (constant::ProxyPtr cur = target; cur; cur = cur->Unwrap(metadata, false)) {
      if (cur->Type() == constant::AdapterType::kPass) {
        pass = true;
        break;
      }
    }
    if (pass) {
      log::Debugln("{} match Pass rule", target->Name());
      continue;
    }
    if (metadata.NetWork == constant::NetWork::kUDP && !target->SupportUDP()) {
      log::Debugln("{} UDP is not supported", target->Name());
      continue;
    }
    co_return Route{target, rule, {}};
  }
  // A table without DIRECT gives a null proxy, which ResolveMetadata turns into an error.
  auto it = proxies->find("DIRECT");
  co_return Route{it == proxies->end() ? nullptr : it->second, nullptr, {}};
}

// Settles the route from a named proxy, a fixed mode or the rule walk, in that order. The walk
// gets helpers that resolve the name on demand, so a connection whose rules ask for no IP causes
// no lookup here. The metadata is changed in place.
Task<Result<Route>> Tunnel::ResolveMetadata(constant::MetadataPtr metadata) {
  std::optional<common::net::IPAddr> hosts_ip;
  if (!metadata->Host.empty()) {
    auto hit = resolver::CurrentDns()->hosts.Search(metadata->Host, false);
    if (hit.found) {
      if (auto ip = hit.value->RandIP()) hosts_ip = *ip;
    }
  }
  if (!metadata->SpecialProxy.empty()) {
    auto proxy = FindProxy(metadata->SpecialProxy);
    if (!proxy) co_return Error::Format("proxy {} not found", metadata->SpecialProxy);
    // A named proxy comes before mode and rules, and returns with DstIP untouched; a hosts address
    // is only reported in the route.
    co_return Route{proxy, nullptr, hosts_ip};
  }

  struct Flags {
    bool resolved = false;
    bool process_pending = true;
  };
  // The helpers run only while the walk below runs, inside this frame: they point at what it
  // holds (two pointers fit a std::function without a heap block).
  Flags flags_here;
  Flags* const flags = &flags_here;
  // Engine-internal connections, such as those of DNSDialer, start with the process lookup marked
  // as done.
  flags->process_pending = metadata->Type != constant::Type::kInner;
  if (hosts_ip) {
    metadata->DstIP = *hosts_ip;
    flags->resolved = true;
  }

  constant::RuleMatchHelper helper;
  helper.ResolveIP = [metadata = metadata.get(), flags]() -> Task<void> {
    if (flags->resolved || metadata->Host.empty() || metadata->DstIP.IsValid()) co_return;
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(5));
    auto ip = co_await resolver::ResolveIPWithResolver(ctx, metadata->Host, resolver::CurrentDns()->resolver);
    cancel();
    if (!ip) {
      log::Debugln("[DNS] resolve {} error: {}", metadata->Host, ip.error().Message());
    } else {
      log::Debugln("[DNS] {} --> {}", metadata->Host, ip->String());
      metadata->DstIP = *ip;
    }
    // Set after a failure too, so a name that does not resolve costs one wait of at most about 5
    // seconds, however many rules ask for it.
    flags->resolved = true;
  };
  auto find_process = [metadata = metadata.get(), flags]() -> Task<void> {
    if (!flags->process_pending) co_return;
    // Cleared before the search, so a failed one is not repeated for later rules.
    flags->process_pending = false;
    std::string network(constant::String(metadata->NetWork));
    auto owner =
        co_await FindProcessName(std::move(network), metadata->SrcIP, metadata->SrcPort, metadata->DialledAddrPort());
    if (!owner) {
      log::Debugln("[Process] find process error for {}: {}", metadata->String(), owner.error().Message());
      co_return;
    }
    metadata->Process = BaseName(owner->path);
    metadata->ProcessPath = owner->path;
    metadata->Uid = owner->uid;
    // A package name replaces the base name in Process, while ProcessPath keeps the full path.
    if (auto package = FindPackageName(*owner)) metadata->Process = *package;
  };
  // With kAlways the search runs even if no rule needs it. With kOff the helper's FindProcess
  // stays empty, and calling an empty std::function throws, so a rule has to test it first.
  switch (GetFindProcessMode()) {
    case FindProcessMode::kAlways:
      co_await find_process();
      break;
    case FindProcessMode::kOff:
      break;
    default:
      helper.FindProcess = find_process;
      break;
  }

  const char* fixed = nullptr;
  switch (Mode()) {
    case TunnelMode::kGlobal:
      fixed = "GLOBAL";
      break;
    case TunnelMode::kDirect:
      fixed = "DIRECT";
      break;
    default:
      break;
  }
  Route route;
  // The fixed modes skip the walk, so ResolveIP is not called and only a hosts hit changes DstIP.
  if (fixed != nullptr) {
    route.proxy = FindProxy(fixed);
  } else {
    route = co_await Match(*metadata, helper);
  }
  if (!route.proxy) co_return Error::Format("proxy {} not found", fixed != nullptr ? fixed : "DIRECT");
  route.hosts_ip = hosts_ip;
  co_return route;
}

}  // namespace ferrox::tunnel
