// Rule matching as the tunnel does it: every top-level rule wrapped (so each evaluated rule keeps
// its hit and miss counters and times), evaluated in line order until the first match.
//
//   BM_Table/lines/probe: tables of 1,000, 10,000 and 100,000 lines as users paste them (40%
//     DOMAIN, 30% DOMAIN-SUFFIX, 20% DOMAIN-KEYWORD, the rest DST-PORT, NETWORK and AND lines, MATCH
//     last). probe 0 hits line 1, probe 1 a line halfway down, probe 2 reaches MATCH.
//   BM_DomainSetRule/probe: one RULE-SET rule whose provider holds a 100,000-entry domain set.
//     probe 0 exact hits, 1 misses, 2 names only a wildcard covers. BM_DomainSetHasAlone: the
//     set's lookup on the same names, for the rule's own share.
//
// Times are per connection matched; allocs_per_match counts malloc, aligned_alloc and
// posix_memalign (Asio allocates coroutine frames through aligned_alloc). Run with
// --benchmark_repetitions=N to get the median.
#include <atomic>
#include <cstdlib>
#include <random>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "component/trie/domain.hpp"
#include "constant/provider/interface.hpp"
#include "rules/parser.hpp"
#include "rules/rule_set.hpp"
#include "rules/wrapper.hpp"

#include "alloc_counter.hpp"

using bench::g_allocs;

using namespace ferrox;
using constant::Metadata;
using constant::RulePtr;

namespace {

std::string Label(std::mt19937_64& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  const size_t len = 4 + rng() % 9;
  for (size_t i = 0; i < len; ++i) s += kChars[rng() % 36];
  return s;
}

const char* const kTlds[] = {"com", "net", "org", "io", "cn", "de"};

std::string DomainName(std::mt19937_64& rng) { return Label(rng) + "." + Label(rng) + "." + kTlds[rng() % 6]; }

RulePtr Parse(const std::string& line) {
  const rules::RulePayload p = rules::ParseRulePayload(line, true);
  auto rule = rules::ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
  if (!rule) std::abort();
  return std::make_shared<rules::RuleWrapper>(*rule);
}

struct Table {
  std::vector<RulePtr> rules;
  std::string hosts[3];  // matched by line 1, by a line halfway down, by MATCH only
};

Table BuildTable(int lines) {
  std::mt19937_64 rng(7);
  Table t;
  for (int i = 0; i < lines - 1; ++i) {
    const std::string d = DomainName(rng);
    std::string line, host;  // host: a name this line matches
    const int kind = i == 0 ? 0 : static_cast<int>(rng() % 100);
    if (kind < 40) {
      line = "DOMAIN," + d + ",Proxy";
      host = d;
    } else if (kind < 70) {
      line = "DOMAIN-SUFFIX," + d + ",Proxy";
      host = "www." + d;
    } else if (kind < 90) {
      const std::string k = Label(rng) + Label(rng);
      line = "DOMAIN-KEYWORD," + k + ",Proxy";
      host = "x" + k + ".com";
    } else if (kind < 94) {
      line = "DST-PORT," + std::to_string(10000 + rng() % 50000) + ",Proxy";
    } else if (kind < 96) {
      line = "NETWORK,udp,Proxy";
    } else {
      line = "AND,((DOMAIN-SUFFIX," + d + "),(NETWORK,udp)),Proxy";
    }
    t.rules.push_back(Parse(line));
    if (i == 0) t.hosts[0] = host;
    if (t.hosts[1].empty() && i >= lines / 2 && !host.empty()) t.hosts[1] = host;
  }
  t.rules.push_back(Parse("MATCH,DIRECT"));
  t.hosts[2] = "nothing-matches-this.example";
  return t;
}

const Table& TableOf(int lines) {
  static std::map<int, Table> tables;
  auto it = tables.find(lines);
  if (it == tables.end()) it = tables.emplace(lines, BuildTable(lines)).first;
  return it->second;
}

// The tunnel's loop: first match in line order.
Task<constant::RuleMatch> MatchRules(const std::vector<RulePtr>& rules, Metadata& m,
                                     const constant::RuleMatchHelper& helper) {
  for (const RulePtr& rule : rules) {
    constant::RuleMatch got = co_await rule->Match(m, helper);
    if (got.matched) co_return got;
  }
  co_return constant::RuleMatch{};
}

// Runs the benchmark loop inside a coroutine on an io_context, as rules run in the engine (Asio
// recycles coroutine frames only on a thread running its context).
void RunLoop(benchmark::State& state, const std::vector<RulePtr>& rules, const std::vector<std::string>& hosts) {
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        const constant::RuleMatchHelper helper;
        std::vector<Metadata> records(hosts.size());
        for (size_t i = 0; i < hosts.size(); ++i) records[i].Host = hosts[i];
        // One warm-up match lets the frame cache fill.
        (void)co_await MatchRules(rules, records[0], helper);
        size_t i = 0, matched = 0;
        const uint64_t before = g_allocs.load(std::memory_order_relaxed);
        for (auto _ : state) {
          const constant::RuleMatch got = co_await MatchRules(rules, records[i++ % records.size()], helper);
          matched += got.matched;
        }
        const double n = static_cast<double>(state.iterations());
        state.counters["allocs_per_match"] =
            static_cast<double>(g_allocs.load(std::memory_order_relaxed) - before) / n;
        state.counters["matched"] = static_cast<double>(matched) / n;
      },
      asio::detached);
  io.run();
}

void BM_Table(benchmark::State& state) {
  const Table& t = TableOf(static_cast<int>(state.range(0)));
  RunLoop(state, t.rules, {t.hosts[state.range(1)]});
}

// A provider whose content is one domain set.
class DomainSetProvider final : public constant::provider::RuleProvider {
 public:
  explicit DomainSetProvider(std::unique_ptr<component::trie::DomainSet> set) : set_(std::move(set)) {}
  Task<Error> Initial() override { co_return Error{}; }
  std::string Name() const override { return "big"; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kRule; }
  Task<Error> Update() override { co_return Error{}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::kFile; }
  constant::provider::RuleBehavior Behavior() const override { return constant::provider::RuleBehavior::kDomain; }
  int Count() const override { return 100000; }
  const void* Strategy() const override { return set_.get(); }
  Task<bool> Match(Metadata& m, const constant::RuleMatchHelper&) override { co_return set_->Has(m.RuleHost()); }

 private:
  std::unique_ptr<component::trie::DomainSet> set_;
};

class Registry final : public constant::provider::Tunnel {
 public:
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override {
    return {providers_.begin(), providers_.end()};
  }
  constant::provider::RuleProviderPtr FindRuleProvider(std::string_view name) const override {
    const auto it = providers_.find(name);
    return it == providers_.end() ? nullptr : it->second;
  }
  common::utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override { std::abort(); }

  std::map<std::string, constant::provider::RuleProviderPtr, std::less<>> providers_;
};

struct DomainSetFixture {
  Registry registry;
  std::vector<RulePtr> rules;
  std::vector<std::string> probes[3];

  DomainSetFixture() {
    std::mt19937_64 rng(42);
    component::trie::DomainTrie<> trie;
    std::vector<std::string> exact, wild;
    for (int i = 0; i < 100000; ++i) {
      const std::string base = Label(rng) + "." + kTlds[rng() % 6];
      if (i % 4 == 3) {
        wild.push_back(base);
        (void)trie.Insert("+." + base);
      } else {
        exact.push_back(Label(rng) + "." + base);
        (void)trie.Insert(exact.back());
      }
    }
    registry.providers_["big"] = std::make_shared<DomainSetProvider>(trie.NewDomainSet());
    rules::SetProviderRegistry(&registry);
    rules.push_back(Parse("RULE-SET,big,Proxy"));
    for (int i = 0; i < 1024; ++i) {
      probes[0].push_back(exact[rng() % exact.size()]);
      probes[1].push_back(DomainName(rng));
      probes[2].push_back(Label(rng) + "." + wild[rng() % wild.size()]);
    }
  }
};

DomainSetFixture& Fixture() {
  static DomainSetFixture f;
  return f;
}

void BM_DomainSetRule(benchmark::State& state) { RunLoop(state, Fixture().rules, Fixture().probes[state.range(0)]); }

// The set's own lookup on the same probes, without any rule around it: what the rule adds is the
// difference.
void BM_DomainSetHasAlone(benchmark::State& state) {
  const auto& probes = Fixture().probes[state.range(0)];
  const auto* set = static_cast<const component::trie::DomainSet*>(
      Fixture().registry.FindRuleProvider("big")->Strategy());
  size_t i = 0, found = 0;
  const uint64_t before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) found += set->Has(probes[i++ % probes.size()]);
  const double n = static_cast<double>(state.iterations());
  state.counters["allocs_per_match"] = static_cast<double>(g_allocs.load(std::memory_order_relaxed) - before) / n;
  state.counters["matched"] = static_cast<double>(found) / n;
}

}  // namespace

BENCHMARK(BM_Table)
    ->ArgNames({"lines", "probe"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1, 2}})
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_DomainSetRule)->ArgName("probe")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_DomainSetHasAlone)->ArgName("probe")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_MAIN();
