// Growable byte buffers for building headers and small messages, taken from a pool and given back
// on every way out (BufferPtr does that by itself).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ferrox::common::pool {

// A growable byte sequence with a read offset.
class ByteBuffer {
 public:
  void Write(std::span<const std::byte> data) { data_.insert(data_.end(), data.begin(), data.end()); }
  void WriteString(std::string_view s) { Write(std::as_bytes(std::span(s.data(), s.size()))); }
  void WriteByte(uint8_t b) { data_.push_back(static_cast<std::byte>(b)); }
  // Room for `n` more bytes without a further allocation.
  void Grow(size_t n) { data_.reserve(data_.size() + n); }

  // The unread bytes.
  std::span<const std::byte> Bytes() const { return std::span(data_).subspan(off_); }
  std::string_view View() const { return {reinterpret_cast<const char*>(data_.data()) + off_, Len()}; }
  size_t Len() const { return data_.size() - off_; }
  size_t Cap() const { return data_.capacity(); }

  // Moves up to out.size() unread bytes into `out`; returns how many.
  size_t Read(std::span<std::byte> out);
  // Empties the buffer, keeping its storage.
  void Reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<std::byte> data_;
  size_t off_ = 0;
};

void PutBuffer(ByteBuffer* buffer);

struct PutBufferDeleter {
  void operator()(ByteBuffer* b) const { PutBuffer(b); }
};
using BufferPtr = std::unique_ptr<ByteBuffer, PutBufferDeleter>;

// An empty buffer from the pool (a new one when the pool has none).
BufferPtr GetBuffer();
// Empties the buffer and returns it to the pool (the same as letting the handle go).
inline void PutBuffer(BufferPtr buffer) { buffer.reset(); }

}  // namespace ferrox::common::pool
