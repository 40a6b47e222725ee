// The engine's static name table: configured names mapped to address lists or to other names
// (aliases), held in a domain trie with wildcards. `ActiveHosts` is the process-wide table, replaced
// as a whole by each configuration apply and read without locks.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/atomic/slot.hpp"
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

// A reference to a complete, no longer modified trie. Copies share it.
class Hosts {
 public:
  Hosts();
  explicit Hosts(std::shared_ptr<const HostsTrie> trie) : trie_(std::move(trie)) {}

  // With `want_alias` false, aliases are followed to an address list (found when one is reached);
  // with true, found means the entry is an alias. Names missing from the table may be answered by
  // the system hosts file (addresses only) when the switches admit it. An alias chain that comes
  // back to an entry it has already passed ends as not found.
  HostSearch Search(std::string_view domain, bool want_alias) const;

  const std::shared_ptr<const HostsTrie>& Trie() const { return trie_; }

 private:
  std::shared_ptr<const HostsTrie> trie_;
};

// An atomically replaced Hosts value.
class HostsSlot {
 public:
  Hosts Load() const { return Hosts(trie_.Load()); }
  void Store(const Hosts& h) {
    trie_.Store(h.Trie());
    generation_.store(NextGeneration(), std::memory_order_release);
  }
  // Load().Search(…) without taking the slot's lock or a reference on each call (every DNS query
  // asks): a thread keeps the table it last read until a Store replaces it.
  HostSearch Search(std::string_view domain, bool want_alias) const;

 private:
  // Unique across slots, so that a thread's remembered table never passes for another slot's.
  static uint64_t NextGeneration();

  common::atomic::Slot<const HostsTrie> trie_{std::make_shared<const HostsTrie>()};
  std::atomic<uint64_t> generation_{NextGeneration()};
};

extern HostsSlot ActiveHosts;

// Whether the system hosts file may answer names that the table lacks: the DNS section's
// "use-system-hosts", and DISABLE_SYSTEM_HOSTS read at start.
extern std::atomic<bool> UseSystemHostsFile;
extern std::atomic<bool> SystemHostsDisabled;

}  // namespace ferrox::component::resolver
