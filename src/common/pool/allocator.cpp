#include "common/pool/allocator.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(FERROX_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "base/os.hpp"
#include "common/pool/trim.hpp"

namespace ferrox::common::pool {
namespace {

// How much each class keeps in its shared depot: about 2 MiB, between 32 and 512 arrays.
constexpr size_t DepotLimit(int cls) {
  const size_t by_bytes = (size_t{2} << 20) / (kMinClassSize << cls);
  return by_bytes < 32 ? 32 : by_bytes > 512 ? 512 : by_bytes;
}
// Arrays a thread keeps per class before it hands half of them to the depot.
constexpr size_t kLocalLimit = 8;
constexpr size_t kLocalMove = kLocalLimit / 2;

// Arrays held by the pool are poisoned so that a use after Put is reported.
void Poison(std::byte* p, size_t n) {
#if defined(FERROX_ASAN)
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}
void Unpoison(std::byte* p, size_t n) {
#if defined(FERROX_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

size_t ClassSize(int cls) { return kMinClassSize << cls; }

std::byte* NewArray(size_t n) { return new std::byte[n](); }

void Free(std::byte* p) { delete[] p; }

// The shared pools of one allocator: one locked stack of arrays per class.
class Depot {
 public:
  Depot() {
    for (int c = 0; c < static_cast<int>(kClassCount); ++c) classes_[c].arrays.reserve(DepotLimit(c));
  }
  Depot(const Depot&) = delete;
  ~Depot() {
    for (int c = 0; c < static_cast<int>(kClassCount); ++c) {
      for (std::byte* p : classes_[c].arrays) {
        Unpoison(p, ClassSize(c));
        Free(p);
      }
    }
  }

  // Takes up to `max` arrays of class `cls` into `out`; returns how many.
  size_t Take(int cls, std::byte** out, size_t max) {
    Class& k = classes_[cls];
    std::lock_guard lock(k.mu);
    size_t n = 0;
    while (n < max && !k.arrays.empty()) {
      out[n++] = k.arrays.back();
      k.arrays.pop_back();
    }
    return n;
  }

  // Frees every array held. Returns how many were freed.
  size_t Release() {
    size_t freed = 0;
    for (int c = 0; c < static_cast<int>(kClassCount); ++c) {
      Class& k = classes_[c];
      std::lock_guard lock(k.mu);
      for (std::byte* p : k.arrays) {
        Unpoison(p, ClassSize(c));
        Free(p);
      }
      freed += k.arrays.size();
      k.arrays.clear();  // keeps the reserved room
    }
    return freed;
  }

  // Keeps the (poisoned) arrays that fit under the limit and frees the rest.
  void Give(int cls, std::byte* const* arrays, size_t n) {
    Class& k = classes_[cls];
    size_t kept = 0;
    {
      std::lock_guard lock(k.mu);
      const size_t room = DepotLimit(cls) - k.arrays.size();
      for (; kept < n && kept < room; ++kept) k.arrays.push_back(arrays[kept]);
    }
    for (size_t i = kept; i < n; ++i) {
      Unpoison(arrays[i], ClassSize(cls));
      Free(arrays[i]);
    }
  }

 private:
  struct Class {
    std::mutex mu;
    std::vector<std::byte*> arrays;  // reserved up front: no allocation under the lock
  };
  std::array<Class, kClassCount> classes_;
};

// A thread's own arrays in front of the default allocator's depot: the common Get/Put pair touches
// no lock.
struct LocalCache {
  std::array<std::array<std::byte*, kLocalLimit>, kClassCount> arrays{};
  std::array<size_t, kClassCount> count{};
  Depot* depot = nullptr;

  ~LocalCache();
};

// Set by Gets and Puts through the process-wide pool, cleared by a trim, so that a trim can tell an
// idle pool from a busy one. Only written when clear: the threads of a busy pool share the line
// without writing it.
std::atomic<bool> g_pool_used{false};

void NoteUse() {
  if (!g_pool_used.load(std::memory_order_relaxed)) g_pool_used.store(true, std::memory_order_relaxed);
}

thread_local bool t_cache_gone = false;  // trivially destructible: readable during thread exit
thread_local LocalCache t_cache;

LocalCache::~LocalCache() {
  t_cache_gone = true;
  if (depot == nullptr) return;
  for (int c = 0; c < static_cast<int>(kClassCount); ++c) depot->Give(c, arrays[c].data(), count[c]);
}

[[noreturn]] void LenOutOfRange() {
  std::fputs("alloc.Get: len out of range\n", stderr);
  std::abort();
}

class ClassAllocator final : public Allocator {
 public:
  // `depot` is never destroyed when `thread_cache` is set (threads hand their arrays to it at exit).
  ClassAllocator(Depot* depot, bool thread_cache) : depot_(depot), thread_cache_(thread_cache) {}
  ~ClassAllocator() override {
    if (!thread_cache_) delete depot_;
  }

  Slice Get(int64_t size) override {
    if (thread_cache_) NoteUse();
    if (size < 0) LenOutOfRange();
    if (size == 0) return {};
    const auto n = static_cast<size_t>(size);
    const int cls = ClassOf(n);
    if (cls < 0) return {NewArray(n), n, n};
    const size_t cap = ClassSize(cls);
    std::byte* p = TakeArray(cls);
    if (p == nullptr) return {NewArray(cap), n, cap};
    Unpoison(p, cap);
    return {p, n, cap};
  }

  Error Put(Slice s) override {
    if (s.cap == 0) return {};
    if (thread_cache_) NoteUse();
    if (s.cap > kMaxClassSize || s.cap < kMinClassSize || !std::has_single_bit(s.cap)) {
      Free(s.data);
      if (s.cap <= kMaxClassSize && !std::has_single_bit(s.cap)) {
        static const Error kIncorrect = Error::New(std::string(kErrIncorrectSize));
        return kIncorrect;
      }
      return {};
    }
    const int cls = std::countr_zero(s.cap) - 6;
    Poison(s.data, s.cap);
    KeepArray(cls, s.data);
    return {};
  }

 private:
  std::byte* TakeArray(int cls) {
    if (!thread_cache_ || t_cache_gone) {
      std::byte* p = nullptr;
      return depot_->Take(cls, &p, 1) ? p : nullptr;
    }
    LocalCache& local = t_cache;
    size_t& count = local.count[cls];
    if (count == 0) {
      local.depot = depot_;
      count = depot_->Take(cls, local.arrays[cls].data(), kLocalMove);
      if (count == 0) return nullptr;
    }
    return local.arrays[cls][--count];
  }

  void KeepArray(int cls, std::byte* p) {
    if (!thread_cache_ || t_cache_gone) {
      depot_->Give(cls, &p, 1);
      return;
    }
    LocalCache& local = t_cache;
    local.depot = depot_;
    size_t& count = local.count[cls];
    if (count == kLocalLimit) {
      count -= kLocalMove;
      depot_->Give(cls, local.arrays[cls].data() + count, kLocalMove);
    }
    local.arrays[cls][count++] = p;
  }

  Depot* depot_;
  bool thread_cache_;

 public:
  Depot& depot() { return *depot_; }
  void TrimThreadCache() {
    if (!thread_cache_ || t_cache_gone) return;
    LocalCache& local = t_cache;
    for (int c = 0; c < static_cast<int>(kClassCount); ++c) {
      depot_->Give(c, local.arrays[c].data(), local.count[c]);
      local.count[c] = 0;
    }
  }
};

}  // namespace

int ClassOf(size_t size) {
  if (size <= kMinClassSize) return 0;
  if (size > kMaxClassSize) return -1;
  return std::bit_width(size - 1) - 6;
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<ClassAllocator>(new Depot, false); }

namespace {

ClassAllocator& ProcessAllocator() {
  // Never destroyed: arrays may come back from threads that outlive static destruction.
  static ClassAllocator* allocator = new ClassAllocator(new Depot, true);
  return *allocator;
}


// Set only by tests (ScopedDefaultAllocator); the hot path pays one relaxed load for it.
std::atomic<Allocator*> g_front{nullptr};

}  // namespace

Allocator& DefaultAllocator() {
  if (Allocator* front = g_front.load(std::memory_order_relaxed)) [[unlikely]] return *front;
  return ProcessAllocator();
}

void ReleaseFreePages() { os::ReleaseFreePages(); }

bool TrimIdle() {
  if (g_pool_used.exchange(false, std::memory_order_relaxed)) return false;
  ProcessAllocator().depot().Release();
  // Freed arrays and the connection objects of a burst sit in the C library's arenas, which it
  // returns to the system only from their top; this releases the free pages in between too.
  ReleaseFreePages();
  return true;
}

void TrimThreadCache() { ProcessAllocator().TrimThreadCache(); }

ScopedDefaultAllocator::ScopedDefaultAllocator(Allocator& front)
    : previous_front_(g_front.load(std::memory_order_relaxed)), replaced_(DefaultAllocator()) {
  g_front.store(&front, std::memory_order_relaxed);
}

ScopedDefaultAllocator::~ScopedDefaultAllocator() { g_front.store(previous_front_, std::memory_order_relaxed); }

}  // namespace ferrox::common::pool
