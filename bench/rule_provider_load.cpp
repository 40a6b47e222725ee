// Loading a domain rule provider of 100,000 lines in text form and the same set in the binary
// form: wall time and peak resident memory of each, measured in a child process of its own (the
// peak is per process). Each child reads the file, builds the strategy as a provider does, and
// matches a fixed set of probes; the parent prints the figures and checks that the matches agree.
//
// Usage: bench_rule_provider_load [directory for the generated files]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/rules/provider/vrz_writer.hpp"
#include "component/trie/domain.hpp"
#include "log/log.hpp"
#include "rules/parser.hpp"
#include "rules/provider/provider.hpp"
#include "process_stats.hpp"

namespace {

using namespace ferrox::rules::provider;

constexpr int kLines = 100000;

std::string Domain(int i) {
  return "host" + std::to_string(i) + ".z" + std::to_string(i % 997) + (i % 3 == 0 ? ".example.com" : ".example.net");
}

std::vector<std::string> Probes() {
  std::vector<std::string> out;
  for (int i = 0; i < 2 * kLines; i += 7) {
    out.push_back(Domain(i));
    out.push_back("www." + Domain(i));
  }
  return out;
}

// In the child: load `file` in `format`, match, print "<before KiB> <peak KiB> <µs> <count> <matches> <hash>".
int Child(const std::string& file, RuleFormat format, int out_fd) {
  ferrox::log::SetOutput([](std::string_view) {});
  const long before = ferrox::bench::PeakRssKiB();
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  auto strategy = ParseStrategy(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
                                RuleBehavior::kDomain, format, ferrox::rules::ParseRule);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  if (!strategy) {
    std::fprintf(stderr, "%s\n", strategy.error().Message().c_str());
    return 1;
  }
  const long peak = ferrox::bench::PeakRssKiB();
  const auto* domains = dynamic_cast<const DomainStrategy*>(strategy.value().get());
  size_t matches = 0, hash = 0;
  const auto probes = Probes();
  for (size_t i = 0; i < probes.size(); ++i) {
    if (domains->MatchDomain(probes[i])) {
      ++matches;
      hash = hash * 31 + i;
    }
  }
  const std::string line = std::to_string(before) + " " + std::to_string(peak) + " " + std::to_string(micros) + " " +
                           std::to_string(strategy.value()->Count()) + " " + std::to_string(matches) + " " +
                           std::to_string(hash) + "\n";
  return ::write(out_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string text_file = dir + "/ferrox-rules-100k.txt";
  const std::string vrz_file = dir + "/ferrox-rules-100k.vrz";
  {
    std::string text;
    ferrox::component::trie::DomainTrie<> trie;
    for (int i = 0; i < kLines; ++i) {
      std::string d = Domain(i);
      if (i % 5 == 0) d = "+." + d;
      text += d + "\n";
      (void)trie.Insert(d);
    }
    std::ofstream(text_file, std::ios::binary) << text;
    const auto set = trie.NewDomainSet();
    const std::string vrz = ferrox::testing::vrz::Zstd(
        ferrox::testing::vrz::Raw(0, kLines, ferrox::testing::vrz::DomainSetPayload(*set)));
    std::ofstream(vrz_file, std::ios::binary) << vrz;
    std::printf("text: %zu bytes, vrz: %zu bytes, %d domains\n", text.size(), vrz.size(), kLines);
  }
  const struct {
    const char* name;
    const std::string* file;
    RuleFormat format;
  } cases[] = {{"text", &text_file, RuleFormat::kTextRule}, {"vrz", &vrz_file, RuleFormat::kVrzRule}};
  std::string results[2];
  for (int k = 0; k < 2; ++k) {
    auto report = ferrox::bench::ReportFromChild([&](int fd) { return Child(*cases[k].file, cases[k].format, fd); });
    if (!report) return 1;
    results[k] = std::move(*report);
    long before = 0, peak = 0, micros = 0, count = 0;
    unsigned long long matches = 0;
    std::sscanf(results[k].c_str(), "%ld %ld %ld %ld %llu", &before, &peak, &micros, &count, &matches);
    std::printf("%-5s load %.1f ms, peak RSS %ld KiB (%ld KiB before), count %ld, %llu matches\n", cases[k].name,
                micros / 1000.0, peak, before, count, matches);
  }
  auto tail = [](const std::string& r) {
    size_t at = 0;
    for (int i = 0; i < 3; ++i) at = r.find(' ', at) + 1;
    return r.substr(at);
  };
  const bool same = tail(results[0]) == tail(results[1]);
  std::printf("matches %s\n", same ? "identical" : "DIFFER");
  std::remove(text_file.c_str());
  std::remove(vrz_file.c_str());
  return same ? 0 : 1;
}
