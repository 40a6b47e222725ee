// The engine's static name table: configured names mapped to address lists or to other names
// (aliases), held in a domain trie with wildcards. The table in force is part of the DNS state
// (resolver.hpp), replaced as a whole by each configuration apply.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"
#include "component/trie/domain.hpp"

namespace ferrox::component::resolver {

struct HostValue {
  bool IsDomain = false;                 // true: an alias; false: an address list
  std::vector<common::net::IPAddr> IPs;  // never empty for an address list; IPv4-mapped stored as IPv4
  std::string Domain;                    // the alias target; empty for an address list

  // One address chosen uniformly at random; "value type is error" for an alias.
  Result<common::net::IPAddr> RandIP() const;

  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// A value from configured texts: one address, several addresses, or one alias target.
Result<HostValue> NewHostValue(const std::vector<std::string>& values);
Result<HostValue> NewHostValueByDomain(std::string_view domain);

using HostsTrie = trie::DomainTrie<HostValue>;

struct HostSearch {
  std::optional<HostValue> value;
  bool found = false;
};

// A reference to a complete, no longer modified trie, and whether the system hosts file answers
// the names it lacks. Copies share the trie.
class Hosts {
 public:
  Hosts();
  explicit Hosts(std::shared_ptr<const HostsTrie> trie, bool system_file = false)
      : trie_(std::move(trie)), system_file_(system_file) {}

  // With `want_alias` false, aliases are followed to an address list (found when one is reached);
  // with true, found means the entry is an alias. Names missing from the table may be answered by
  // the system hosts file (addresses only) when the switches admit it. An alias chain that comes
  // back to an entry it has already passed ends as not found.
  HostSearch Search(std::string_view domain, bool want_alias) const;

  const std::shared_ptr<const HostsTrie>& Trie() const { return trie_; }
  // The DNS section's "use-system-hosts".
  bool SystemFile() const { return system_file_; }

 private:
  std::shared_ptr<const HostsTrie> trie_;
  bool system_file_ = false;
};

// DISABLE_SYSTEM_HOSTS, read at start: the system hosts file answers nothing.
extern std::atomic<bool> SystemHostsDisabled;

}  // namespace ferrox::component::resolver
