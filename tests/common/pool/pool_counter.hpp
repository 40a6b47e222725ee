// Counts the arrays the default pool hands out and takes back while it lives, so a test can show
// that every path gives back what it took.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/pool/allocator.hpp"

namespace ferrox::testing {

class PoolCounter final : public common::pool::Allocator {
 public:
  PoolCounter() : scope_(*this) {}

  common::pool::Slice Get(int64_t size) override {
    common::pool::Slice s = scope_.Replaced().Get(size);
    if (s.cap != 0) {
      gets_.fetch_add(1, std::memory_order_relaxed);
      held_.fetch_add(static_cast<int64_t>(s.cap), std::memory_order_relaxed);
    }
    return s;
  }
  Error Put(common::pool::Slice slice) override {
    if (slice.cap != 0) {
      puts_.fetch_add(1, std::memory_order_relaxed);
      held_.fetch_sub(static_cast<int64_t>(slice.cap), std::memory_order_relaxed);
    }
    return scope_.Replaced().Put(slice);
  }

  int64_t Gets() const { return gets_.load(std::memory_order_relaxed); }
  int64_t Puts() const { return puts_.load(std::memory_order_relaxed); }
  // The capacity of the arrays handed out and not yet back.
  int64_t HeldBytes() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> gets_{0};
  std::atomic<int64_t> puts_{0};
  std::atomic<int64_t> held_{0};
  common::pool::ScopedDefaultAllocator scope_;
};

}  // namespace ferrox::testing
