/*
 * Works out the usable range of a fake-IP prefix, hands its addresses out in order and records
 * each one in both directions, name to address and address to name. Pool::Lookup asks the store
 * first; for a new name Get advances the offset, clears whatever held that address and writes the
 * address row, and Lookup then writes the name row. A persistent pool saves its position into its
 * own bucket through StoreState and picks it up in RestoreState when it is made. Skipper works
 * apart from the pool and decides which names bypass fake addresses.
 */
#include "component/fakeip/pool.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "constant/metadata.hpp"

namespace ferrox::component::fakeip {

namespace cachefile = profile::cachefile;

namespace {

// Both state keys sit in the same bucket as the host rows and are written through PutByHost, so
// flushing the bucket drops them along with the entries.
constexpr std::string_view kOffsetKey = "key-offset-fake-ip";
constexpr std::string_view kCycleKey = "key-cycle-fake-ip";
constexpr std::string_view kRealIP = "real-ip";

// The last address of the prefix: all host bits set.
IPAddr LastAddr(const Prefix& masked) {
  auto bytes = masked.Addr().As16Bytes();
  int total = masked.Addr().BitLen();
  int offset = masked.Addr().Is4() ? 96 : 0;
  for (int bit = masked.Bits(); bit < total; ++bit) {
    int i = offset + bit;
    bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  if (masked.Addr().Is4()) return IPAddr::V4({bytes[12], bytes[13], bytes[14], bytes[15]});
  return IPAddr::V6(bytes);
}

// a < b within one family.
bool Less(const IPAddr& a, const IPAddr& b) { return a.IsValid() && b.IsValid() && a < b; }

struct Range {
  IPAddr gateway, first, last;
};

Result<Range> Compute(const Prefix& ipnet) {
  if (!ipnet.IsValid()) return ErrInvalidRange();
  Prefix masked = ipnet.Masked();
  Range r;
  r.gateway = masked.Addr().Next();
  r.first = r.gateway.Next().Next().Next();
  r.last = LastAddr(masked);
  if (!r.first.IsValid() || !Less(r.first, r.last)) return ErrInvalidRange();
  return r;
}

}  // namespace

const Error& ErrInvalidRange() {
  static const Error err = Error::Sentinel("ipnet don't have valid ip");
  return err;
}

// ---- MemoryStore ----

void MemoryStore::CloneTo(Store& other) {
  // Capability query: entries carry over only between stores of the same kind.
  auto* target = dynamic_cast<MemoryStore*>(&other);
  if (target == nullptr) return;
  cache_ip_.CloneTo(target->cache_ip_);
  cache_host_.CloneTo(target->cache_host_);
}

void MemoryStore::DelByIP(const IPAddr& ip) {
  // The name is known only through the address entry, so the name's entry has to go before
  // cache_host_ forgets the address.
  if (auto [host, ok] = cache_host_.Get(ip); ok) cache_ip_.Delete(host);
  cache_host_.Delete(ip);
}

Status MemoryStore::FlushFakeIP() {
  cache_ip_.Clear();
  cache_host_.Clear();
  return {};
}

std::pair<IPAddr, bool> MemoryStore::GetByHost(const std::string& host) {
  auto found = cache_ip_.Get(host);
  // Without this touch a name in steady use could keep its address while the reverse entry aged
  // out, and LookBack would no longer find it.
  if (found.second) cache_host_.Get(found.first);  // refreshes the partner's recency
  return found;
}

std::pair<std::string, bool> MemoryStore::GetByIP(const IPAddr& ip) {
  auto found = cache_host_.Get(ip);
  if (found.second) cache_ip_.Get(found.first);
  return found;
}

// ---- CachefileStore ----

Task<std::shared_ptr<CachefileStore>> CachefileStore::Open(std::shared_ptr<cachefile::CacheFile> cache,
                                                           std::string_view bucket) {
  bool has_store = co_await cache->HasStore();
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<CachefileStore> out(new CachefileStore(cache, bucket, has_store));
  if (has_store) {
    std::string name(bucket);
    auto op = cache->OnStore([cache, name](sqlite3* db) {
      std::vector<std::pair<std::string, std::string>> rows;
      // A null database yields no rows, so the mirror then starts empty.
      if (db != nullptr) rows = cache->Entries(db, name);
      return rows;
    });
    auto rows = co_await std::move(op);
    for (auto& [k, v] : rows) out->rows_.insert_or_assign(std::move(k), std::move(v));
  }
  co_return out;
}

std::pair<IPAddr, bool> CachefileStore::GetByHost(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(host);
  // Only values of 4 or 16 bytes are read as addresses; a row of any other length counts as
  // absent.
  if (it == rows_.end() || (it->second.size() != 4 && it->second.size() != 16)) return {};
  return {IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size()), true};
}

std::pair<std::string, bool> CachefileStore::GetByIP(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(cachefile::AddressBytes(ip));
  if (it == rows_.end()) return {};
  return {it->second, true};
}

void CachefileStore::PutByHost(const std::string& host, const IPAddr& ip) {
  if (!has_store_) return;
  {
    std::lock_guard lock(mu_);
    rows_.insert_or_assign(host, cachefile::AddressBytes(ip));
  }
  store_.PutByHost(host, ip);
}

void CachefileStore::PutByIP(const IPAddr& ip, const std::string& host) {
  if (!has_store_) return;
  {
    std::lock_guard lock(mu_);
    rows_.insert_or_assign(cachefile::AddressBytes(ip), host);
  }
  store_.PutByIP(ip, host);
}

void CachefileStore::DelByIP(const IPAddr& ip) {
  if (!has_store_) return;
  {
    std::lock_guard lock(mu_);
    auto it = rows_.find(cachefile::AddressBytes(ip));
    if (it != rows_.end()) {
      // The name is copied so that the key does not refer into a row being erased. The second
      // erase goes by key because `it` would dangle if the first had removed that same row.
      if (!it->second.empty()) rows_.erase(std::string(it->second));
      rows_.erase(cachefile::AddressBytes(ip));
    }
  }
  store_.DelByIP(ip);
}

Status CachefileStore::FlushFakeIP() {
  if (!has_store_) return {};
  {
    std::lock_guard lock(mu_);
    rows_.clear();
  }
  // The deletion is only queued and its failure only logged, so success is reported once the
  // mirror is empty. The captured pointer keeps the cache object alive for the queued job.
  cache_->Post([cache = cache_, bucket = std::string(store_.Bucket())](sqlite3* db) {
    Status st = cache->Transaction(db, [&] { return cache->DeleteBucket(db, bucket); });
    if (!st) cache->LogWriteError(st.error());
  });
  return {};
}

// ---- Pool ----

Result<std::shared_ptr<Pool>> Pool::NewMemory(Prefix ipnet, int size) {
  auto range = Compute(ipnet);
  if (!range) return range.error();
  return std::make_shared<Pool>(std::move(ipnet), range->gateway, range->first, range->last,
                                std::make_shared<MemoryStore>(size), false);
}

Task<Result<std::shared_ptr<Pool>>> Pool::New(Prefix ipnet, int size, bool persistent,
                                              std::shared_ptr<cachefile::CacheFile> cache) {
  if (!persistent) co_return NewMemory(std::move(ipnet), size);
  auto range = Compute(ipnet);
  if (!range) co_return range.error();
  if (!cache) cache = cachefile::Cache();
  std::string_view bucket = ipnet.Addr().Is4() ? cachefile::kBucketFakeip : cachefile::kBucketFakeip6;
  auto store = co_await CachefileStore::Open(cache, bucket);
  auto pool = std::make_shared<Pool>(std::move(ipnet), range->gateway, range->first, range->last, std::move(store), true);
  pool->RestoreState();
  co_return pool;
}

// Runs before the pool is handed out and without taking mu_, since FlushFakeIP locks that
// non-recursive mutex itself.
void Pool::RestoreState() {
  if (!persistent_) return;
  if (store_->GetByHost(std::string(kCycleKey)).second) cycle_ = true;
  // Restoring is best effort: after a failed flush the pool goes on over what the store holds.
  if (auto [offset, ok] = store_->GetByHost(std::string(kOffsetKey)); ok) {
    if (ipnet_.Masked().Contains(offset)) {
      offset_ = offset;
    } else {
      (void)FlushFakeIP();
    }
  } else if (store_->Exist(first_)) {
    (void)FlushFakeIP();
  }
}

IPAddr Pool::Lookup(std::string_view host) {
  // Held across both the search and the allocation, otherwise two callers asking for one new name
  // could each allocate an address.
  std::lock_guard lock(mu_);
  std::string name = ToLowerASCII(host);
  if (auto [ip, ok] = store_->GetByHost(name); ok) return ip;
  IPAddr ip = Get(name);
  store_->PutByHost(name, ip);
  return ip;
}

IPAddr Pool::Get(const std::string& host) {
  offset_ = offset_.Next();
  if (!Less(offset_, last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // The previous holder's entries go before the address gets a new name; left in place, the old
  // name would still resolve to an address that now belongs to another.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::pair<std::string, bool> Pool::LookBack(const IPAddr& ip) {
  std::lock_guard lock(mu_);
  return store_->GetByIP(ip);
}

Status Pool::FlushFakeIP() {
  std::lock_guard lock(mu_);
  Status st = store_->FlushFakeIP();
  if (!st) return st;
  cycle_ = false;
  // One before first_, because Get advances before it hands out. When the store's flush fails,
  // position and flag stay as they were.
  offset_ = first_.Prev();
  return st;
}

void Pool::StoreState() {
  if (!persistent_) return;
  std::lock_guard lock(mu_);
  store_->PutByHost(std::string(kOffsetKey), offset_);
  // The value serves only as a well-formed address: GetByHost rejects other lengths, and
  // RestoreState looks just at whether the row exists.
  if (cycle_) store_->PutByHost(std::string(kCycleKey), offset_);
}

// ---- Skipper ----

Task<bool> Skipper::ShouldSkipped(std::string domain) const {
  // With rules present the first match decides and Host and Mode are not consulted; when none
  // matches, the name gets a fake address.
  if (!Rules.empty()) {
    constant::Metadata metadata;
    metadata.Host = domain;
    constant::RuleMatchHelper helper;
    for (const auto& rule : Rules) {
      auto m = co_await rule->Match(metadata, helper);
      if (m.matched) co_return rule->Adapter() == kRealIP;
    }
    co_return false;
  }
  bool matched = false;
  for (const auto& m : Host) {
    if (m->MatchDomain(domain)) {
      matched = true;
      break;
    }
  }
  // A whitelist names the domains that do get fake addresses, so there a miss skips; in the other
  // modes a hit does.
  co_return Mode == FilterMode::kWhitelist ? !matched : matched;
}

}  // namespace ferrox::component::fakeip
