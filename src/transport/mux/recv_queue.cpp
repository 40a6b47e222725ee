/*
 * Queues received bytes as a list of pieces, either copied into pooled buffers or referenced
 * inside a shared chunk. Appending works on the last piece, while Take advances through the first
 * unspent one and releases its storage once it is drained. Spent slots stay in the vector until
 * Take compacts it, so `first_` marks where live data starts.
 */
#include "transport/mux/recv_queue.hpp"

#include <algorithm>
#include <cstring>

#include "common/pool/allocator.hpp"

namespace ferrox::transport::mux {

void RecvQueue::Append(std::span<const std::byte> data) {
  size_ += data.size();
  // Only a live piece with its own buffer may be topped up; a shared chunk isn't this queue's to
  // write to.
  if (first_ < pieces_.size() && !pieces_.back().shared) {
    Piece& last = pieces_.back();
    const size_t n = std::min(data.size(), last.buf.capacity() - last.end);
    std::memcpy(last.buf.data() + last.end, data.data(), n);
    last.end += n;
    data = data.subspan(n);
  }
  while (!data.empty()) {
    // Sized by all that waits (at least the rest of `data`), so many small frames share a piece.
    const size_t n = std::min(data.size(), common::pool::kMaxClassSize);
    // `size_` already includes `data`, so `room` is never below `n`. With 1000 bytes waiting and
    // 200 left to store, it asks for 1200, up to the class limit.
    const size_t room = std::min(size_, common::pool::kMaxClassSize);
    Piece& p = pieces_.emplace_back(Piece{common::buf::PooledBuffer::Get(room), nullptr, 0, n});
    std::memcpy(p.buf.data(), data.data(), n);
    data = data.subspan(n);
  }
}

void RecvQueue::AppendShared(const std::shared_ptr<std::byte[]>& chunk, std::span<const std::byte> data) {
  if (data.empty()) return;
  // Stored as offsets from the chunk's start, so `data` must point into `chunk`.
  const auto begin = static_cast<size_t>(data.data() - chunk.get());
  pieces_.push_back(Piece{{}, chunk, begin, begin + data.size()});
  size_ += data.size();
}

size_t RecvQueue::Take(std::span<std::byte> out) {
  size_t n = 0;
  while (n < out.size() && first_ < pieces_.size()) {
    Piece& p = pieces_[first_];
    const size_t k = std::min(out.size() - n, p.end - p.begin);
    std::memcpy(out.data() + n, p.data() + p.begin, k);
    p.begin += k;
    n += k;
    if (p.begin == p.end) {
      p.buf.reset();
      p.shared.reset();
      ++first_;
    }
  }
  size_ -= n;
  if (first_ == pieces_.size()) {
    pieces_.clear();
    // Waiting until half the slots are spent means an erase moves no more pieces than it drops: 16
    // spent of 32 compacts, 16 of 40 waits until 20.
    first_ = 0;
  } else if (first_ >= 16 && first_ * 2 >= pieces_.size()) {
    // A reader that keeps up with a steady sender never empties the queue: drop the spent slots.
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<ptrdiff_t>(first_));
    first_ = 0;
  }
  return n;
}

void RecvQueue::Clear() {
  // Swapping with an empty vector also frees the slot array, which clear() would keep.
  std::vector<Piece>().swap(pieces_);
  first_ = 0;
  size_ = 0;
}

}  // namespace ferrox::transport::mux
