// The received bytes of one multiplexed stream, kept in the pooled pieces they arrived in: taking
// from the front and appending at the back never move what still waits, and a stream that has
// been read empty holds no buffer. A large payload may also wait where the session read it, a
// slice of the session's read chunk held by reference: the stream's reader then makes the one
// copy, on its own thread, instead of the session's reader copying it in first.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/buf/pooled_buffer.hpp"

namespace ferrox::transport::mux {

class RecvQueue {
 public:
  size_t Size() const { return size_; }
  // Copies `data` in behind what waits, filling the last piece's free room first.
  void Append(std::span<const std::byte> data);
  // Queues `data`, which lies inside `chunk`, by reference: the chunk lives until it is taken.
  void AppendShared(const std::shared_ptr<std::byte[]>& chunk, std::span<const std::byte> data);
  // Moves up to `out.size()` bytes from the front into `out`, across pieces; the count moved.
  size_t Take(std::span<std::byte> out);
  // Drops everything and gives the storage back.
  void Clear();

 private:
  struct Piece {
    common::buf::PooledBuffer buf;         // a copy of its own, or
    std::shared_ptr<std::byte[]> shared;  // a slice of a read chunk (`buf` then empty)
    size_t begin = 0;
    size_t end = 0;
    const std::byte* data() const { return shared ? shared.get() : buf.data(); }
  };
  std::vector<Piece> pieces_;
  size_t first_ = 0;  // pieces_ before it are spent
  size_t size_ = 0;
};

}  // namespace ferrox::transport::mux
