#include "common/xsync/epoch.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace ferrox::common::xsync::epoch {
namespace {

constexpr uint64_t kActive = 1;
// Retired objects a thread gathers before it tries to advance the epoch and free some.
constexpr size_t kCollectEvery = 64;

struct Retired {
  uint64_t epoch;
  void* p;
  void (*deleter)(void*);
};

// One per thread that ever pinned; records are reused by later threads, never freed.
struct alignas(64) Record {
  std::atomic<uint64_t> state{0};  // (epoch << 1) | kActive while pinned, 0 while not
  std::atomic<bool> in_use{false};
  Record* next = nullptr;
};

struct Domain {
  std::atomic<uint64_t> epoch{1};
  std::atomic<Record*> records{nullptr};
  std::atomic<uint64_t> pending{0};
  std::mutex orphans_mu;
  std::vector<Retired> orphans;  // left behind by threads that exited
};

// Never destroyed: threads may retire and exit in any order at process end, and what is left is
// still reachable from here.
Domain& D() {
  static Domain* d = new Domain;
  return *d;
}

Record* Acquire() {
  Domain& d = D();
  for (Record* r = d.records.load(std::memory_order_acquire); r; r = r->next) {
    bool expected = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return r;
    }
  }
  auto* r = new Record;
  r->in_use.store(true, std::memory_order_relaxed);
  Record* head = d.records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!d.records.compare_exchange_weak(head, r, std::memory_order_acq_rel, std::memory_order_relaxed));
  return r;
}

void FreeSafe(std::vector<Retired>& list, uint64_t global) {
  size_t kept = 0;
  for (Retired& r : list) {
    if (r.epoch + 2 <= global) {
      r.deleter(r.p);
      D().pending.fetch_sub(1, std::memory_order_relaxed);
    } else {
      list[kept++] = r;
    }
  }
  list.resize(kept);
}

// Advances the global epoch when every pinned thread has seen the current one.
uint64_t TryAdvance() {
  Domain& d = D();
  uint64_t e = d.epoch.load(std::memory_order_seq_cst);
  for (Record* r = d.records.load(std::memory_order_acquire); r; r = r->next) {
    const uint64_t s = r->state.load(std::memory_order_seq_cst);
    if ((s & kActive) && (s >> 1) != e) return e;
  }
  if (d.epoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst)) return e + 1;
  return e;  // another thread advanced it; e now holds the new value
}

struct ThreadState {
  Record* record = nullptr;
  unsigned depth = 0;
  std::vector<Retired> retired;

  Record* Get() {
    if (!record) record = Acquire();
    return record;
  }

  ~ThreadState() {
    if (!retired.empty()) {
      Domain& d = D();
      std::lock_guard lock(d.orphans_mu);
      d.orphans.insert(d.orphans.end(), retired.begin(), retired.end());
    }
    if (record) {
      record->state.store(0, std::memory_order_release);
      record->in_use.store(false, std::memory_order_release);
    }
  }
};

ThreadState& Local() {
  thread_local ThreadState state;
  return state;
}

}  // namespace

Guard::Guard() {
  ThreadState& ts = Local();
  if (ts.depth++ != 0) return;
  const uint64_t e = D().epoch.load(std::memory_order_seq_cst);
  ts.Get()->state.exchange((e << 1) | kActive, std::memory_order_seq_cst);
}

Guard::~Guard() {
  ThreadState& ts = Local();
  if (--ts.depth != 0) return;
  ts.record->state.store(0, std::memory_order_release);
}

void Retire(void* p, void (*deleter)(void*)) {
  ThreadState& ts = Local();
  Domain& d = D();
  ts.retired.push_back({d.epoch.load(std::memory_order_seq_cst), p, deleter});
  d.pending.fetch_add(1, std::memory_order_relaxed);
  if (ts.retired.size() % kCollectEvery == 0) Collect();
}

void Collect() {
  ThreadState& ts = Local();
  Domain& d = D();
  // The caller may be pinned itself: it was pinned after anything old enough to free was retired.
  const uint64_t global = TryAdvance();
  FreeSafe(ts.retired, global);
  std::unique_lock lock(d.orphans_mu, std::try_to_lock);
  if (lock.owns_lock()) FreeSafe(d.orphans, global);
}

}  // namespace ferrox::common::xsync::epoch
