// The cache file: a small persistent store next to the configuration (select groups' choices,
// fake-IP assignments, ETags of downloaded provider content, subscription information).
//
// One SQLite file, cache.db in the home directory, one connection per process used only on one
// strand of the blocking pool: every operation is queued there in call order, the opening first.
// Writes are posted and forgotten (a failure is logged); reads are awaited. The store is
// optional: when it cannot be opened the engine runs on, writes do nothing and reads come back
// empty.
//
// The opening takes the store's lock for the life of the process; a second process waits at
// most one second for it, then runs without a cache and leaves the file alone. A file that is
// not a valid store is removed (with its journal and WAL sidecars) and created anew.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/netip.hpp"
#include "component/profile/cachefile/etag.hpp"

struct sqlite3;

namespace ferrox::component::profile::cachefile {

class FakeIpStore;

// Bucket names as stored.
inline constexpr std::string_view kBucketSelected = "selected";
inline constexpr std::string_view kBucketFakeip = "fakeip";
inline constexpr std::string_view kBucketFakeip6 = "fakeip6";
inline constexpr std::string_view kBucketETag = "etag";
inline constexpr std::string_view kBucketSubscriptionInfo = "subscriptioninfo";

class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  using StoreExecutor = boost::asio::strand<boost::asio::thread_pool::executor_type>;

  // Queues the opening of the store at `file` on `pool`. Returns at once.
  static std::shared_ptr<CacheFile> Open(std::string file, boost::asio::thread_pool& pool);
  ~CacheFile();

  // The store's file path.
  const std::string& Path() const { return file_; }
  // Whether the opening left a store (waits for the opening).
  Task<bool> HasStore();

  // group → chosen member; gated by the store-selected switch.
  void SetSelected(std::string group, std::string member);
  // Every pair of "selected"; none when the switch is off or there is no store.
  Task<std::optional<std::map<std::string, std::string>>> SelectedMap();

  void SetETagWithHash(std::string url, EtagWithHash record);
  // The zero record when absent; the fields decoded so far when the stored bytes are damaged.
  Task<EtagWithHash> GetETagWithHash(std::string url);

  void SetSubscriptionInfo(std::string provider, std::string info);
  Task<std::string> GetSubscriptionInfo(std::string provider);

  FakeIpStore FakeIpStore4();
  FakeIpStore FakeIpStore6();

  // Closes the store; later operations do nothing.
  Task<Status> Close();

  // Runs `fn(db)` on the store's strand and resumes the caller with its result. `db` is null when
  // there is no store.
  template <typename Fn>
  auto OnStore(Fn fn) -> Task<decltype(fn(static_cast<sqlite3*>(nullptr)))>;
  // Queues `fn(db)` on the store's strand (only when there is a store) and returns at once.
  template <typename Fn>
  void Post(Fn fn);

  // Store primitives; call only on the store's strand.
  std::optional<std::string> Get(sqlite3* db, std::string_view bucket, std::string_view key);
  Status Put(sqlite3* db, std::string_view bucket, std::string_view key, std::string_view value);
  Status Delete(sqlite3* db, std::string_view bucket, std::string_view key);
  Status DeleteBucket(sqlite3* db, std::string_view bucket);
  // Runs `body` inside one write transaction (committed when it succeeds).
  Status Transaction(sqlite3* db, const std::function<Status()>& body);
  // Logs "[CacheFile] write cache to <file> failed: <err>" for a failed write.
  void LogWriteError(const Error& err) const;

 private:
  CacheFile(std::string file, boost::asio::thread_pool& pool);
  void OpenOnStrand();

  std::string file_;
  StoreExecutor strand_;
  sqlite3* db_ = nullptr;  // touched only on strand_
};

// The fake-IP pool's view of one of the two fake-IP buckets.
class FakeIpStore {
 public:
  FakeIpStore(std::shared_ptr<CacheFile> cache, std::string_view bucket) : cache_(std::move(cache)), bucket_(bucket) {}

  // The address stored for `host`: 4 bytes give IPv4, 16 bytes IPv6 as stored; otherwise not found.
  Task<std::pair<common::net::IPAddr, bool>> GetByHost(std::string host);
  void PutByHost(std::string host, const common::net::IPAddr& ip);
  Task<std::pair<std::string, bool>> GetByIP(common::net::IPAddr ip);
  void PutByIP(const common::net::IPAddr& ip, std::string host);
  // Deletes the address key and, when it named a host, that host's key, in one transaction.
  void DelByIP(const common::net::IPAddr& ip);
  // Deletes this store's whole bucket. Without a store: nothing, no error.
  Task<Status> FlushFakeIP();
  // Closes the shared store (the whole file).
  Task<Status> Close();

  std::string_view Bucket() const { return bucket_; }

 private:
  std::shared_ptr<CacheFile> cache_;
  std::string_view bucket_;
};

// The process's cache file, opened at the home directory's cache.db on the first call (the
// home directory as it stands then). Later calls return the same object.
std::shared_ptr<CacheFile> Cache();

// Address bytes as stored: 4 for IPv4, 16 for IPv6 (zone dropped), none for the unset address.
std::string AddressBytes(const common::net::IPAddr& ip);

// ---- implementation ----

template <typename Fn>
auto CacheFile::OnStore(Fn fn) -> Task<decltype(fn(static_cast<sqlite3*>(nullptr)))> {
  using T = decltype(fn(static_cast<sqlite3*>(nullptr)));
  // The operation is built outside the co_await expression: g++ 12 destroys temporaries with
  // captures inside such an expression twice.
  auto self = shared_from_this();
  auto op = boost::asio::co_spawn(
      strand_, [self, fn = std::move(fn)]() mutable -> Task<T> { co_return fn(self->db_); },
      boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

template <typename Fn>
void CacheFile::Post(Fn fn) {
  boost::asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
    if (self->db_ != nullptr) fn(self->db_);
  });
}

}  // namespace ferrox::component::profile::cachefile
