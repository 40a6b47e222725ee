/*
 * Builds host table values from configured text and resolves names against the table. A lookup
 * follows aliases from entry to entry inside the trie, and turns to the system hosts file only
 * when the name asked for has no entry there.
 */
#include "component/resolver/host_value.hpp"

#include <unordered_set>

#include "component/resolver/env_bool.hpp"
#include "component/resolver/hosts/hosts.hpp"
#include "component/resolver/random.hpp"

namespace ferrox::component::resolver {

using common::net::IPAddr;

std::atomic<bool> SystemHostsDisabled{EnvBool("DISABLE_SYSTEM_HOSTS")};

Result<IPAddr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Error::New("value type is error");
  return IPs[RandIndex(IPs.size())];
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  while (domain.ends_with('.')) domain.remove_suffix(1);
  // Checked after the outer dots are stripped, so "com." is refused like "com", while
  // ".example.com." becomes "example.com".
  if (domain.find('.') == std::string_view::npos) return Error::New("invalid domain");
  return HostValue{true, {}, std::string(domain)};
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
  if (values.empty()) return Error::New("value is empty");
  if (values.size() == 1) {
    // Only a lone value may be an alias; in a longer list the first text that is not an address
    // fails the whole value.
    if (auto ip = IPAddr::TryParse(values[0])) return HostValue{false, {ip->Unmap()}, {}};
    return NewHostValueByDomain(values[0]);
  }
  HostValue v;
  for (const auto& text : values) {
    IPAddr ip = TRY(IPAddr::Parse(text));
    v.IPs.push_back(ip.Unmap());
  }
  return v;
}

Hosts::Hosts() : trie_(std::make_shared<const HostsTrie>()) {}

HostSearch Hosts::Search(std::string_view domain, bool want_alias) const {
  if (const auto* node = trie_ ? trie_->Search(domain) : nullptr) {
    HostValue current = node->Data();
    // Entries are told apart by node, not by name: with a → b → a, the second arrival at a's node
    // ends the walk.
    std::unordered_set<const void*> visited{node};
    bool cycle = false;
    for (;;) {
      if (want_alias && current.IsDomain) return {current, true};
      const auto* next = trie_->Search(current.Domain);
      if (!next) break;
      if (!visited.insert(next).second) {
        cycle = true;
        break;
      }
      current = next->Data();
    }
    // An alias whose target has no entry ends here as not found, with that last alias still in the
    // value; the system file is not asked.
    bool found = !cycle && current.IsDomain == want_alias;
    return {std::move(current), found};
  }
  if (!want_alias && system_file_ && !SystemHostsDisabled.load(std::memory_order_relaxed)) {
    auto sys = hosts::LookupStaticHost(domain);
    // A name unknown to the system file gives no addresses, which NewHostValue refuses, so the
    // search ends empty.
    if (auto v = NewHostValue(sys.addrs)) return {std::move(*v), true};
  }
  return {};
}

}  // namespace ferrox::component::resolver
