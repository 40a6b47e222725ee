// Buffer: the network buffer of every read and write path. It holds data between a start offset
// (next byte to read) and an end offset (next byte to write) inside its capacity. Room before the
// start is front headroom, where a layer can prepend its framing in place (ExtendHeader); room held
// back at the rear (Reserve) is rear headroom, kept free while the buffer is filled and given back
// with OverCap before a layer appends its trailer.
//
// Storage is either a PooledBuffer (a managed buffer: Release returns the array to the pool) or a
// span borrowed from an owner that keeps it alive (Release forgets it). Buffers are move-only and
// used by one owner at a time; that owner may release it from any thread.
#pragma once

#include <cassert>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "common/buf/pooled_buffer.hpp"

namespace ferrox::common::buf {

// One datagram: the size of NewPacket.
inline constexpr size_t kUDPBufferSize = 16384;
// One stream chunk of the relay's copy.
inline constexpr size_t kBufferSize = 32768;

// "short buffer": a write did not fit in the buffer's free room.
const Error& ErrShortBuffer();

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() = default;  // a pooled array goes back with storage_

  // A managed buffer of capacity `n` (its array from the pool; beyond the largest class a fresh
  // array that is freed on release).
  static Buffer NewSize(size_t n);
  // A managed buffer of front + payload + rear bytes whose data starts after `front` and whose
  // last `rear` bytes are held back (Reserve) while it is filled.
  static Buffer NewWithHeadroom(size_t front, size_t payload, size_t rear);
  // A buffer whose content is `bytes` (not managed; the owner keeps them alive).
  static Buffer As(std::span<std::byte> bytes);
  // An empty buffer whose storage is `bytes` (not managed).
  static Buffer With(std::span<std::byte> bytes);

  bool Managed() const { return !storage_.empty(); }
  // True for a default-constructed or released buffer.
  bool IsNull() const { return data_ == nullptr; }

  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  size_t Len() const { return end_ - start_; }
  // Usable capacity (without the rear headroom held back).
  size_t Cap() const { return cap_; }
  // The whole storage, rear headroom included.
  size_t RawCap() const { return cap_ + rear_; }
  size_t FreeLen() const { return cap_ - end_; }
  size_t FrontHeadroom() const { return start_; }
  size_t RearHeadroom() const { return rear_; }
  bool IsEmpty() const { return end_ == start_; }
  bool IsFull() const { return end_ == cap_; }

  // The data.
  std::span<std::byte> Bytes() const { return {data_ + start_, end_ - start_}; }
  std::string_view View() const { return {reinterpret_cast<const char*>(data_) + start_, end_ - start_}; }
  // The free room after the data (up to the usable capacity).
  std::span<std::byte> FreeBytes() const { return {data_ + end_, cap_ - end_}; }
  // The bytes from `start` to `end` of the storage.
  std::span<std::byte> Range(size_t start, size_t end) const {
    assert(start <= end && end <= cap_ + rear_);
    return {data_ + start, end - start};
  }
  std::byte& operator[](size_t i) const { return data_[start_ + i]; }

  // Appends as much of `data` as fits; fails with ErrShortBuffer when not all of it did.
  IoResult Write(std::span<const std::byte> data);
  IoResult WriteString(std::string_view s) { return Write(std::as_bytes(std::span(s.data(), s.size()))); }
  Error WriteByte(uint8_t b);
  // Appends `n` bytes for the caller to fill and returns them. `n` must fit in the free room.
  std::span<std::byte> Extend(size_t n);
  // Prepends `n` bytes in the front headroom and returns them. `n` must be at most Start().
  std::span<std::byte> ExtendHeader(size_t n);
  // Marks `n` more bytes of the free room as data (after a read into FreeBytes()).
  void Commit(size_t n) {
    assert(n <= FreeLen());
    end_ += n;
  }
  // Moves up to out.size() bytes of data into `out`; returns how many.
  size_t Read(std::span<std::byte> out);

  // Drops `n` bytes from the front of the data.
  void Advance(size_t n) {
    assert(n <= Len());
    start_ += n;
  }
  // Keeps the first `n` bytes of the data.
  void Truncate(size_t n) {
    assert(n <= Len());
    end_ = start_ + n;
  }
  // Data from `start` for `len` bytes of the storage.
  void Resize(size_t start, size_t len) {
    assert(start + len <= cap_);
    start_ = start;
    end_ = start + len;
  }
  // Empties the buffer (start = end = 0); the rear headroom stays held back.
  void Reset() { start_ = end_ = 0; }
  // Holds back `n` bytes at the rear: the usable capacity shrinks by `n`.
  void Reserve(size_t n) {
    assert(n <= cap_ - end_);
    cap_ -= n;
    rear_ += n;
  }
  // Gives back `n` held-back bytes to the usable capacity.
  void OverCap(size_t n) {
    assert(n <= rear_);
    cap_ += n;
    rear_ -= n;
  }

  // A managed copy of the data (for keeping bytes beyond a borrowed buffer's life).
  Buffer Clone() const;

  // Returns a managed array to the pool, or forgets borrowed storage; the buffer becomes null.
  void Release();
  // Hands a managed array over to the caller, whose handle then gives it back: the data stays where
  // Bytes() pointed, and the buffer becomes null. Empty for borrowed storage.
  PooledBuffer TakeStorage() {
    PooledBuffer out = std::move(storage_);
    *this = Buffer();
    return out;
  }

 private:
  std::byte* data_ = nullptr;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t cap_ = 0;
  size_t rear_ = 0;
  PooledBuffer storage_;
};

// One datagram buffer of 16384 bytes.
inline Buffer NewPacket() { return Buffer::NewSize(kUDPBufferSize); }
// A buffer of the relay's chunk size.
inline Buffer New() { return Buffer::NewSize(kBufferSize); }

void ReleaseMulti(std::vector<Buffer>& buffers);

// For writes into a buffer sized for them: any error is a programming fault.
void Must(const Error& err);
template <typename... Errors>
void Must(const Errors&... errs) {
  (Must(static_cast<const Error&>(errs)), ...);
}

}  // namespace ferrox::common::buf
