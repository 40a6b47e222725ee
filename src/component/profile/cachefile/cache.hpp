// The cache file: a small persistent store next to the configuration (select groups' choices,
// fake-IP assignments, ETags of downloaded provider content, subscription information).
//
// One SQLite file, cache.db in the home directory, one connection per process used only on one
// strand of the blocking pool, the opening first. Writes are queued and forgotten (a failure is
// logged); reads are awaited, and see the writes queued before them. The store is optional: when
// it cannot be opened the engine runs on, writes do nothing and reads come back empty.
//
// Writes leave the queue in transactions of up to kWritesPerTransaction: one commit per write
// (a sync of the file each) kept up with only some 140 fake-IP names a second. Selections, ETags
// and subscription information go ahead of queued fake-IP writes (they touch other buckets), so a
// choice the user just made is not stuck behind a burst of new names. Fake-IP writes are bounded:
// past kMaxQueuedFakeIpWrites of one kind new ones are dropped (the pool keeps its names in
// memory; the file only lets them outlive a restart); nothing else is ever dropped.
//
// The opening takes the store's lock for the life of the process; a second process waits at
// most one second for it, then runs without a cache and leaves the file alone. A file that is
// not a valid store is removed (with its journal and WAL sidecars) and created anew.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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

// Queued writes committed together.
inline constexpr size_t kWritesPerTransaction = 1024;
// Queued fake-IP puts, and deletions, each at most.
inline constexpr size_t kMaxQueuedFakeIpWrites = 16384;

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

  // Runs `fn(db)` on the store's strand, after every write queued so far, and resumes the caller
  // with its result. `db` is null when there is no store. With `urgent_only` the queued fake-IP
  // and Post writes may still wait: for reads of the buckets only the urgent writes touch.
  template <typename Fn>
  auto OnStore(Fn fn, bool urgent_only = false) -> Task<decltype(fn(static_cast<sqlite3*>(nullptr)))>;
  // Queues the write `fn(db)` behind the fake-IP writes (only when there is a store) and returns at
  // once.
  template <typename Fn>
  void Post(Fn fn);
  // Writes queued and not yet applied.
  size_t QueuedWrites();

  // Store primitives; call only on the store's strand.
  std::optional<std::string> Get(sqlite3* db, std::string_view bucket, std::string_view key);
  // Every (key, value) pair of a bucket.
  std::vector<std::pair<std::string, std::string>> Entries(sqlite3* db, std::string_view bucket);
  Status Put(sqlite3* db, std::string_view bucket, std::string_view key, std::string_view value);
  Status Delete(sqlite3* db, std::string_view bucket, std::string_view key);
  Status DeleteBucket(sqlite3* db, std::string_view bucket);
  // Runs `body` inside one write transaction (committed when it succeeds); inside a batch of
  // queued writes, a savepoint of it.
  Status Transaction(sqlite3* db, const std::function<Status()>& body);
  // Logs "[CacheFile] write cache to <file> failed: <err>" for a failed write.
  void LogWriteError(const Error& err) const;

 private:
  friend class FakeIpStore;
  // kUrgent writes go ahead of the others; the fake-IP kinds are bounded.
  enum class WriteKind { kUrgent, kOrdered, kFakeIpPut, kFakeIpDelete };
  using Write = std::function<void(sqlite3*)>;
  struct Queued {
    WriteKind kind;
    Write write;
  };
  struct WriteQueue {
    std::mutex mu;
    std::deque<Write> urgent;
    std::deque<Queued> ordered;
    size_t puts = 0, deletions = 0;  // fake-IP writes in `ordered`
    bool scheduled = false;          // a DrainWrites is on its way
    bool dropping = false;           // the bound was met (logged once until the queue empties)
  };

  CacheFile(std::string file, boost::asio::thread_pool& pool);
  void OpenOnStrand();
  void QueueWrite(WriteKind kind, Write write);
  // Moves every urgent write and up to `max_ordered` others into `batch`; false when the queue is
  // then empty (the drain's turn is over).
  bool TakeWrites(std::vector<Write>& batch, size_t max_ordered);
  // On the strand: one transaction of queued writes, then the next turn behind whatever was
  // queued on the strand meanwhile.
  void DrainWrites();
  // On the strand: every queued write (or only the urgent ones), before a read or the closing.
  void ApplyQueuedWrites(bool urgent_only);
  void ApplyWrites(std::vector<Write>& batch);

  std::string file_;
  StoreExecutor strand_;
  sqlite3* db_ = nullptr;  // touched only on strand_
  WriteQueue writes_;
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
auto CacheFile::OnStore(Fn fn, bool urgent_only) -> Task<decltype(fn(static_cast<sqlite3*>(nullptr)))> {
  using T = decltype(fn(static_cast<sqlite3*>(nullptr)));
  // The operation is built outside the co_await expression: g++ 12 destroys temporaries with
  // captures inside such an expression twice.
  auto self = shared_from_this();
  auto op = boost::asio::co_spawn(
      strand_,
      [self, fn = std::move(fn), urgent_only]() mutable -> Task<T> {
        self->ApplyQueuedWrites(urgent_only);
        co_return fn(self->db_);
      },
      boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

template <typename Fn>
void CacheFile::Post(Fn fn) {
  QueueWrite(WriteKind::kOrdered, std::move(fn));
}

}  // namespace ferrox::component::profile::cachefile
