#include "hub/wiring.hpp"

#include <string>
#include <string_view>

#include "adapter/proxy_table.hpp"
#include "common/runtime/runtime.hpp"
#include "component/geodata/geodata.hpp"
#include "component/http/http.hpp"
#include "component/process/process.hpp"
#include "component/updater/geo.hpp"
#include "config/builders.hpp"
#include "hub/executor/executor.hpp"
#include "rules/rule_set.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub {
namespace {

// The socket tables are read on the blocking pool: a dump may take milliseconds on a busy host.
Task<Result<tunnel::ProcessOwner>> FindProcessOwner(std::string network, common::net::IPAddr ip, uint16_t port,
                                                    common::net::AddrPort dialled) {
  auto owner = co_await common::runtime::RunBlocking([&network, &ip, port, &dialled] {
    return component::process::FindProcessName(network, ip, port, dialled);
  });
  if (!owner) co_return owner.error();
  co_return tunnel::ProcessOwner{owner->uid, std::move(owner->path)};
}

}  // namespace

void InstallEngineWiring(const tunnel::TunnelPtr& t) {
  config::Builders b = config::CurrentBuilders();
  b.TemporaryUpdateGeneral = [t](const config::General& g) { return executor::TemporaryUpdateGeneral(g, t); };
  config::InstallBuilders(std::move(b));

  rules::SetProviderRegistry(t.get());
  adapter::SetProxyTable(t);
  // No package names exist on this platform: the process name stays the executable's file name.
  tunnel::SetProcessLookup(FindProcessOwner, nullptr);

  // Engine downloads travel the engine's own HTTP requests, through the tunnel once it exists.
  auto downloader = component::http::Downloader();
  component::geodata::SetDownloader(downloader);
  component::updater::SetDownloader(downloader);
}

Error CheckEngineWiring(const tunnel::TunnelPtr& t) {
  struct Slot {
    std::string_view name;
    bool filled;
  };
  const Slot slots[] = {
      {"rule-provider registry", rules::ProviderRegistry() == t.get()},
      {"proxy table", adapter::ProxyTable() == t},
      {"process lookup", tunnel::HasProcessLookup()},
      {"general settings applier", static_cast<bool>(config::CurrentBuilders().TemporaryUpdateGeneral)},
  };
  std::string missing;
  for (const Slot& s : slots) {
    if (s.filled) continue;
    if (!missing.empty()) missing += ", ";
    missing += s.name;
  }
  if (missing.empty()) return {};
  return Error::New("engine wiring incomplete: " + missing);
}

}  // namespace ferrox::hub
