// A provider's whole list of 10,000 proxies, from the bytes of a share-link subscription body and
// from the bytes of a YAML document, to built proxies. Reports the time per list and the process's
// peak RSS after the runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include <fmt/format.h>

#include "adapter/provider/proxies_parser.hpp"
#include "common/convert/base64.hpp"
#include "log/log.hpp"
#include "process_stats.hpp"

namespace {

using namespace ferrox;

constexpr int kProxies = 10000;

std::string Subscription() {
  std::string links;
  // The method and password pair is encoded once, since every link carries the same credentials.
  const std::string user = common::convert::Base64Encode("aes-128-gcm:correct horse battery",
                                                         common::convert::Base64Alphabet::kStd);
  for (int i = 0; i < kProxies; ++i) {
    links += fmt::format("ss://{}@10.{}.{}.{}:{}#node-{}\n", user, i / 65536, (i / 256) % 256, i % 256,
                         1000 + i % 50000, i);
  }
  // A second Base64 layer goes over the joined links, whose user parts are already encoded.
  return common::convert::Base64Encode(links, common::convert::Base64Alphabet::kStd);
}

std::string Yaml() {
  std::string out = "proxies:\n";
  for (int i = 0; i < kProxies; ++i) {
    // Doubled braces are fmt's escape for literal ones. Addresses and ports follow the same
    // formulas as in Subscription(), so both lists name the same endpoints.
    out += fmt::format("  - {{name: node-{}, type: ss, server: 10.{}.{}.{}, port: {}, cipher: aes-128-gcm, "
                       "password: correct horse battery, udp: true}}\n",
                       i, i / 65536, (i / 256) % 256, i % 256, 1000 + i % 50000);
  }
  return out;
}

void Parse(benchmark::State& state, const std::string& body) {
  log::SetLevel(log::LogLevel::kSilent);
  auto parser = adapter::provider::NewProxiesParser("bench", "", "", "", "", {});
  if (!parser) {
    state.SkipWithError(parser.error().Message().c_str());
    return;
  }
  // This view borrows the caller's string, which stays alive until Parse returns.
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // The body was generated before the loop and isn't timed; destroying each parsed list is.
  for (auto _ : state) {
    auto proxies = (*parser)(bytes);
    if (!proxies || proxies->size() != kProxies) {
      state.SkipWithError(proxies ? "wrong number of proxies" : proxies.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(proxies);
  }
  // A process's peak never falls, so a benchmark run second also reports what the first one
  // reached; run one alone for its own figure.
  state.counters["peak_rss_MiB"] = static_cast<double>(ferrox::bench::PeakRssKiB()) / 1024.0;
}

void BM_ShareLinkSubscription(benchmark::State& state) { Parse(state, Subscription()); }
void BM_YamlProxyList(benchmark::State& state) { Parse(state, Yaml()); }

BENCHMARK(BM_ShareLinkSubscription)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_YamlProxyList)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
