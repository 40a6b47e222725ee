// Peak resident memory of the two geo list loaders on a large GeoSite file: a "cn" list of
// 100,000 domains among 20 other lists of 10,000 each. Each loader runs in a child process of its
// own (the peak is per process), loads "cn", builds the succinct matcher and matches a fixed set
// of probes; the parent prints each child's peak RSS and checks that the matches agree.
//
// Usage: bench_geo_loader_rss [directory for the generated file]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "component/geodata/memconservative/memconservative.hpp"
#include "component/geodata/router/condition.hpp"
#include "component/geodata/standard/standard.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"
#include "process_stats.hpp"

namespace {

using namespace ferrox::component::geodata;

void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void Field(std::string& out, int field, std::string_view bytes) {
  out += static_cast<char>(field << 3 | 2);
  Varint(out, bytes.size());
  out += bytes;
}

std::string Site(std::string_view name, int domains, int seed) {
  std::string msg;
  Field(msg, 1, name);
  for (int i = 0; i < domains; ++i) {
    std::string d;
    d += static_cast<char>(1 << 3);  // type, varint
    Varint(d, i % 10 == 0 ? 3 : 2);  // every tenth a Full entry, the rest Domain
    Field(d, 2, "host" + std::to_string(i) + ".s" + std::to_string(seed) + "-" + std::to_string(i % 997) + ".example");
    Field(msg, 2, d);
  }
  return msg;
}

std::vector<std::string> Probes() {
  std::vector<std::string> out;
  for (int i = 0; i < 200000; i += 13) {
    out.push_back("www.host" + std::to_string(i) + ".s0-" + std::to_string(i % 997) + ".example");
    out.push_back("host" + std::to_string(i) + ".s0-" + std::to_string(i % 997) + ".example");
  }
  return out;
}

// In the child: load with `loader`, match, print "<peak KiB> <matches>".
int Child(const std::string& home, const std::string& loader, int out_fd) {
  ferrox::log::SetOutput([](std::string_view) {});
  ferrox::constant::path().SetHomeDir(home);
  const long before = ferrox::bench::PeakRssKiB();
  std::unique_ptr<LoaderImplementation> l;
  if (loader == "standard") {
    l = std::make_unique<standard::StandardLoader>();
  } else {
    l = std::make_unique<memconservative::MemConservativeLoader>();
  }
  auto list = l->LoadSiteByPath("GeoSite.dat", "cn");
  if (!list) {
    std::fprintf(stderr, "%s: %s\n", loader.c_str(), list.error().Message().c_str());
    return 1;
  }
  const long loaded = ferrox::bench::PeakRssKiB();
  auto matcher = router::NewSuccinctMatcherGroup(**list);
  list = DomainList();
  size_t matches = 0, hash = 0;
  const auto probes = Probes();
  for (size_t i = 0; i < probes.size(); ++i) {
    if (matcher.value()->ApplyDomain(probes[i])) {
      ++matches;
      hash = hash * 31 + i;
    }
  }
  const std::string line = std::to_string(before) + " " + std::to_string(loaded) + " " + std::to_string(ferrox::bench::PeakRssKiB()) +
                           " " + std::to_string(matches) + " " + std::to_string(hash) + "\n";
  return ::write(out_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  const std::string home = dir + "/ferrox-geo-rss";
  std::system(("mkdir -p '" + home + "'").c_str());
  {
    std::string file;
    for (int k = 1; k <= 10; ++k) Field(file, 1, Site("other" + std::to_string(k), 10000, k));
    Field(file, 1, Site("cn", 100000, 0));
    for (int k = 11; k <= 20; ++k) Field(file, 1, Site("other" + std::to_string(k), 10000, k));
    std::ofstream(home + "/GeoSite.dat", std::ios::binary) << file;
    std::printf("GeoSite.dat: %zu bytes, 300000 domains, \"cn\" holds 100000\n", file.size());
  }
  std::string results[2];
  const char* loaders[2] = {"standard", "memconservative"};
  for (int k = 0; k < 2; ++k) {
    auto report = ferrox::bench::ReportFromChild([&](int fd) { return Child(home, loaders[k], fd); });
    if (!report) return 1;
    results[k] = std::move(*report);
    long before = 0, loaded = 0, peak = 0;
    unsigned long long matches = 0;
    std::sscanf(results[k].c_str(), "%ld %ld %ld %llu", &before, &loaded, &peak, &matches);
    std::printf("%-16s peak RSS %ld KiB after loading \"cn\", %ld KiB after building its matcher (%ld KiB before), "
                "%llu matches\n", loaders[k], loaded, peak, before, matches);
  }
  // Compare the match count and hash (the fourth and fifth fields).
  auto tail = [](const std::string& r) {
    size_t at = 0;
    for (int i = 0; i < 3; ++i) at = r.find(' ', at) + 1;
    return r.substr(at);
  };
  const bool same = tail(results[0]) == tail(results[1]);
  std::printf("matches %s\n", same ? "identical" : "DIFFER");
  std::system(("rm -rf '" + home + "'").c_str());
  return same ? 0 : 1;
}
