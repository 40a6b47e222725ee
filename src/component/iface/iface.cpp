/*
 * Turns the raw interface list into an immutable table, indexed by name, by exact address and by
 * prefix, and answers lookups from it. A lookup first calls GetCache, which hands out the current
 * table or builds a new one under the cache's mutex. It then works on its own shared reference
 * without the lock, so a later rebuild or flush does not disturb it. Choosing an address of one
 * interface (Pick) needs only that interface's record, not the cache.
 */
#include "component/iface/iface.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/clock.hpp"
#include "component/iface/enumerate.hpp"

namespace ferrox::component::iface {

namespace {

constexpr Duration kTableMaxAge = 20s;

struct Table {
  std::shared_ptr<const InterfaceMap> by_name;
  std::unordered_map<IPAddr, InterfacePtr> by_addr;
  std::vector<std::pair<Prefix, InterfacePtr>> prefixes;  // masked; a later interface replaces an earlier
};

// Prefix length of a mask; a mask that is not ones followed by zeros counts as 0.
int MaskBits(const std::vector<uint8_t>& mask) {
  int bits = 0;
  bool in_ones = true;
  for (uint8_t b : mask) {
    if (in_ones) {
      int ones = std::countl_one(b);
      bits += ones;
      if (ones < 8) {
        in_ones = false;
        // What follows the leading ones must be zero: 0xF0 shifted by 4 leaves 0 and passes, while
        // 0xF5 leaves 0x50 and voids the whole mask.
        if (static_cast<uint8_t>(b << ones) != 0) return 0;
      }
    } else if (b != 0) {
      return 0;
    }
  }
  return bits;
}

std::optional<Prefix> ToPrefix(const RawAddress& a) {
  if (!a.ip.IsValid()) return std::nullopt;
  IPAddr ip = a.ip;
  int bits;
  if (a.mask) {
    // A 4-byte mask counts IPv4 bits, so an IPv4-mapped address is unmapped first; otherwise a
    // length of 24 would be counted from the start of its 16 bytes.
    if (a.mask->size() == 4) ip = ip.Unmap();
    bits = MaskBits(*a.mask);
  } else {
    // Without a mask the address becomes a full-length prefix: 32 bits for IPv4, mapped form
    // included, or 128 for IPv6.
    ip = ip.Unmap();
    bits = ip.BitLen();
  }
  Prefix p(ip, bits);
  if (!p.IsValid()) return std::nullopt;
  return p;
}

Result<std::shared_ptr<const Table>> Build(const Enumerator& enumerate) {
  auto raw = TRY(enumerate());
  auto table = std::make_shared<Table>();
  auto by_name = std::make_shared<InterfaceMap>();
  for (auto& r : raw) {
    if (!r.addrs) continue;
    auto rec = std::make_shared<Interface>();
    rec->Index = r.index;
    rec->MTU = r.mtu;
    rec->Name = r.name;
    rec->HardwareAddr = r.hardware_addr;
    rec->Flags = r.flags;
    for (const auto& a : *r.addrs) {
      if (auto p = ToPrefix(a)) rec->Addresses.push_back(*p);
    }
    InterfacePtr shared = rec;
    (*by_name)[shared->Name] = shared;
    // An interface that is down is already in the name map, but gets no address or prefix entry,
    // so only a lookup by name finds it.
    if (!(shared->Flags & kFlagUp)) continue;
    for (const auto& p : shared->Addresses) {
      table->by_addr[p.Addr()] = shared;
      Prefix masked = p.Masked();
      auto it = std::find_if(table->prefixes.begin(), table->prefixes.end(),
                             [&](const auto& e) { return e.first == masked; });
      if (it != table->prefixes.end()) it->second = shared;
      else table->prefixes.emplace_back(masked, shared);
    }
  }
  table->by_name = std::move(by_name);
  return std::shared_ptr<const Table>(std::move(table));
}

// The mutex guards the other fields. While `have` is set, the last build's outcome is in `table`
// or, if it failed, in `err`.
struct Cache {
  std::mutex mu;
  Enumerator enumerate;
  bool have = false;
  Duration built_at{};
  std::shared_ptr<const Table> table;
  Error err;
};

Cache& TheCache() {
  static Cache c;
  return c;
}

// A result younger than 20 seconds, success or failure, is handed out as is; callers arriving
// during a build wait on the mutex and share that build.
Result<std::shared_ptr<const Table>> GetCache() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  // Read after the lock is taken, so a caller that waited for a build measures the age with a
  // current time.
  Duration now = GetClock().Monotonic();
  if (!c.have || now - c.built_at >= kTableMaxAge) {
    auto built = Build(c.enumerate ? c.enumerate : Enumerator(SystemEnumerate));
    c.have = true;
    // The age counts from before the build, so the time spent enumerating is part of the 20
    // seconds.
    c.built_at = now;
    c.table = built ? *built : nullptr;
    c.err = built ? Error{} : built.error();
  }
  if (c.err) return c.err;
  return c.table;
}

Result<Prefix> Pick(const Interface& i, const IPAddr& dst, bool want4) {
  const Prefix* fallback = nullptr;
  for (const auto& p : i.Addresses) {
    if (p.Addr().Is4() != want4) continue;
    if (!fallback && !p.Addr().IsLinkLocalUnicast()) {
      fallback = &p;
      // With no destination there is nothing to contain, so the first fallback is final.
      if (!dst.IsValid()) break;
    }
    if (dst.IsValid() && p.Contains(dst)) return p;
  }
  if (!fallback) return ErrAddrNotFound();
  return *fallback;
}

}  // namespace

const Error& ErrIfaceNotFound() {
  static const Error e = Error::Sentinel("interface not found");
  return e;
}

const Error& ErrAddrNotFound() {
  static const Error e = Error::Sentinel("addr not found");
  return e;
}

Result<Prefix> Interface::PickIPv4Addr(const IPAddr& destination) const { return Pick(*this, destination, true); }
Result<Prefix> Interface::PickIPv6Addr(const IPAddr& destination) const { return Pick(*this, destination, false); }

Result<InterfacePtr> ResolveInterface(std::string_view name) {
  auto t = TRY(GetCache());
  auto it = t->by_name->find(std::string(name));
  if (it == t->by_name->end()) return ErrIfaceNotFound();
  return it->second;
}

Result<InterfacePtr> ResolveInterfaceByAddr(const IPAddr& ip) {
  auto t = TRY(GetCache());
  if (auto it = t->by_addr.find(ip); it != t->by_addr.end()) return it->second;
  const std::pair<Prefix, InterfacePtr>* best = nullptr;
  for (const auto& e : t->prefixes) {
    if (e.first.Contains(ip) && (!best || e.first.Bits() > best->first.Bits())) best = &e;
  }
  if (!best) return ErrIfaceNotFound();
  return best->second;
}

Result<bool> IsLocalIp(const IPAddr& ip) {
  auto t = TRY(GetCache());
  return t->by_addr.count(ip) > 0;
}

Result<std::shared_ptr<const InterfaceMap>> Interfaces() {
  auto t = TRY(GetCache());
  // The map is shared on its own, so it stays valid for the caller after the table is gone.
  return t->by_name;
}

void FlushCache() {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  // Clearing this forces the next GetCache to build before it returns anything; the installed
  // enumerator stays.
  c.have = false;
  c.table = nullptr;
  c.err = {};
}

// Test hooks: a build without the tests leaves them out (FERROX_NO_TEST_SEAMS).
#ifndef FERROX_NO_TEST_SEAMS
void SetEnumeratorForTest(Enumerator e) {
  Cache& c = TheCache();
  std::lock_guard lock(c.mu);
  c.enumerate = std::move(e);
  c.have = false;
}
#endif  // FERROX_NO_TEST_SEAMS

}  // namespace ferrox::component::iface
