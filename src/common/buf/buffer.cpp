/*
 * Moves bytes in and out of one array by shifting offsets, keeping start_ <= end_ <= cap_. NewSize
 * attaches pooled storage and With borrowed storage; the other factories build on these two. Write
 * and WriteByte report lack of room as an error, whereas Extend and ExtendHeader only assert it.
 */
#include "common/buf/buffer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ferrox::common::buf {

const Error& ErrShortBuffer() {
  static const Error kErr = Error::Sentinel("short buffer");
  return kErr;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // Gives back any array this buffer held before taking the other's; the source ends up null.
    storage_ = std::move(o.storage_);
    data_ = std::exchange(o.data_, nullptr);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    cap_ = std::exchange(o.cap_, 0);
    rear_ = std::exchange(o.rear_, 0);
  }
  return *this;
}

Buffer Buffer::NewSize(size_t n) {
  Buffer b;
  if (n == 0) return b;
  b.storage_ = PooledBuffer::Get(n);
  b.data_ = b.storage_.data();
  // The usable capacity is the size asked for, even when the pooled array is larger.
  b.cap_ = n;
  return b;
}

Buffer Buffer::NewWithHeadroom(size_t front, size_t payload, size_t rear) {
  Buffer b = NewSize(front + payload + rear);
  // With front 10, payload 100 and rear 20, data starts at 10, cap_ drops from 130 to 110, and 100
  // bytes stay free.
  b.Resize(front, 0);
  b.Reserve(rear);
  return b;
}

Buffer Buffer::As(std::span<std::byte> bytes) {
  Buffer b = With(bytes);
  b.end_ = bytes.size();
  return b;
}

Buffer Buffer::With(std::span<std::byte> bytes) {
  Buffer b;
  b.data_ = bytes.data();
  b.cap_ = bytes.size();
  return b;
}

IoResult Buffer::Write(std::span<const std::byte> data) {
  const size_t n = std::min(data.size(), FreeLen());
  // The guard keeps null pointers of empty buffers out of memcpy, which forbids them even for zero
  // bytes.
  if (n > 0) std::memcpy(data_ + end_, data.data(), n);
  end_ += n;
  return {n, n < data.size() ? ErrShortBuffer() : Error{}};
}

Error Buffer::WriteByte(uint8_t b) {
  if (FreeLen() == 0) return ErrShortBuffer();
  data_[end_++] = static_cast<std::byte>(b);
  return {};
}

std::span<std::byte> Buffer::Extend(size_t n) {
  assert(n <= FreeLen());
  std::span<std::byte> out(data_ + end_, n);
  end_ += n;
  return out;
}

std::span<std::byte> Buffer::ExtendHeader(size_t n) {
  assert(n <= start_);
  start_ -= n;
  return {data_ + start_, n};
}

size_t Buffer::Read(std::span<std::byte> out) {
  const size_t n = std::min(out.size(), Len());
  if (n > 0) std::memcpy(out.data(), data_ + start_, n);
  start_ += n;
  return n;
}

Buffer Buffer::Clone() const {
  // Sized to the data alone, so the write below always fits; headroom is not carried over.
  Buffer b = NewSize(Len());
  if (!IsEmpty()) b.Write(Bytes());
  return b;
}

void Buffer::Release() {
  storage_.reset();
  data_ = nullptr;
  start_ = end_ = cap_ = rear_ = 0;
}

void ReleaseMulti(std::vector<Buffer>& buffers) {
  for (Buffer& b : buffers) b.Release();
}

void Must(const Error& err) {
  if (!err) return;
  // Unlike an assert, this also stops builds with NDEBUG.
  std::fprintf(stderr, "buffer write failed: %s\n", err.Message().c_str());
  std::abort();
}

}  // namespace ferrox::common::buf
