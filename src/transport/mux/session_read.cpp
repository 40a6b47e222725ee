// The read side of the multiplexer session (session.hpp): the carrier's read chunks, lent to the
// streams, and the read task that decodes frames from them.
#include "transport/mux/session.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace ferrox::transport::mux {

namespace {
// The carrier's read chunk (several frames of the usual sizes); it grows to the largest frame the
// codec accepts.
constexpr size_t kReadBuffer = 256 * 1024;
// Payloads from this size go to their streams as slices of the read chunk (smaller ones are
// copied: a slice pins its whole chunk).
constexpr size_t kLendMin = 16 * 1024;
// Chunks kept for reuse (see Session::spare_), until this many reads in a row came back small.
constexpr size_t kSpareChunks = 6;
constexpr size_t kQuietReads = 16;
// Less room than this behind the buffered bytes, and the frame cut by the last read moves to the
// front before the next read. Only then: moving it after every read would copy about half of
// what arrives again.
constexpr size_t kMinRead = 32 * 1024;
}  // namespace

std::shared_ptr<std::byte[]> Session::NewChunk(size_t size) {
  std::unique_ptr<std::byte[]> data;
  {
    std::lock_guard lock(spare_mu_);
    auto it = std::find_if(spare_.begin(), spare_.end(), [size](const SpareChunk& c) { return c.size == size; });
    if (it != spare_.end()) {
      data = std::move(it->data);
      spare_.erase(it);
    }
  }
  // Left uninitialised: every byte is read into before it is looked at.
  if (!data) data.reset(new std::byte[size]);
  chunk_bytes_.fetch_add(size, std::memory_order_relaxed);
  return std::shared_ptr<std::byte[]>(data.release(), [this, size](std::byte* p) {
    chunk_bytes_.fetch_sub(size, std::memory_order_relaxed);
    std::unique_ptr<std::byte[]> owned(p);
    std::lock_guard lock(spare_mu_);
    if (spare_.size() < kSpareChunks) spare_.push_back({std::move(owned), size});
  });
}

void Session::DropSpareChunks() {
  std::vector<SpareChunk> dropped;
  std::lock_guard lock(spare_mu_);
  dropped.swap(spare_);
}

bool Session::Lends(std::span<const std::byte> payload) const {
  const std::less_equal<const std::byte*> le;
  const std::byte* base = chunk_.get();
  const bool inside = base != nullptr && le(base, payload.data()) &&
                      le(payload.data() + payload.size(), base + chunk_size_);
  return inside && payload.size() >= kLendMin &&
         chunk_bytes_.load(std::memory_order_relaxed) <= options_.session_buffer;
}

Task<void> Session::ReadLoop(SessionPtr self) {
  Session& s = *self;
  size_t cap = kReadBuffer;
  s.chunk_ = s.NewChunk(cap);
  s.chunk_size_ = cap;
  size_t off = 0;
  size_t have = 0;
  size_t last_read = 0;
  size_t quiet_reads = 0;
  Error read_err;
  // What waits in the chunk moves to the front of a fresh one of `size` bytes.
  auto renew = [&](size_t size) {
    auto fresh = s.NewChunk(size);
    std::memcpy(fresh.get(), s.chunk_.get() + off, have - off);
    s.chunk_ = std::move(fresh);
    s.chunk_size_ = size;
    s.chunk_lent_ = false;
    cap = size;
    have -= off;
    off = 0;
  };
  for (;;) {
    const DecodeResult r = s.codec_->Decode(std::span<const std::byte>(s.chunk_.get() + off, have - off));
    if (r.status == DecodeResult::kFrame) {
      s.heard_.store(true, std::memory_order_release);
      if (Error e = s.Handle(r.frame)) {
        s.WakeDelivered();
        s.Fail(e);
        co_return;
      }
      off += r.consumed;
      continue;
    }
    s.WakeDelivered();
    if (r.status == DecodeResult::kError) {
      s.Fail(r.err);
      co_return;
    }
    if (read_err) {
      // The carrier's end is never a clean end for the streams inside it.
      s.Fail(Error::Wrap("multiplex session: read", read_err.IsEOF() ? Error::UnexpectedEOF() : read_err));
      co_return;
    }
    if (s.dead_.load(std::memory_order_acquire)) co_return;
    // A run of small reads: the session is not busy (any more), and spares would only sit there.
    // (One small read says little: a flavour with windows reads its updates alone between large
    // reads, and dropping the spares then would allocate a chunk for nearly every read.)
    quiet_reads = last_read < kLendMin ? quiet_reads + 1 : 0;
    if (quiet_reads == kQuietReads) s.DropSpareChunks();
    if (off == have && s.chunk_lent_) {
      renew(cap);
    } else if (off == have) {
      off = have = 0;
    } else if (off > 0 && (off + r.need > cap || cap - have < kMinRead)) {
      if (s.chunk_lent_) {
        renew(cap);
      } else {
        std::memmove(s.chunk_.get(), s.chunk_.get() + off, have - off);
        have -= off;
        off = 0;
      }
    }
    if (cap < off + r.need) renew(std::max(cap, r.need));
    if (!s.windowed_ && s.buffered_.load(std::memory_order_acquire) >= s.options_.session_buffer) {
      s.reader_paused_.store(true, std::memory_order_release);
      const bool woken = co_await s.in_.Park([&s] {
        return s.buffered_.load(std::memory_order_acquire) < s.options_.session_buffer ||
               s.dead_.load(std::memory_order_acquire);
      });
      s.reader_paused_.store(false, std::memory_order_release);
      if (!woken || s.dead_.load(std::memory_order_acquire)) co_return;
    }
    const size_t room = cap - have;
    auto rr = co_await s.carrier_->Read(std::span<std::byte>(s.chunk_.get() + have, room));
    last_read = rr.n;
    have += rr.n;
    read_err = rr.err;
  }
}

}  // namespace ferrox::transport::mux
