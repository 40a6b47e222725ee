// The size-class allocator behind every read and write path: arrays of 64 B to 64 KiB in eleven
// power-of-two classes, reused across connections so that a warm relay allocates nothing. Most code
// uses buf::PooledBuffer (which returns its array on destruction); this is the span-level interface
// underneath it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace ferrox::common::pool {

inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;
inline constexpr size_t kClassCount = 11;  // 2^6 … 2^16

inline constexpr std::string_view kErrIncorrectSize = "allocator Put() incorrect buffer size";

// The first `len` bytes of an array of `cap` bytes (what Get hands out and Put takes back).
struct Slice {
  std::byte* data = nullptr;
  size_t len = 0;
  size_t cap = 0;

  std::span<std::byte> span() const { return {data, len}; }
  bool empty() const { return len == 0; }
};

// The class of a request: 0 for 1–64 bytes, ceil(log2(size)) − 6 up to 65536; -1 beyond.
int ClassOf(size_t size);

class Allocator {
 public:
  virtual ~Allocator() = default;
  // A slice of `size` bytes over a class array (capacity = the class size), a fresh array of exactly
  // `size` bytes above 65536, or the empty slice for 0. A negative size is a programming fault. The
  // bytes are whatever the array's previous user left.
  virtual Slice Get(int64_t size) = 0;
  // Gives the array back, judged by its capacity: 64–65536 and a power of two goes to its class;
  // 0, other powers of two and sizes above 65536 are freed; any other capacity is freed and fails
  // with kErrIncorrectSize. The caller must not touch the array afterwards. Any thread may put back
  // an array that another thread got.
  virtual Error Put(Slice slice) = 0;
};

// A fresh allocator with its own class pools.
std::unique_ptr<Allocator> NewAllocator();

// The process-wide allocator (with per-thread caches in front of its class pools), or the one a
// ScopedDefaultAllocator put in front of it.
Allocator& DefaultAllocator();

// Test seam: while it lives, DefaultAllocator() (and so every PooledBuffer) is `front`, which
// usually forwards to the allocator it replaced (`Replaced()`). Scopes nest. Install and remove it
// while no other thread uses the pool: threads started afterwards, or woken through a queue, see it.
class ScopedDefaultAllocator {
 public:
  explicit ScopedDefaultAllocator(Allocator& front);
  ~ScopedDefaultAllocator();
  ScopedDefaultAllocator(const ScopedDefaultAllocator&) = delete;
  ScopedDefaultAllocator& operator=(const ScopedDefaultAllocator&) = delete;

  Allocator& Replaced() const { return replaced_; }

 private:
  Allocator* previous_front_;
  Allocator& replaced_;
};
inline Slice Get(int64_t size) { return DefaultAllocator().Get(size); }
inline Error Put(Slice slice) { return DefaultAllocator().Put(slice); }

}  // namespace ferrox::common::pool
