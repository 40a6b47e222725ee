/*
 * Keeps small key/value records in one SQLite table, split into named buckets, so that choices,
 * ETags, subscription details and fake-IP mappings outlast the process. The connection is opened
 * and used on a strand of the thread pool, which runs one job at a time. Setters append closures
 * to a mutex-guarded queue and return at once; a drain job on the strand applies them in batches,
 * one transaction for a batch of several. Getters run on the strand through OnStore and are
 * awaited. When the file cannot be opened db_ stays null: reads then find nothing and queued
 * writes are discarded.
 */
#include "component/profile/cachefile/cache.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/file_calls.hpp"
#include "constant/settings.hpp"
#include "log/log.hpp"

namespace ferrox::component::profile::cachefile {

namespace {

constexpr std::string_view kLogRemoveFailed = "[CacheFile] remove invalid cache file error: {}";
constexpr std::string_view kLogRemoved = "[CacheFile] remove invalid cache file and create new one";
constexpr std::string_view kLogOpenFailed = "[CacheFile] can't open cache file: {}";
constexpr std::string_view kLogWriteFailed = "[CacheFile] write cache to {} failed: {}";
constexpr std::string_view kLogDropping = "[CacheFile] writes to {} fall behind: new fake-IP entries are not stored";

// How long a second process waits for the lock of a live store.
constexpr int kLockWaitMs = 1000;

// The primary key (name, key) is what lets INSERT OR REPLACE overwrite an entry, and it keeps a
// bucket's rows next to each other.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS bucket ("
    " name TEXT NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY (name, key)) WITHOUT ROWID";

// An open failure, with whether it means the file is not a valid store (then it is replaced).
struct OpenError {
  Error err;
  bool invalid_store = false;
};

// The low byte of an extended result code is its primary code: SQLITE_CORRUPT_VTAB is 267, and 267
// & 0xff is 11, SQLITE_CORRUPT. Other failures, such as a locked file, must not count, because an
// invalid store gets deleted.
bool IsInvalidStore(int code) {
  int primary = code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Call this before closing db: the message belongs to the connection. db is null when SQLite could
// not even allocate one, and then the text comes from the code alone.
OpenError SqliteError(sqlite3* db, int code) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return OpenError{Error::New(msg), IsInvalidStore(code)};
}

OpenError Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  return {};
}

// The store checks its own pages; anything but "ok" means the file cannot be trusted.
OpenError QuickCheck(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db, rc);
  OpenError result;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    std::string verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    // A bad verdict arrives as an ordinary row, not as an error code, so the store is marked
    // invalid by hand.
    if (verdict != "ok") result = OpenError{Error::New("quick_check: " + verdict), true};
  } else {
    result = SqliteError(db, rc);
  }
  sqlite3_finalize(st);
  return result;
}

// Opens the store and takes its lock for the life of the connection.
sqlite3* TryOpen(const std::string& file, OpenError& err) {
  // The file is created with the permission the store's users expect; SQLite would use 0644.
  int fd = os::OpenFile(file, O_RDWR | O_CREAT, 0666);
  if (fd < 0) {
    // invalid_store stays false, so a file that cannot be opened, for lack of permission for
    // instance, is left in place.
    err = OpenError{Error::Wrap("open " + file, Error::FromErrno(errno))};
    return nullptr;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so the strand must keep its users
  // apart.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    err = SqliteError(db, rc);
    // SQLite usually hands back a connection even when the open fails, and it still has to be
    // closed.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 1);
  const std::string busy = "PRAGMA busy_timeout=" + std::to_string(kLockWaitMs);
  // The order matters. The timeout comes first so that BEGIN waits for another holder. Exclusive
  // mode by itself locks nothing; the empty write transaction takes the lock, and in that mode
  // COMMIT does not give it up. A second process fails here as busy once the wait runs out, which
  // does not mark the file invalid.
  for (const char* sql : {busy.c_str(), "PRAGMA locking_mode=EXCLUSIVE", "BEGIN IMMEDIATE", "COMMIT"}) {
    err = Exec(db, sql);
    if (err.err) break;
  }
  // The check runs before the schema is applied, so no table is created in a damaged file.
  if (!err.err) err = QuickCheck(db);
  if (!err.err) err = Exec(db, kSchema);
  if (err.err) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// The side files must go with the store: SQLite could replay a leftover journal into the new file.
// A file that is already absent is fine; the first other failure stops the removal.
Status RemoveStoreFiles(const std::string& file) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::string path = file + suffix;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error::Wrap("remove " + path, Error::FromErrno(errno));
    }
  }
  return {};
}

// A prepared statement whose first error sticks. After a failed prepare or bind, further Bind
// calls do nothing and Step returns that error, so callers can chain the binds and test only Step.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  Statement& Bind(std::string_view v) {
    // Parameters count from 1, hence the increment before use. SQLITE_TRANSIENT makes SQLite copy
    // the bytes, so v may go away after the call. Bucket names are bound as blobs too, and SQLite
    // never treats a blob as equal to a text: a query that binds or spells the name as text would
    // match nothing.
    if (ok()) rc_ = sqlite3_bind_blob(st_, ++index_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return ok() ? sqlite3_step(st_) : rc_; }
  // Valid only after Step has returned SQLITE_ROW. SQLite gives a null pointer for a zero-length
  // blob, so an empty value comes back as an empty string.
  std::string Column(int i) {
    const void* data = sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    return data != nullptr ? std::string(static_cast<const char*>(data), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
  int index_ = 0;
};

// For statements that yield no rows: a returned row counts as a failure too.
Status StepDone(sqlite3* db, Statement& st) {
  int rc = st.Step();
  if (rc != SQLITE_DONE) return Error::New(sqlite3_errmsg(db));
  return {};
}

}  // namespace

// The raw address, 4 or 16 bytes, used both as a key and as a value in the fake-IP buckets.
std::string AddressBytes(const common::net::IPAddr& ip) {
  return std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
}

CacheFile::CacheFile(std::string file, boost::asio::thread_pool& pool)
    : file_(std::move(file)), strand_(boost::asio::make_strand(pool.get_executor())) {}

CacheFile::~CacheFile() {
  // Every queued operation holds a reference, so nothing can be using the store now.
  if (db_ != nullptr) sqlite3_close(db_);
}

// Returns before the file is open. The opening job is posted before the caller gets the object, so
// it is ahead of whatever the caller later puts on the strand.
std::shared_ptr<CacheFile> CacheFile::Open(std::string file, boost::asio::thread_pool& pool) {
  std::shared_ptr<CacheFile> cache(new CacheFile(std::move(file), pool));
  boost::asio::post(cache->strand_, [cache] { cache->OpenOnStrand(); });
  return cache;
}

// Only a file that SQLite reports as not a valid store is deleted, and the open is retried once.
// If the removal fails, err still holds the first open error and both are logged.
void CacheFile::OpenOnStrand() {
  OpenError err;
  db_ = TryOpen(file_, err);
  if (db_ == nullptr && err.invalid_store) {
    if (Status removed = RemoveStoreFiles(file_); !removed) {
      log::Warnln(kLogRemoveFailed, removed.error());
    } else {
      log::Infoln(kLogRemoved);
      db_ = TryOpen(file_, err);
    }
  }
  if (db_ == nullptr) log::Warnln(kLogOpenFailed, err.err);
}

// Runs behind the opening job, so the answer reflects how the open ended.
Task<bool> CacheFile::HasStore() {
  auto op = OnStore([](sqlite3* db) { return db != nullptr; });
  co_return co_await std::move(op);
}

void CacheFile::LogWriteError(const Error& err) const { log::Warnln(kLogWriteFailed, file_, err); }

// A read error looks the same as a missing key. A stored empty value is different: it comes back
// as an empty string, not as nullopt.
std::optional<std::string> CacheFile::Get(sqlite3* db, std::string_view bucket, std::string_view key) {
  Statement st(db, "SELECT value FROM bucket WHERE name = ? AND key = ?");
  st.Bind(bucket).Bind(key);
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return st.Column(0);
}

// Reading stops at the first step that is not a row, so an error midway returns the entries read
// so far.
std::vector<std::pair<std::string, std::string>> CacheFile::Entries(sqlite3* db, std::string_view bucket) {
  std::vector<std::pair<std::string, std::string>> out;
  Statement st(db, "SELECT key, value FROM bucket WHERE name = ?");
  st.Bind(bucket);
  while (st.Step() == SQLITE_ROW) out.emplace_back(st.Column(0), st.Column(1));
  return out;
}

Status CacheFile::Put(sqlite3* db, std::string_view bucket, std::string_view key, std::string_view value) {
  Statement st(db, "INSERT OR REPLACE INTO bucket (name, key, value) VALUES (?, ?, ?)");
  st.Bind(bucket).Bind(key).Bind(value);
  return StepDone(db, st);
}

// Deleting a key that is not there succeeds.
Status CacheFile::Delete(sqlite3* db, std::string_view bucket, std::string_view key) {
  Statement st(db, "DELETE FROM bucket WHERE name = ? AND key = ?");
  st.Bind(bucket).Bind(key);
  return StepDone(db, st);
}

Status CacheFile::DeleteBucket(sqlite3* db, std::string_view bucket) {
  Statement st(db, "DELETE FROM bucket WHERE name = ?");
  st.Bind(bucket);
  return StepDone(db, st);
}

// Runs body so that its changes are kept or undone together. SQLite has no nested BEGIN, so when
// ApplyWrites already has a transaction open, a savepoint takes its place. If the second of three
// batched writes fails in here, the first and third can still be committed.
Status CacheFile::Transaction(sqlite3* db, const std::function<Status()>& body) {
  if (sqlite3_get_autocommit(db) == 0) {
    // Inside a batch of queued writes: a failure undoes this body only.
    if (sqlite3_exec(db, "SAVEPOINT body", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Error::New(sqlite3_errmsg(db));
    }
    Status st = body();
    if (!st) sqlite3_exec(db, "ROLLBACK TO body", nullptr, nullptr, nullptr);
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so it is released after a
    // failure as well.
    sqlite3_exec(db, "RELEASE body", nullptr, nullptr, nullptr);
    return st;
  }
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Error::New(sqlite3_errmsg(db));
  }
  Status st = body();
  if (!st) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return st;
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error err = Error::New(sqlite3_errmsg(db));
    // A failed COMMIT can leave the transaction open, and later writes would then land inside it.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  return {};
}

size_t CacheFile::QueuedWrites() {
  std::lock_guard lock(writes_.mu);
  return writes_.urgent.size() + writes_.ordered.size();
}

// May be called from any thread. Puts and deletions of fake IPs are counted separately, so a
// backlog of puts does not block deletions. At the limit the new write is dropped and the queued
// ones stay; other kinds have no limit.
void CacheFile::QueueWrite(WriteKind kind, Write write) {
  bool first_drop = false;
  bool post = false;
  {
    std::lock_guard lock(writes_.mu);
    WriteQueue& q = writes_;
    size_t* bounded = kind == WriteKind::kFakeIpPut ? &q.puts : kind == WriteKind::kFakeIpDelete ? &q.deletions : nullptr;
    if (bounded != nullptr && *bounded >= kMaxQueuedFakeIpWrites) {
      // exchange returns the old flag, so one warning covers a run of drops. TakeWrites clears the
      // flag once the ordered queue is empty.
      first_drop = !std::exchange(q.dropping, true);
    } else {
      if (bounded != nullptr) ++*bounded;
      if (kind == WriteKind::kUrgent) {
        q.urgent.push_back(std::move(write));
      } else {
        q.ordered.push_back({kind, std::move(write)});
      }
      // At most the first write after an idle spell posts a drain job; while scheduled is set,
      // later writes rely on that job.
      post = !std::exchange(q.scheduled, true);
    }
  }
  if (first_drop) log::Warnln(kLogDropping, file_);
  // Posted after the mutex is released. self keeps the cache alive until the job ends, which the
  // raw pointers inside the queued writes depend on.
  if (post) boost::asio::post(strand_, [self = shared_from_this()] { self->DrainWrites(); });
}

// Moves out the urgent writes, then up to max_ordered others from the front, so urgent writes
// overtake. With 2 urgent, 5 ordered and a limit of 3, the batch gets 5 writes, 2 stay and the
// result is true. On true, scheduled stays set and a drain job must still follow.
bool CacheFile::TakeWrites(std::vector<Write>& batch, size_t max_ordered) {
  std::lock_guard lock(writes_.mu);
  WriteQueue& q = writes_;
  for (; !q.urgent.empty(); q.urgent.pop_front()) batch.push_back(std::move(q.urgent.front()));
  for (size_t n = 0; n < max_ordered && !q.ordered.empty(); ++n, q.ordered.pop_front()) {
    Queued& w = q.ordered.front();
    // The counters drop when a write is taken, not when it is applied, so room for new ones opens
    // at once.
    if (w.kind == WriteKind::kFakeIpPut) --q.puts;
    if (w.kind == WriteKind::kFakeIpDelete) --q.deletions;
    batch.push_back(std::move(w.write));
  }
  if (!q.ordered.empty()) return true;
  q.dropping = false;
  q.scheduled = false;
  return false;
}

// A single write needs no explicit transaction. If BEGIN fails, the writes still run, each
// committing by itself. Writes log their own errors; a failed COMMIT loses the whole batch and is
// logged here.
void CacheFile::ApplyWrites(std::vector<Write>& batch) {
  if (db_ != nullptr && !batch.empty()) {
    const bool tx = batch.size() > 1 && sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (Write& w : batch) w(db_);
    if (tx && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      LogWriteError(Error::New(sqlite3_errmsg(db_)));
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  batch.clear();
}

void CacheFile::DrainWrites() {
  std::vector<Write> batch;
  const bool more = TakeWrites(batch, kWritesPerTransaction);
  ApplyWrites(batch);
  // Posting again instead of looping lets other jobs on the strand run between batches.
  if (more) boost::asio::post(strand_, [self = shared_from_this()] { self->DrainWrites(); });
}

void CacheFile::ApplyQueuedWrites(bool urgent_only) {
  std::vector<Write> batch;
  // The result can be ignored: while ordered writes remain, scheduled is still set and the drain
  // job posted earlier takes them. If this call empties the queue, that job simply finds less to
  // do.
  TakeWrites(batch, urgent_only ? 0 : SIZE_MAX);
  ApplyWrites(batch);
}

// The setting is read now, not when the write runs, so turning it off later does not cancel a
// queued choice.
void CacheFile::SetSelected(std::string group, std::string member) {
  if (!constant::CurrentSettings()->store_selected) return;
  QueueWrite(WriteKind::kUrgent, [this, group = std::move(group), member = std::move(member)](sqlite3* db) {
    if (Status st = Put(db, kBucketSelected, group, member); !st) LogWriteError(st.error());
  });
}

// nullopt means the setting is off or there is no store; an empty map means that nothing was
// saved.
Task<std::optional<std::map<std::string, std::string>>> CacheFile::SelectedMap() {
  if (!constant::CurrentSettings()->store_selected) co_return std::nullopt;
  auto op = OnStore([](sqlite3* db) -> std::optional<std::map<std::string, std::string>> {
    if (db == nullptr) return std::nullopt;
    std::map<std::string, std::string> out;
    Statement st(db, "SELECT key, value FROM bucket WHERE name = ?");
    st.Bind(kBucketSelected);
    while (st.Step() == SQLITE_ROW) out.emplace(st.Column(0), st.Column(1));
    return out;
  }, true);
  co_return co_await std::move(op);
}

void CacheFile::SetETagWithHash(std::string url, EtagWithHash record) {
  QueueWrite(WriteKind::kUrgent, [this, url = std::move(url), record = std::move(record)](sqlite3* db) {
    if (Status st = Put(db, kBucketETag, url, EncodeEtagWithHash(record)); !st) LogWriteError(st.error());
  });
}

// Without a store or a record for the URL, the result is a default-constructed EtagWithHash.
Task<EtagWithHash> CacheFile::GetETagWithHash(std::string url) {
  auto op = OnStore([this, url = std::move(url)](sqlite3* db) {
    EtagWithHash out;
    if (db == nullptr) return out;
    if (auto raw = Get(db, kBucketETag, url)) DecodeEtagWithHash(*raw, out);
    return out;
  }, true);
  co_return co_await std::move(op);
}

void CacheFile::SetSubscriptionInfo(std::string provider, std::string info) {
  QueueWrite(WriteKind::kUrgent, [this, provider = std::move(provider), info = std::move(info)](sqlite3* db) {
    if (Status st = Put(db, kBucketSubscriptionInfo, provider, info); !st) LogWriteError(st.error());
  });
}

Task<std::string> CacheFile::GetSubscriptionInfo(std::string provider) {
  auto op = OnStore([this, provider = std::move(provider)](sqlite3* db) {
    if (db == nullptr) return std::string();
    // No entry and a stored empty text both read as "".
    return Get(db, kBucketSubscriptionInfo, provider).value_or("");
  }, true);
  co_return co_await std::move(op);
}

FakeIpStore CacheFile::FakeIpStore4() { return FakeIpStore(shared_from_this(), kBucketFakeip); }
FakeIpStore CacheFile::FakeIpStore6() { return FakeIpStore(shared_from_this(), kBucketFakeip6); }

// With db_ null, later reads find nothing, later queued writes are discarded and a second Close
// succeeds.
Task<Status> CacheFile::Close() {
  auto op = OnStore([this](sqlite3* db) -> Status {
    if (db == nullptr) return {};
    int rc = sqlite3_close(db);
    db_ = nullptr;
    if (rc != SQLITE_OK) return Error::New(sqlite3_errstr(rc));
    return {};
  });
  co_return co_await std::move(op);
}

Task<std::pair<common::net::IPAddr, bool>> FakeIpStore::GetByHost(std::string host) {
  auto op = cache_->OnStore([cache = cache_, bucket = bucket_, host = std::move(host)](sqlite3* db) {
    std::pair<common::net::IPAddr, bool> out{};
    if (db == nullptr) return out;
    auto raw = cache->Get(db, bucket, host);
    // An address is 4 or 16 bytes; a value of another length is reported as not found.
    if (!raw || (raw->size() != 4 && raw->size() != 16)) return out;
    out.first = common::net::IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(raw->data()), raw->size());
    out.second = true;
    return out;
  });
  co_return co_await std::move(op);
}

void FakeIpStore::PutByHost(std::string host, const common::net::IPAddr& ip) {
  // The closure sits in the cache's own queue, so it holds a raw pointer: a shared one would make
  // the cache own itself. The host and the address bytes are copied because the write runs later.
  cache_->QueueWrite(CacheFile::WriteKind::kFakeIpPut, [cache = cache_.get(), bucket = bucket_, host = std::move(host), bytes = AddressBytes(ip)](sqlite3* db) {
    if (Status st = cache->Put(db, bucket, host, bytes); !st) cache->LogWriteError(st.error());
  });
}

Task<std::pair<std::string, bool>> FakeIpStore::GetByIP(common::net::IPAddr ip) {
  auto op = cache_->OnStore([cache = cache_, bucket = bucket_, bytes = AddressBytes(ip)](sqlite3* db) {
    std::pair<std::string, bool> out{};
    if (db == nullptr) return out;
    if (auto host = cache->Get(db, bucket, bytes)) out = {std::move(*host), true};
    return out;
  });
  co_return co_await std::move(op);
}

// The reverse direction of PutByHost, stored in the same bucket. Neither call writes the other's
// entry, so a full mapping takes both.
void FakeIpStore::PutByIP(const common::net::IPAddr& ip, std::string host) {
  cache_->QueueWrite(CacheFile::WriteKind::kFakeIpPut, [cache = cache_.get(), bucket = bucket_, bytes = AddressBytes(ip), host = std::move(host)](sqlite3* db) {
    if (Status st = cache->Put(db, bucket, bytes, host); !st) cache->LogWriteError(st.error());
  });
}

void FakeIpStore::DelByIP(const common::net::IPAddr& ip) {
  cache_->QueueWrite(CacheFile::WriteKind::kFakeIpDelete, [cache = cache_.get(), bucket = bucket_, bytes = AddressBytes(ip)](sqlite3* db) {
    Status st = cache->Transaction(db, [&]() -> Status {
      // The host has to be read before the address entry is deleted, as that entry is the only
      // link to the host's own key here. Without one, only the address key is deleted.
      std::string host = cache->Get(db, bucket, bytes).value_or("");
      Status del = cache->Delete(db, bucket, bytes);
      if (!host.empty()) del = cache->Delete(db, bucket, host);
      return del;
    });
    if (!st) cache->LogWriteError(st.error());
  });
}

// Empties the bucket of this address family; the other family keeps its entries.
Task<Status> FakeIpStore::FlushFakeIP() {
  auto op = cache_->OnStore([cache = cache_, bucket = bucket_](sqlite3* db) -> Status {
    if (db == nullptr) return {};
    return cache->Transaction(db, [&] { return cache->DeleteBucket(db, bucket); });
  });
  co_return co_await std::move(op);
}

// Closes the shared cache, not just this view: the other family's store and the other buckets lose
// it too.
Task<Status> FakeIpStore::Close() {
  auto op = cache_->Close();
  co_return co_await std::move(op);
}

}  // namespace ferrox::component::profile::cachefile
