// The engine's start-up wiring: every slot it fills is reported when left empty, and the group
// parse it leaves in force keeps each group's own provider.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "component/geodata/geodata.hpp"
#include "component/updater/geo.hpp"
#include "adapter/proxy_table.hpp"
#include "config/builders.hpp"
#include "config/parse_stages.hpp"
#include "config/raw_config.hpp"
#include "hub/wiring.hpp"
#include "rules/rule_set.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub {
namespace {

// The engine's wiring, less the geo downloaders: no download leaves the machine.
const tunnel::TunnelPtr& EngineTunnel() {
  static const tunnel::TunnelPtr t = std::make_shared<tunnel::Tunnel>();
  return t;
}

void Install() {
  InstallEngineWiring(EngineTunnel());
  component::geodata::SetDownloader({});
  component::updater::SetDownloader({});
}

TEST(EngineWiring, EachEmptySlotIsNamed) {
  struct Case {
    std::string slot;
    std::function<void()> clear;
  };
  const std::vector<Case> cases = {
      {"rule-provider registry", [] { rules::SetProviderRegistry(nullptr); }},
      {"proxy table", [] { adapter::SetProxyTable(std::make_shared<tunnel::Tunnel>()); }},
      {"process lookup", [] { tunnel::SetProcessLookup(nullptr, nullptr); }},
      {"general settings applier",
       [] {
         config::Builders b = config::CurrentBuilders();
         b.TemporaryUpdateGeneral = nullptr;
         config::InstallBuilders(std::move(b));
       }},
  };
  for (const Case& c : cases) {
    Install();
    EXPECT_FALSE(CheckEngineWiring(EngineTunnel())) << CheckEngineWiring(EngineTunnel()).Message();
    c.clear();
    EXPECT_EQ(CheckEngineWiring(EngineTunnel()).Message(), "engine wiring incomplete: " + c.slot);
  }
  for (const Case& c : cases) c.clear();
  EXPECT_EQ(CheckEngineWiring(EngineTunnel()).Message(),
            "engine wiring incomplete: rule-provider registry, proxy table, process lookup, general settings applier");
  Install();
  EXPECT_FALSE(CheckEngineWiring(EngineTunnel()));
  EXPECT_TRUE(CheckEngineWiring(std::make_shared<tunnel::Tunnel>())) << "another engine's routing core";
}

Result<config::ProxiesResult> ParseGroups(const std::string& yaml) {
  Install();
  auto raw = config::UnmarshalRawConfig(yaml);
  if (!raw) return raw.error();
  return config::ParseProxies(*raw);
}

TEST(EngineWiring, GroupsKeepTheirOwnProviders) {
  auto parsed = ParseGroups(R"(
proxy-groups:
  - {name: auto, type: url-test, proxies: [DIRECT], url: "http://127.0.0.1:1/"}
  - {name: pick, type: select, proxies: [auto, REJECT]}
)");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  std::vector<std::string> names;
  for (const auto& [name, provider] : parsed->providers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"auto", "default", "pick"}));
  EXPECT_EQ(parsed->providers.at("auto")->Proxies().size(), 1u);
}

TEST(EngineWiring, AGroupInUseIsRefusedByName) {
  // Whichever way the names sort, the group in `use` is built first and refused as no provider.
  for (const std::string used : {"a", "z"}) {
    auto parsed = ParseGroups(fmt::format(R"(
proxy-groups:
  - {{name: {0}, type: select, proxies: [DIRECT]}}
  - {{name: m, type: select, use: [{0}]}}
)",
                                          used));
    ASSERT_FALSE(parsed) << used;
    EXPECT_EQ(parsed.error().Message(), fmt::format("proxy group[1]: m: proxy group {} can't contains in `use`", used));
  }
}

}  // namespace
}  // namespace ferrox::hub
