// One swappable shared value: readers take the current reference, a writer replaces it whole.
//
// Read by every I/O thread on every connection (the rule and proxy tables, settings, resolvers), so
// a read must not touch a cache line that the other cores touch too. std::atomic<std::shared_ptr>
// does: its load spins on a lock bit in the slot and counts the reference in the value's one
// control block, and at some 30,000 connections a second on eight threads those two lines bounced
// between the cores for a visible share of the engine's time (besides, the standard library we build
// with releases that lock after a load without ordering it before the next store, a race that
// ThreadSanitizer reports).
//
// So each thread reads through an entry of its own: the value it saw last, wrapped in a control
// block of its own (an aliasing shared_ptr), and the version it saw. A read compares the version,
// which only a store writes, and copies the entry's reference, which only that thread counts. A
// store replaces the value under the mutex, moves the version on and empties every entry, so that
// an old value is released as soon as its last reader lets go and no idle thread keeps it alive.
// (A weak_ptr made from a loaded reference follows that thread's wrapper, not the value: keep weak
// references to what the slot holds through the value's own weak_from_this.)
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace ferrox::common::atomic {

namespace detail {
// Threads that read through their own entries at once; any further thread reads under the mutex.
inline constexpr size_t kSlotThreads = 64;
inline constexpr size_t kSlotIndexUnset = ~size_t{0};
inline thread_local size_t t_slot_index = kSlotIndexUnset;
// Gives the calling thread its index (below kSlotThreads, or kSlotThreads when all are taken) and
// returns it; the index is handed back when the thread ends.
size_t AssignSlotThreadIndex();
// The calling thread's entry index.
inline size_t SlotThreadIndex() {
  const size_t i = t_slot_index;
  return i != kSlotIndexUnset ? i : AssignSlotThreadIndex();
}
}  // namespace detail

template <typename T>
class Slot {
 public:
  Slot() = default;
  explicit Slot(std::shared_ptr<T> initial) : ptr_(std::move(initial)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    for (auto& e : entries_) delete e.load(std::memory_order_acquire);
  }

  // Any thread.
  std::shared_ptr<T> Load() const {
    const size_t i = detail::SlotThreadIndex();
    if (i >= detail::kSlotThreads) return LoadLocked().first;
    Entry* e = entries_[i].load(std::memory_order_acquire);
    if (e == nullptr) e = NewEntry(i);
    // The entry's lock is the owner's own line; only a store, or a thread that got the index after
    // this one's end, contends for it.
    e->Lock();
    if (e->version == version_.load(std::memory_order_acquire)) {
      std::shared_ptr<T> v = e->value;
      e->Unlock();
      return v;
    }
    e->Unlock();
    auto [global, version] = LoadLocked();
    std::shared_ptr<T> local = global;
    if (global) {
      auto holder = std::make_shared<std::shared_ptr<T>>(std::move(global));
      T* p = holder->get();
      local = std::shared_ptr<T>(std::move(holder), p);
    }
    std::shared_ptr<T> v = local;
    e->Lock();
    // A store between the read above and here has emptied the entry already, or moved the version
    // on where this check sees it: either way no stale value stays behind in the entry.
    if (version == version_.load(std::memory_order_acquire)) {
      std::swap(e->value, local);
      e->version = version;
    }
    e->Unlock();
    return v;  // `local`, the entry's previous value, is released here outside the entry's lock
  }

  // Any thread.
  void Store(std::shared_ptr<T> p) {
    std::unique_lock lock(mu_);
    std::swap(ptr_, p);
    Publish();
    lock.unlock();  // the old value, when this held its last reference, goes outside the lock
  }

  // Stores `desired` only while the slot still holds `expected`.
  bool CompareAndSwap(const std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::unique_lock lock(mu_);
    if (ptr_ != expected) return false;
    std::swap(ptr_, desired);
    Publish();
    lock.unlock();
    return true;
  }

 private:
  struct alignas(64) Entry {
    std::atomic<bool> locked{false};
    uint64_t version = 0;  // 0: never read (the slot's versions start at 1)
    std::shared_ptr<T> value;

    void Lock() {
      while (locked.exchange(true, std::memory_order_acquire)) {
        while (locked.load(std::memory_order_relaxed)) {
        }
      }
    }
    void Unlock() { locked.store(false, std::memory_order_release); }
  };

  std::pair<std::shared_ptr<T>, uint64_t> LoadLocked() const {
    std::lock_guard lock(mu_);
    return {ptr_, version_.load(std::memory_order_relaxed)};
  }

  Entry* NewEntry(size_t i) const {
    auto* fresh = new Entry;
    Entry* expected = nullptr;
    // Another thread may hold index i only after this one's end, so the race is with a store at most
    // (which never creates entries); still, keep whichever was there first.
    if (!entries_[i].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      delete fresh;
      return expected;
    }
    return fresh;
  }

  // Under mu_: the new version, then every entry emptied. A reader that checked the old version
  // before the bump returns the old value, as a load just before the store would have.
  void Publish() {
    version_.fetch_add(1, std::memory_order_acq_rel);
    for (auto& slot : entries_) {
      Entry* e = slot.load(std::memory_order_acquire);
      if (e == nullptr) continue;
      std::shared_ptr<T> old;
      e->Lock();
      std::swap(old, e->value);
      e->version = 0;
      e->Unlock();
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<T> ptr_;
  // Written by stores only; every read compares it, so it sits on a line of its own.
  alignas(64) std::atomic<uint64_t> version_{1};
  mutable std::array<std::atomic<Entry*>, detail::kSlotThreads> entries_{};
};

}  // namespace ferrox::common::atomic
