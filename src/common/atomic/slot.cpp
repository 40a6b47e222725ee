#include "common/atomic/slot.hpp"

#include <vector>

namespace ferrox::common::atomic::detail {

namespace {

// Indices free for new threads. Never destroyed: threads may end after static destruction began.
struct Indices {
  std::mutex mu;
  std::vector<size_t> free;
  size_t next = 0;
};

Indices& Registry() {
  static auto* r = new Indices;
  return *r;
}

struct ThreadIndex {
  size_t index = kSlotThreads;
  ThreadIndex() {
    Indices& r = Registry();
    std::lock_guard lock(r.mu);
    if (!r.free.empty()) {
      index = r.free.back();
      r.free.pop_back();
    } else if (r.next < kSlotThreads) {
      index = r.next++;
    }
  }
  ~ThreadIndex() {
    t_slot_index = kSlotThreads;  // whatever reads a slot after this point reads under its mutex
    if (index >= kSlotThreads) return;
    Indices& r = Registry();
    std::lock_guard lock(r.mu);
    r.free.push_back(index);
  }
};

}  // namespace

size_t AssignSlotThreadIndex() {
  thread_local ThreadIndex t;
  t_slot_index = t.index;
  return t.index;
}

}  // namespace ferrox::common::atomic::detail
