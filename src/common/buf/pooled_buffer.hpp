// PooledBuffer: a move-only handle on an array from the size-class pool. Its destructor gives the
// array back, from whatever thread the last owner runs on; arrays beyond the largest class are
// simply freed.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include "common/pool/allocator.hpp"

namespace ferrox::common::buf {

class PooledBuffer {
 public:
  PooledBuffer() = default;
  // At least `size` bytes (the capacity is the class size; exactly `size` above 64 KiB).
  static PooledBuffer Get(size_t size) { return PooledBuffer(pool::Get(static_cast<int64_t>(size))); }
  // Takes over an array that pool::Get returned.
  explicit PooledBuffer(pool::Slice slice) : slice_(slice) {}

  PooledBuffer(PooledBuffer&& o) noexcept : slice_(std::exchange(o.slice_, {})) {}
  PooledBuffer& operator=(PooledBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      slice_ = std::exchange(o.slice_, {});
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { reset(); }

  std::byte* data() const { return slice_.data; }
  // The size asked for.
  size_t size() const { return slice_.len; }
  // The whole array.
  size_t capacity() const { return slice_.cap; }
  std::span<std::byte> span() const { return {slice_.data, slice_.len}; }
  bool empty() const { return slice_.cap == 0; }
  explicit operator bool() const { return slice_.cap != 0; }

  // Gives the array back now.
  void reset() {
    if (slice_.cap != 0) (void)pool::Put(std::exchange(slice_, {}));
  }
  // Hands the array to the caller, who must pool::Put it.
  pool::Slice release() { return std::exchange(slice_, {}); }

 private:
  pool::Slice slice_;
};

}  // namespace ferrox::common::buf
