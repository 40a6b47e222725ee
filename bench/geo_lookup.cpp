// Geo matcher lookups, per lookup, against plain containers in the same run:
//  - domains: 100,000 Domain entries in the succinct set and the MPH hash group, against an
//    std::unordered_set and a sorted std::vector probed with every dot suffix of the host;
//  - keywords: 1,000 keywords in the Aho-Corasick automaton against a loop of std::string::find;
//  - IPv4: 20,000 prefixes merged in the IP range set, against an std::unordered_set keyed by
//    (length, masked address) probed per prefix length in use, and a sorted vector of
//    address-object ranges searched with std::upper_bound.
// Probes are half hits, half misses, cycled from a fixed pseudo-random set.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "component/cidr/ipcidr_set.hpp"
#include "component/geodata/router/condition.hpp"
#include "component/geodata/strmatcher/ac_automaton.hpp"

namespace {

using namespace ferrox::component;
using ferrox::common::net::IPAddr;

// Three fixtures, Domains, Keywords and IPs, each load the same random entries into the structures
// being compared and prepare a list of probes. D(), K() and I() build them once, on first use.
// Every benchmark passes its probe list and a lookup to RunProbes, which times the calls and
// reports the share that hit. Comparing hit_rate within a group shows whether its structures
// agree.
constexpr int kDomains = 100000;
constexpr int kKeywords = 1000;
constexpr int kPrefixes = 20000;
constexpr int kProbes = 4096;

std::string Label(std::mt19937_64& rng, int min_len = 3) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // Gives min_len to min_len + 7 characters: 3 to 10 by default, 5 to 12 for the keywords.
  const size_t len = min_len + rng() % 8;
  for (size_t i = 0; i < len; ++i) s += kChars[rng() % 36];
  return s;
}

struct Domains {
  std::vector<geodata::router::Domain> list;
  std::vector<std::string> probes;
  geodata::router::DomainMatcherPtr succinct, mph;
  std::unordered_set<std::string> hash;
  std::vector<std::string> sorted;

  Domains() {
    std::mt19937_64 rng(1);
    static const char* kTlds[] = {"com", "net", "org", "cn", "io"};
    for (int i = 0; i < kDomains; ++i) {
      list.push_back({geodata::router::Domain::Type::Domain, Label(rng) + "." + kTlds[rng() % 5], {}});
    }
    for (int i = 0; i < kProbes; ++i) {
      const std::string& base = list[rng() % kDomains].value;
      probes.push_back(i % 2 ? "www." + base : Label(rng) + "." + Label(rng) + ".com");
    }
    succinct = geodata::router::NewSuccinctMatcherGroup(list).value();
    mph = geodata::router::NewMphMatcherGroup(list).value();
    for (const auto& d : list) hash.insert(d.value);
    // Copied from the hash set, so duplicates among the random domains are already gone.
    sorted.assign(hash.begin(), hash.end());
    std::sort(sorted.begin(), sorted.end());
  }

  // The host or any of its dot suffixes is in the container.
  template <typename Has>
  static bool SuffixWalk(std::string_view host, Has&& has) {
    for (;;) {
      if (has(host)) return true;
      const size_t dot = host.find('.');
      if (dot == std::string_view::npos) return false;
      host.remove_prefix(dot + 1);
    }
  }
};

const Domains& D() {
  static const Domains d;
  return d;
}

// The caller evaluates D(), K() or I() to pass the probes, so the fixture is complete before
// timing starts. The hits are summed and kept, so the lookups can't be optimized away.
template <typename T, typename F>
void RunProbes(benchmark::State& state, const std::vector<T>& probes, F&& f) {
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f(probes[i]);
    i = (i + 1) % probes.size();
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_Domain_Succinct(benchmark::State& s) {
  RunProbes(s, D().probes, [](const std::string& h) { return D().succinct->ApplyDomain(h); });
}
void BM_Domain_MphGroup(benchmark::State& s) {
  RunProbes(s, D().probes, [](const std::string& h) { return D().mph->ApplyDomain(h); });
}
void BM_Domain_UnorderedSet(benchmark::State& s) {
  RunProbes(s, D().probes, [](const std::string& h) {
    // The set is keyed by std::string, so each suffix tried is first copied into one, and that
    // cost is part of the figure.
    return Domains::SuffixWalk(h, [](std::string_view x) { return D().hash.count(std::string(x)) > 0; });
  });
}
void BM_Domain_SortedVector(benchmark::State& s) {
  RunProbes(s, D().probes, [](const std::string& h) {
    return Domains::SuffixWalk(h, [](std::string_view x) {
      // Comparing as string_view lets the search run without building a string for the suffix.
      return std::binary_search(D().sorted.begin(), D().sorted.end(), x,
                                [](std::string_view a, std::string_view b) { return a < b; });
    });
  });
}
BENCHMARK(BM_Domain_Succinct);
BENCHMARK(BM_Domain_MphGroup);
BENCHMARK(BM_Domain_UnorderedSet);
BENCHMARK(BM_Domain_SortedVector);

struct Keywords {
  geodata::strmatcher::ACAutomaton ac;
  std::vector<std::string> words;
  std::vector<std::string> probes;
  Keywords() {
    std::mt19937_64 rng(2);
    for (int i = 0; i < kKeywords; ++i) {
      words.push_back(Label(rng, 5));
      ac.Add(words.back(), geodata::strmatcher::Type::Substr);
    }
    // The automaton is built once all keywords are added, and before any Match.
    ac.Build();
    for (int i = 0; i < kProbes; ++i) {
      probes.push_back(i % 2 ? "cdn." + words[rng() % kKeywords] + ".example.com"
                             : Label(rng) + "." + Label(rng) + ".example.com");
    }
  }
};

const Keywords& K() {
  static const Keywords k;
  return k;
}

void BM_Keyword_AhoCorasick(benchmark::State& s) {
  RunProbes(s, K().probes, [](const std::string& h) { return K().ac.Match(h); });
}
void BM_Keyword_FindLoop(benchmark::State& s) {
  RunProbes(s, K().probes, [](const std::string& h) {
    // A miss has to try every keyword, while a hit stops at the first one found.
    for (const auto& w : K().words) {
      if (h.find(w) != std::string::npos) return true;
    }
    return false;
  });
}
BENCHMARK(BM_Keyword_AhoCorasick);
BENCHMARK(BM_Keyword_FindLoop);

// Holds the same prefixes in three forms. The probes are kept twice, index for index, as address
// objects and as plain 32-bit values, so each lookup gets the form it works on without a timed
// conversion.
struct IPs {
  cidr::IpCidrSet set;
  std::unordered_set<uint64_t> hash;  // (length << 32) | masked address
  std::vector<int> lengths;
  std::vector<std::pair<IPAddr, IPAddr>> ranges;
  std::vector<IPAddr> probes;
  std::vector<uint32_t> probe_values;

  IPs() {
    std::mt19937_64 rng(3);
    std::vector<std::pair<uint32_t, int>> prefixes;
    std::set<int> lens;
    for (int i = 0; i < kPrefixes; ++i) {
      const int len = 12 + static_cast<int>(rng() % 13);  // /12 to /24
      // Clears the host bits: for /20 the shift is 12 and the mask 0xFFFFF000. The zero case is
      // there because shifting a 32-bit value by 32 is undefined; the lengths drawn here never
      // reach it.
      const uint32_t addr = static_cast<uint32_t>(rng()) & (len == 0 ? 0 : ~uint32_t{0} << (32 - len));
      prefixes.emplace_back(addr, len);
      lens.insert(len);
      (void)set.AddIpCidr(ferrox::common::net::Prefix(V4(addr), len));
      hash.insert((uint64_t(len) << 32) | addr);
    }
    (void)set.Merge();
    // Distinct lengths in ascending order, at most 13 of them, which bounds the hash probes per
    // lookup.
    lengths.assign(lens.begin(), lens.end());
    // Read after Merge, so these are the merged ranges; the binary search below needs them sorted
    // and without overlap.
    for (const auto& r : set.ToIPRanges()) ranges.emplace_back(r.from, r.to);
    for (int i = 0; i < kProbes; ++i) {
      uint32_t v;
      if (i % 2) {
        const auto& [addr, len] = prefixes[rng() % prefixes.size()];
        v = addr | (static_cast<uint32_t>(rng()) & ~(~uint32_t{0} << (32 - len)));
      } else {
        // Drawn from the whole IPv4 space, so it may land inside a prefix too; hit_rate shows the
        // real share.
        v = static_cast<uint32_t>(rng());
      }
      probe_values.push_back(v);
      probes.push_back(V4(v));
    }
  }
  static IPAddr V4(uint32_t v) {
    return IPAddr::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                      static_cast<uint8_t>(v));
  }
};

const IPs& I() {
  static const IPs i;
  return i;
}

void BM_IP_RangeSet(benchmark::State& s) {
  RunProbes(s, I().probes, [](const IPAddr& ip) { return I().set.IsContain(ip); });
}
void BM_IP_UnorderedSetPerLength(benchmark::State& s) {
  RunProbes(s, I().probe_values, [](uint32_t v) {
    for (int len : I().lengths) {
      // Masks the address to each length and looks up the same key the constructor stored. One
      // match is enough, since only membership is asked, not the longest prefix.
      if (I().hash.count((uint64_t(len) << 32) | (v & (~uint32_t{0} << (32 - len))))) return true;
    }
    return false;
  });
}
void BM_IP_SortedVectorOfAddrs(benchmark::State& s) {
  RunProbes(s, I().probes, [](const IPAddr& ip) {
    const auto& r = I().ranges;
    auto it = std::upper_bound(r.begin(), r.end(), ip, [](const IPAddr& x, const auto& p) { return x < p.first; });
    return it != r.begin() && !(std::prev(it)->second < ip);
  });
}
BENCHMARK(BM_IP_RangeSet);
BENCHMARK(BM_IP_UnorderedSetPerLength);
BENCHMARK(BM_IP_SortedVectorOfAddrs);

}  // namespace

BENCHMARK_MAIN();
