// The whole configuration parse of a large file: 10,000 proxies, 100 groups of 100 members each
// and 100,000 rule lines, from the file's bytes to the runtime record. Reports the time per parse
// and the process's peak RSS after it.
//
// Groups are built by whatever group parser is installed; when none is, a minimal stand-in (a
// named adapter) takes its place, so the figure then covers the parse's own work on groups (the
// dependency sort, the name checks) but not the group objects themselves.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include <fmt/format.h>

#include "adapter/outbound/reject.hpp"
#include "config/builders.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "process_stats.hpp"

namespace {

using namespace ferrox;

std::string MakeFile() {
  std::string out = "mode: rule\nproxies:\n";
  for (int i = 0; i < 10000; ++i) {
    out += fmt::format("  - {{name: p{0}, type: socks5, server: 10.{1}.{2}.{3}, port: {4}, udp: true}}\n", i,
                       i / 65536, (i / 256) % 256, i % 256, 1000 + i % 50000);
  }
  out += "proxy-groups:\n";
  for (int g = 0; g < 100; ++g) {
    out += fmt::format("  - name: g{}\n    type: select\n    proxies: [", g);
    // Each group lists 99 proxies and the next group, so the sort has a chain to order.
    for (int m = 0; m < 99; ++m) out += fmt::format("p{}, ", g * 100 + m);
    out += g + 1 < 100 ? fmt::format("g{}]\n", g + 1) : std::string("DIRECT]\n");
  }
  out += "rules:\n";
  static constexpr const char* kKinds[] = {"DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DST-PORT"};
  for (int r = 0; r < 100000; ++r) {
    const char* kind = kKinds[r % 4];
    std::string payload = r % 4 == 3 ? fmt::format("{}", 1 + r % 65000) : fmt::format("host{}.example{}.com", r, r % 97);
    std::string target = r % 3 == 0 ? fmt::format("g{}", r % 100) : fmt::format("p{}", r % 10000);
    out += fmt::format("  - {},{},{}\n", kind, payload, target);
  }
  out += "  - MATCH,DIRECT\n";
  return out;
}

void BM_ParseLargeConfig(benchmark::State& state) {
  log::SetLevel(log::LogLevel::kSilent);
  config::Builders builders = config::CurrentBuilders();
  if (!builders.ProxyGroup) {
    builders.ProxyGroup = [](const common::yaml::Value& mapping, const config::ProxyMap&, config::ProviderMap&,
                             const std::vector<std::string>&,
                             const std::vector<std::string>&) -> Result<constant::ProxyAdapterPtr> {
      return constant::ProxyAdapterPtr(
          adapter::outbound::NewRejectWithOption({.Basic = {}, .Name = mapping.Find("name")->AsString()}));
    };
    config::InstallBuilders(builders);
  }
  const std::string file = MakeFile();
  const long before = ferrox::bench::PeakRssKiB();
  for (auto _ : state) {
    auto cfg = config::Parse(file);
    if (!cfg) {
      state.SkipWithError(cfg.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(cfg);
  }
  state.counters["file_MiB"] = static_cast<double>(file.size()) / (1 << 20);
  state.counters["peak_rss_KiB"] = static_cast<double>(ferrox::bench::PeakRssKiB());
  state.counters["rss_before_KiB"] = static_cast<double>(before);
}
BENCHMARK(BM_ParseLargeConfig)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
