// The fake-IP pool: hands out addresses from a configured range in place of real answers and
// remembers the name behind each one, in a bounded memory store or in the cache file.
//
// A persistent pool keeps its bucket of the cache file mirrored in memory (read once when the pool
// is made; this process holds the file's exclusive lock, so nobody else changes the bucket) and
// posts every change to the file (a failed write is logged by the cache file). Lookups thus never
// wait for the disk, and the mirror answers exactly what the bucket would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/lru/lrucache.hpp"
#include "common/net/netip.hpp"
#include "component/profile/cachefile/cache.hpp"
#include "constant/rule.hpp"

namespace ferrox::component::fakeip {

using common::net::IPAddr;
using common::net::Prefix;

// "ipnet don't have valid ip"
const Error& ErrInvalidRange();

class Store {
 public:
  virtual ~Store() = default;
  virtual void CloneTo(Store& other) = 0;
  virtual void DelByIP(const IPAddr& ip) = 0;
  virtual bool Exist(const IPAddr& ip) = 0;
  virtual Status FlushFakeIP() = 0;
  virtual std::pair<IPAddr, bool> GetByHost(const std::string& host) = 0;
  virtual std::pair<std::string, bool> GetByIP(const IPAddr& ip) = 0;
  virtual void PutByHost(const std::string& host, const IPAddr& ip) = 0;
  virtual void PutByIP(const IPAddr& ip, const std::string& host) = 0;
};

// Two LRU caches that evict independently.
class MemoryStore : public Store {
 public:
  explicit MemoryStore(int size) : cache_ip_(common::lru::WithSize(size)), cache_host_(common::lru::WithSize(size)) {}
  void CloneTo(Store& other) override;
  void DelByIP(const IPAddr& ip) override;
  bool Exist(const IPAddr& ip) override { return cache_host_.Exist(ip); }
  Status FlushFakeIP() override;
  std::pair<IPAddr, bool> GetByHost(const std::string& host) override;
  std::pair<std::string, bool> GetByIP(const IPAddr& ip) override;
  void PutByHost(const std::string& host, const IPAddr& ip) override { cache_ip_.Set(host, ip); }
  void PutByIP(const IPAddr& ip, const std::string& host) override { cache_host_.Set(ip, host); }

 private:
  common::lru::LruCache<std::string, IPAddr> cache_ip_;    // host → address
  common::lru::LruCache<IPAddr, std::string> cache_host_;  // address → host
};

// One fake-IP bucket of the cache file, mirrored in memory.
class CachefileStore : public Store {
 public:
  // Reads the bucket; without a store the mirror stays empty and writes go nowhere.
  static Task<std::shared_ptr<CachefileStore>> Open(std::shared_ptr<profile::cachefile::CacheFile> cache,
                                                    std::string_view bucket);
  void CloneTo(Store&) override {}
  void DelByIP(const IPAddr& ip) override;
  bool Exist(const IPAddr& ip) override { return GetByIP(ip).second; }
  Status FlushFakeIP() override;
  std::pair<IPAddr, bool> GetByHost(const std::string& host) override;
  std::pair<std::string, bool> GetByIP(const IPAddr& ip) override;
  void PutByHost(const std::string& host, const IPAddr& ip) override;
  void PutByIP(const IPAddr& ip, const std::string& host) override;

 private:
  CachefileStore(std::shared_ptr<profile::cachefile::CacheFile> cache, std::string_view bucket, bool has_store)
      : cache_(std::move(cache)), store_(cache_, bucket), has_store_(has_store) {}
  std::shared_ptr<profile::cachefile::CacheFile> cache_;
  profile::cachefile::FakeIpStore store_;
  bool has_store_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> rows_;  // the bucket: key bytes → value bytes
};

class Pool {
 public:
  // Memory store of `size` entries per direction, or (persistent) the "fakeip"/"fakeip6" bucket of
  // `cache` (the process's cache file when null).
  static Task<Result<std::shared_ptr<Pool>>> New(Prefix ipnet, int size, bool persistent,
                                                 std::shared_ptr<profile::cachefile::CacheFile> cache = nullptr);
  // The memory-store pool needs no waiting.
  static Result<std::shared_ptr<Pool>> NewMemory(Prefix ipnet, int size);

  IPAddr Lookup(std::string_view host);
  std::pair<std::string, bool> LookBack(const IPAddr& ip);
  Status FlushFakeIP();
  void StoreState();

  const IPAddr& Gateway() const { return gateway_; }
  const IPAddr& Broadcast() const { return last_; }
  const Prefix& IPNet() const { return ipnet_; }
  Store& GetStore() { return *store_; }

  Pool(Prefix ipnet, IPAddr gateway, IPAddr first, IPAddr last, std::shared_ptr<Store> store, bool persistent)
      : gateway_(std::move(gateway)), first_(std::move(first)), last_(std::move(last)), offset_(first_.Prev()),
        ipnet_(std::move(ipnet)), store_(std::move(store)), persistent_(persistent) {}

 private:
  void RestoreState();
  IPAddr Get(const std::string& host);

  IPAddr gateway_;
  IPAddr first_;
  IPAddr last_;
  IPAddr offset_;
  bool cycle_ = false;
  std::mutex mu_;
  Prefix ipnet_;
  std::shared_ptr<Store> store_;
  bool persistent_;
};
using PoolPtr = std::shared_ptr<Pool>;

enum class FilterMode { kBlacklist = 0, kWhitelist = 1, kRule = 2 };

// Decides which names get real answers in fake-ip mode.
struct Skipper {
  std::vector<constant::RulePtr> Rules;  // rule mode: targets "fake-ip" / "real-ip"
  std::vector<std::shared_ptr<const constant::DomainMatcher>> Host;
  FilterMode Mode = FilterMode::kBlacklist;

  Task<bool> ShouldSkipped(std::string domain) const;
};

}  // namespace ferrox::component::fakeip
