// Map: a concurrent hash map from K to V for many tasks at once, without a map-wide lock.
//
// Lookups (Load, and the unlocked probe of the writers) take no lock and never wait: they pin the
// thread in the reclamation epoch (common/xsync/epoch.hpp) and read the table, the slot tags, the
// slot pointers and the chain pointers atomically. A writer locks only the root bucket of its
// key's chain. Entries are immutable once published; a changed value is published as a new entry
// and the old one is retired to the epoch scheme, as are removed entries and replaced tables.
//
// When chains fill up (more than 3.75 entries per bucket) the table doubles; when a delete
// empties a bucket and the map holds few entries it halves; Clear swaps in an empty table. The
// task that starts a resize copies buckets itself, and writers that run into a running resize help
// copy chunks of buckets (up to ResizeHelperLimit() of them) and then wait for its end. Readers
// never take part: they keep reading the old table until the new one is published.
//
// A default-constructed Map is empty and builds its first table on its first operation. The
// factory of LoadOrStoreFn runs with the key's root bucket locked and must not use the same map;
// the visitor of Range runs with no lock held and may call anything.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/xsync/bucket_mutex.hpp"
#include "common/xsync/epoch.hpp"
#include "common/xsync/hash.hpp"

namespace ferrox::common::xsync {

// What a compute callback asks for.
enum class ComputeOp : int {
  kKeep = 0,    // change nothing
  kSet = 1,     // store the returned value (insert or replace)
  kDelete = 2,  // remove the key
};

enum class MapResizeHint : int { kGrow = 0, kShrink = 1, kClear = 2 };

namespace map_detail {

constexpr int kEntriesPerBucket = 5;
constexpr uint64_t kDefaultMeta = 0x8080808080808080ull;
constexpr uint64_t kMetaMask = 0x8080808080ull;  // the high bit of each of the five slot bytes
constexpr uint8_t kEmptySlot = 0x80;
constexpr double kLoadFactor = 0.75;
constexpr size_t kMinTableLen = 32;
constexpr size_t kShrinkFraction = 128;
constexpr size_t kMinStripes = 8;
constexpr size_t kMaxStripes = 32;
constexpr uint64_t kHelperMask = 0x1f;
constexpr uint64_t kRunning = 0x20;
constexpr int64_t kMinTransferStride = 64;
constexpr size_t kRangeBuffer = 80;

inline uint64_t Broadcast(uint8_t b) { return 0x0101010101010101ull * b; }
// High bit set in every byte of the five slot bytes of `w` that is zero.
inline uint64_t MarkZeroBytes(uint64_t w) { return (w - 0x0101010101010101ull) & ~w & kMetaMask; }
inline int FirstMarkedByte(uint64_t marked) { return std::countr_zero(marked) >> 3; }
inline uint64_t SetByte(uint64_t w, uint8_t b, int idx) {
  const int shift = idx * 8;
  return (w & ~(uint64_t{0xff} << shift)) | (uint64_t{b} << shift);
}
inline size_t StripesFor(size_t buckets) { return std::clamp(buckets / 1024, kMinStripes, kMaxStripes); }

// Helpers that may copy buckets beside the owner of a resize, for `parallelism` processors.
inline int ResizeHelperLimit(unsigned parallelism) {
  return std::clamp(static_cast<int>(parallelism) - 1, 1, 31);
}

}  // namespace map_detail

// The process's limit on resize helpers: one less than the logical processors, 1 to 31.
inline int ResizeHelperLimit() {
  static const int kLimit = map_detail::ResizeHelperLimit(std::max(1u, std::thread::hardware_concurrency()));
  return kLimit;
}

template <typename K, typename V, typename Hash = SeededHash<K>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() {
    if (Table* t = table_.load(std::memory_order_acquire)) {
      t->FreeEntries();
      delete t;
    }
  }

  // The value under `key` and true, or V{} and false. Never locks, never waits.
  std::pair<V, bool> Load(const K& key) {
    epoch::Guard guard;
    return Find(CurrentTable(), key);
  }

  // Sets `key` to `value`, inserting or replacing.
  void Store(const K& key, V value) {
    Compute(key, [&](const V&, bool) { return std::pair{value, ComputeOp::kSet}; }, Probe::kNone);
  }

  // The present value and true, or stores `value` and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return Compute(
        key, [&](const V& cur, bool present) {
          return present ? std::pair{cur, ComputeOp::kKeep} : std::pair{value, ComputeOp::kSet};
        },
        Probe::kReturnIfFound);
  }

  // The present value and true (without calling `factory`), or stores factory() and returns it
  // with false. The factory is called at most once, with the key's bucket locked.
  template <typename F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& factory) {
    return Compute(
        key, [&](const V& cur, bool present) {
          return present ? std::pair{cur, ComputeOp::kKeep} : std::pair{V(factory()), ComputeOp::kSet};
        },
        Probe::kReturnIfFound);
  }

  // Removes `key`, returning its former value and true; V{} and false when absent.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    return Compute(key, [](const V& cur, bool) { return std::pair{cur, ComputeOp::kDelete}; },
                   Probe::kReturnIfNotFound);
  }

  // Calls f(key, value) for the entries until f returns false. Each entry is visited at most once;
  // entries stored or removed meanwhile may or may not be seen.
  template <typename F>
  void Range(F&& f) {
    epoch::Guard guard;
    Table* t = CurrentTable();
    std::vector<Entry*> entries;
    entries.reserve(map_detail::kRangeBuffer);
    for (size_t i = 0; i < t->n; ++i) {
      Bucket* root = &t->buckets[i];
      {
        std::lock_guard lock(root->mu);
        for (Bucket* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
          for (auto& slot : b->entries) {
            if (Entry* e = slot.load(std::memory_order_relaxed)) entries.push_back(e);
          }
        }
      }
      for (Entry* e : entries) {
        if (!f(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
      }
      entries.clear();
    }
  }

  // The number of entries; not a consistent snapshot while writers run.
  int64_t Size() {
    epoch::Guard guard;
    return CurrentTable()->SumSize();
  }

  // Replaces the contents with an empty table. When another resize is running, helps it, waits
  // for its end and leaves the entries in place.
  void Clear() {
    epoch::Guard guard;
    Resize(CurrentTable(), MapResizeHint::kClear);
  }

  // The current table's shape, for tests and diagnostics.
  struct TableInfo {
    size_t buckets;
    size_t stripes;
    uint64_t seed;
    int64_t total_growths;
    int64_t total_shrinks;
  };
  TableInfo Info() {
    epoch::Guard guard;
    Table* t = CurrentTable();
    return {t->n, t->nstripes, t->seed, total_growths_.load(std::memory_order_relaxed),
            total_shrinks_.load(std::memory_order_relaxed)};
  }

 private:
  enum class Probe { kNone, kReturnIfFound, kReturnIfNotFound };

  struct Entry {
    K key;
    V value;
  };

  struct alignas(64) Bucket {
    std::atomic<uint64_t> meta{map_detail::kDefaultMeta};
    BucketMutex mu;  // used in root buckets only: it guards the whole chain for writers
    std::atomic<Entry*> entries[map_detail::kEntriesPerBucket] = {};
    std::atomic<Bucket*> next{nullptr};
  };
  static_assert(sizeof(Bucket) == 64, "a bucket fills one cache line");

  struct alignas(64) Stripe {
    std::atomic<int64_t> c{0};
  };

  struct Table {
    Table(size_t len, uint64_t s)
        : buckets(new Bucket[len]),
          n(len),
          stripes(new Stripe[map_detail::StripesFor(len)]),
          nstripes(map_detail::StripesFor(len)),
          seed(s) {}
    ~Table() {
      for (size_t i = 0; i < n; ++i) {
        Bucket* b = buckets[i].next.load(std::memory_order_relaxed);
        while (b) {
          Bucket* next = b->next.load(std::memory_order_relaxed);
          delete b;
          b = next;
        }
      }
    }
    // For the last owner of the entries: the map itself, or a cleared table.
    void FreeEntries() {
      for (size_t i = 0; i < n; ++i) {
        for (Bucket* b = &buckets[i]; b; b = b->next.load(std::memory_order_relaxed)) {
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        }
      }
    }
    void AddSize(size_t root_idx, int64_t d) { stripes[root_idx & (nstripes - 1)].c.fetch_add(d, std::memory_order_relaxed); }
    int64_t SumSize() const {
      int64_t sum = 0;
      for (size_t i = 0; i < nstripes; ++i) sum += stripes[i].c.load(std::memory_order_relaxed);
      return sum;
    }

    std::unique_ptr<Bucket[]> buckets;
    size_t n;
    std::unique_ptr<Stripe[]> stripes;
    size_t nstripes;
    uint64_t seed;
  };

  static void DeleteTable(void* p) { delete static_cast<Table*>(p); }
  static void DeleteTableWithEntries(void* p) {
    auto* t = static_cast<Table*>(p);
    t->FreeEntries();
    delete t;
  }

  Table* CurrentTable() {
    Table* t = table_.load(std::memory_order_seq_cst);
    if (t) return t;
    std::lock_guard lock(resize_mu_);
    t = table_.load(std::memory_order_seq_cst);
    if (!t) {
      t = new Table(min_table_len_, MakeSeed());
      table_.store(t, std::memory_order_seq_cst);
    }
    return t;
  }

  static std::pair<V, bool> Find(Table* t, const K& key) {
    const uint64_t h = Hash{}(t->seed, key);
    const auto tag = static_cast<uint8_t>(h & 0x7f);
    for (Bucket* b = &t->buckets[(h >> 7) & (t->n - 1)]; b; b = b->next.load(std::memory_order_seq_cst)) {
      const uint64_t meta = b->meta.load(std::memory_order_seq_cst);
      for (uint64_t m = map_detail::MarkZeroBytes(meta ^ map_detail::Broadcast(tag)); m; m &= m - 1) {
        Entry* e = b->entries[map_detail::FirstMarkedByte(m)].load(std::memory_order_seq_cst);
        if (e && e->key == key) return {e->value, true};
      }
    }
    return {V{}, false};
  }

  // The one routine behind every writing operation. Returns (the present value, true) when the
  // key was present, (the inserted value, false) when it inserted, and (V{}, false) otherwise.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn, Probe probe) {
    using namespace map_detail;
    epoch::Guard guard;
    for (;;) {
      Table* t = CurrentTable();
      const uint64_t h = Hash{}(t->seed, key);
      const size_t root_idx = (h >> 7) & (t->n - 1);
      const auto tag = static_cast<uint8_t>(h & 0x7f);
      Bucket* root = &t->buckets[root_idx];

      if (probe != Probe::kNone) {
        auto found = Find(t, key);
        if (probe == Probe::kReturnIfFound && found.second) return found;
        if (probe == Probe::kReturnIfNotFound && !found.second) return {V{}, false};
      }

      std::unique_lock lock(root->mu);
      const uint64_t ctl = resize_ctl_.load(std::memory_order_acquire);
      if (ctl & kRunning) {
        lock.unlock();
        HelpResize(ctl >> 5);
        continue;
      }
      if (table_.load(std::memory_order_seq_cst) != t) continue;

      Bucket* free_bucket = nullptr;
      int free_idx = 0;
      Bucket* last = root;
      for (Bucket* b = root; b; b = b->next.load(std::memory_order_relaxed)) {
        last = b;
        const uint64_t meta = b->meta.load(std::memory_order_relaxed);
        for (uint64_t m = MarkZeroBytes(meta ^ Broadcast(tag)); m; m &= m - 1) {
          const int i = FirstMarkedByte(m);
          Entry* e = b->entries[i].load(std::memory_order_relaxed);
          if (!e || !(e->key == key)) continue;
          auto [value, op] = fn(static_cast<const V&>(e->value), true);
          V present = e->value;
          if (op == ComputeOp::kSet) {
            b->entries[i].store(new Entry{key, std::move(value)}, std::memory_order_seq_cst);
            lock.unlock();
            epoch::RetireDelete(e);
          } else if (op == ComputeOp::kDelete) {
            const uint64_t left = SetByte(meta, kEmptySlot, i);
            b->meta.store(left, std::memory_order_seq_cst);
            b->entries[i].store(nullptr, std::memory_order_seq_cst);
            lock.unlock();
            t->AddSize(root_idx, -1);
            epoch::RetireDelete(e);
            if (left == kDefaultMeta) Resize(t, MapResizeHint::kShrink);
          }
          return {std::move(present), true};
        }
        if (!free_bucket) {
          if (const uint64_t free = meta & kMetaMask) {
            free_bucket = b;
            free_idx = FirstMarkedByte(free);
          }
        }
      }

      if (!free_bucket && t->SumSize() > static_cast<int64_t>(static_cast<double>(t->n) * kEntriesPerBucket * kLoadFactor)) {
        lock.unlock();
        Resize(t, MapResizeHint::kGrow);
        continue;
      }
      auto [value, op] = fn(V{}, false);
      if (op != ComputeOp::kSet) return {V{}, false};
      V inserted = value;
      auto* e = new Entry{key, std::move(value)};
      if (free_bucket) {
        const uint64_t meta = free_bucket->meta.load(std::memory_order_relaxed);
        free_bucket->meta.store(SetByte(meta, tag, free_idx), std::memory_order_seq_cst);
        free_bucket->entries[free_idx].store(e, std::memory_order_seq_cst);
      } else {
        auto* nb = new Bucket;
        nb->meta.store(SetByte(kDefaultMeta, tag, 0), std::memory_order_relaxed);
        nb->entries[0].store(e, std::memory_order_relaxed);
        last->next.store(nb, std::memory_order_seq_cst);
      }
      lock.unlock();
      t->AddSize(root_idx, 1);
      return {std::move(inserted), false};
    }
  }

  // Starts a resize of the current table, or helps the one already running.
  void Resize(Table* known, MapResizeHint hint);

  static int64_t ShrinkThreshold(size_t n) {
    return static_cast<int64_t>(n * map_detail::kEntriesPerBucket / map_detail::kShrinkFraction);
  }

  // Joins the resize of `epoch` while it runs, then waits for its end.
  void HelpResize(uint64_t resize_epoch);

  void WaitForResize();

  // Copies chunks of old root buckets until none is left.
  void Transfer(Table* t, Table* u);

  int64_t TransferBucket(Bucket* old_root, Table* u, bool lock_dest);

  static void AppendToBucket(uint8_t tag, Entry* e, Bucket* root);

  std::atomic<int64_t> total_growths_{0};
  std::atomic<int64_t> total_shrinks_{0};
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> next_table_{nullptr};
  std::atomic<uint64_t> resize_ctl_{0};
  std::mutex resize_mu_;
  std::condition_variable resize_cond_;
  std::atomic<int64_t> resize_idx_{0};
  size_t min_table_len_ = map_detail::kMinTableLen;
  bool grow_only_ = false;
};

}  // namespace ferrox::common::xsync

#include "common/xsync/map_resize.hpp"
