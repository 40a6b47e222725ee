// Epoch-based memory reclamation for the lock-free readers of the concurrent map.
//
// A thread pins itself (Guard) before it reads shared pointers and unpins when done. Memory that
// has been unlinked is handed to Retire with the epoch current at that moment; it is freed once
// the global epoch has advanced twice since, which can only happen after every thread that was
// pinned at retirement has unpinned. Pinning costs one atomic exchange on a thread-local record;
// it never locks and never waits. Guards nest.
//
// Orderings: the pin announcement, the epoch advance and the scan of the records are sequentially
// consistent, and so are the stores that unlink retired memory and the loads of readers under a
// guard, so that a reader either is seen pinned by the scan or sees the unlink.
#pragma once

#include <cstdint>

namespace ferrox::common::xsync::epoch {

class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// Frees `p` with `deleter` once no thread pinned now can still hold it. Call after unlinking.
void Retire(void* p, void (*deleter)(void*));

template <typename T>
void RetireDelete(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Tries to advance the epoch and frees what has become safe to free. Retire calls it now and
// then; tests call it to drain.
void Collect();

}  // namespace ferrox::common::xsync::epoch
