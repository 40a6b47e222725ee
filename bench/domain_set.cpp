// Domain-set Has and trie Search over 100,000 patterns: exact hits, misses and names that only a
// wildcard covers. Reported time is per lookup.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "component/trie/domain.hpp"

namespace {

using ferrox::component::trie::DomainSet;
using ferrox::component::trie::DomainTrie;

// Builds one set of random patterns and puts it in both a DomainTrie and a DomainSet, so the two
// benchmarks answer the same questions. The shared Fixture is created on first use through F(),
// which each benchmark reaches before its loop, so building is not timed. The kind argument
// selects one of three probe lists, which the loop cycles through. The found counter gives the
// share of lookups that matched.
constexpr int kPatterns = 100000;
constexpr int kProbes = 4096;

std::string Label(std::mt19937_64& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  const size_t len = 3 + rng() % 10;
  for (size_t i = 0; i < len; ++i) s += kChars[rng() % 36];
  return s;
}

struct Fixture {
  DomainTrie<int> trie;
  std::unique_ptr<DomainSet> set;
  std::vector<std::string> hits, misses, wildcards;

  Fixture() {
    // A fixed seed gives the same patterns and probes on every run, provided the order of the rng
    // calls stays as it is.
    std::mt19937_64 rng(42);
    const char* tlds[] = {"com", "net", "org", "io", "cn", "de"};
    std::vector<std::string> exact, plus, star;
    for (int i = 0; i < kPatterns; ++i) {
      const std::string base = Label(rng) + "." + tlds[rng() % 6];
      // Splits the patterns by i % 4: half are exact names, a quarter "+." and a quarter "*.". The
      // bare bases are kept to build matching probes from.
      switch (i % 4) {
        case 0:
        case 1:
          exact.push_back(Label(rng) + "." + base);
          (void)trie.Insert(exact.back(), i);
          break;
        case 2:
          plus.push_back(base);
          (void)trie.Insert("+." + base, i);
          break;
        default:
          star.push_back(base);
          (void)trie.Insert("*." + base, i);
          break;
      }
    }
    // The set is built from what the trie itself lists, and before Optimize, so both hold the same
    // patterns.
    DomainTrie<> plain;
    trie.Foreach([&](std::string_view p) {
      (void)plain.Insert(p);
      return true;
    });
    set = plain.NewDomainSet();
    trie.Optimize();
    for (int i = 0; i < kProbes; ++i) {
      hits.push_back(exact[rng() % exact.size()]);
      // Not checked against the patterns: a random name may fall under a wildcard by chance, so
      // found can be slightly above 0 for this kind.
      misses.push_back(Label(rng) + "." + Label(rng) + "." + tlds[rng() % 6]);
      // Odd probes go two labels below a "+." base, even ones a single label below a "*." base.
      wildcards.push_back(i % 2 ? Label(rng) + "." + Label(rng) + "." + plus[rng() % plus.size()]
                                : Label(rng) + "." + star[rng() % star.size()]);
    }
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

const std::vector<std::string>& Probes(int kind) {
  return kind == 0 ? F().hits : kind == 1 ? F().misses : F().wildcards;
}

void BM_DomainSetHas(benchmark::State& state) {
  const auto& names = Probes(static_cast<int>(state.range(0)));
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += F().set->Has(names[i++ % names.size()]);
  }
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_TrieSearch(benchmark::State& state) {
  const auto& names = Probes(static_cast<int>(state.range(0)));
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += F().trie.Search(names[i++ % names.size()]) != nullptr;
  }
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void Kinds(benchmark::internal::Benchmark* b) {
  b->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);  // 0 hits, 1 misses, 2 wildcards
}

}  // namespace

BENCHMARK(BM_DomainSetHas)->Apply(Kinds);
BENCHMARK(BM_TrieSearch)->Apply(Kinds);
BENCHMARK_MAIN();
