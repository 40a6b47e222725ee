#include "common/pool/byte_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ferrox::common::pool {
namespace {

// Buffers that grew past this are freed rather than kept: one large message must not pin its
// memory for the life of the process.
constexpr size_t kKeepCap = 64 * 1024;
constexpr size_t kKeepCount = 256;

struct Pool {
  std::mutex mu;
  std::vector<ByteBuffer*> free;
};

Pool& P() {
  static Pool* pool = [] {
    auto* p = new Pool;  // never destroyed: buffers come back during exit too
    p->free.reserve(kKeepCount);
    return p;
  }();
  return *pool;
}

}  // namespace

size_t ByteBuffer::Read(std::span<std::byte> out) {
  const size_t n = std::min(out.size(), Len());
  if (n > 0) std::memcpy(out.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Reset();
  return n;
}

BufferPtr GetBuffer() {
  Pool& p = P();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      ByteBuffer* b = p.free.back();
      p.free.pop_back();
      return BufferPtr(b);
    }
  }
  return BufferPtr(new ByteBuffer);
}

void PutBuffer(ByteBuffer* buffer) {
  if (buffer == nullptr) return;
  buffer->Reset();
  if (buffer->Cap() <= kKeepCap) {
    Pool& p = P();
    std::lock_guard lock(p.mu);
    if (p.free.size() < kKeepCount) {
      p.free.push_back(buffer);
      return;
    }
  }
  delete buffer;
}

}  // namespace ferrox::common::pool
