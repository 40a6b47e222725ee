/*
 * Keeps one process-wide set of address strings behind a mutex; entries are compared as exact
 * text, so callers must spell an address the same way each time.
 */
#include "component/resolver/dns_blacklist.hpp"

#include <mutex>
#include <unordered_set>

namespace ferrox::component::resolver {

namespace {

struct Blacklist {
  std::mutex mu;
  std::unordered_set<std::string> addrs;
};

Blacklist& TheBlacklist() {
  static Blacklist b;
  return b;
}

}  // namespace

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = TheBlacklist();
  std::lock_guard lock(b.mu);
  b.addrs.insert(addrs.begin(), addrs.end());
}

// Additions are not counted: one removal drops an address however often it was added, and an
// unlisted one is ignored.
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = TheBlacklist();
  std::lock_guard lock(b.mu);
  for (const auto& a : addrs) b.addrs.erase(a);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  auto& b = TheBlacklist();
  std::lock_guard lock(b.mu);
  for (const auto& a : addrs) {
    if (b.addrs.count(a)) return true;
  }
  return false;
}

}  // namespace ferrox::component::resolver
