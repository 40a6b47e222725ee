#include "common/net/splice.hpp"

#include <atomic>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/socket_calls.hpp"

namespace ferrox::common::net {
namespace {

std::atomic<bool> g_direct_transfer{true};

// 1 MiB is the largest pipe an unprivileged process may ask for by default; fewer, larger moves
// cost fewer system calls. The default 64 KiB pipe still works when the system refuses.
constexpr int kPipeSize = 1 << 20;

// Empty pipes a thread keeps for the next copy that finds data: opening and sizing a pipe costs
// three system calls, and a relay that holds one per idle connection would hold two descriptors
// and a kernel ring per direction for nothing.
constexpr size_t kCachedPipes = 16;

struct PipeCache {
  std::vector<std::unique_ptr<SplicePipe>> pipes;
};
thread_local PipeCache t_pipes;

Task<void> Yield() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Writes `data` to `dst` from user space, waiting only when the socket is full.
Task<Error> SendAll(StreamSocket& dst, std::span<const std::byte> data, size_t& total, MovedObserver* observer) {
  while (!data.empty()) {
    auto [out, err] = dst.CallOnSocket(
        [&](int fd) { return sys::Send(fd, data.data(), data.size()); });
    if (out > 0) {
      data = data.subspan(static_cast<size_t>(out));
      total += static_cast<size_t>(out);
      if (observer != nullptr) observer->Moved(static_cast<size_t>(out));
      continue;
    }
    if (out < 0 && err == EINTR) continue;
    if (out < 0 && err == EAGAIN) {
      if (Error e = co_await dst.WaitReady(StreamSocket::Dir::kWrite)) co_return e;
      continue;
    }
    co_return SocketError(out < 0 ? err : EPIPE);
  }
  co_return Error{};
}

// Empties `pipe` (holding `pending` bytes) into `dst`.
Task<Error> DrainPipe(StreamSocket& dst, SplicePipe& pipe, size_t pending, size_t& total, MovedObserver* observer) {
  while (pending > 0) {
    auto [out, write_err] = dst.CallOnSocket(
        [&](int fd) { return sys::SpliceOut(pipe.read_fd(), fd, pending); });
    if (out > 0) {
      pending -= static_cast<size_t>(out);
      total += static_cast<size_t>(out);
      if (observer != nullptr) observer->Moved(static_cast<size_t>(out));
      continue;
    }
    if (out < 0 && write_err == EINTR) continue;
    if (out < 0 && write_err == EAGAIN) {
      if (Error e = co_await dst.WaitReady(StreamSocket::Dir::kWrite)) co_return e;
      continue;
    }
    co_return SocketError(out < 0 ? write_err : EPIPE);
  }
  co_return Error{};
}

}  // namespace

std::unique_ptr<SplicePipe> SplicePipe::Take() {
  auto& pipes = t_pipes.pipes;
  if (pipes.empty()) return Open();
  auto pipe = std::move(pipes.back());
  pipes.pop_back();
  return pipe;
}

void SplicePipe::Give(std::unique_ptr<SplicePipe> pipe) {
  auto& pipes = t_pipes.pipes;
  if (!pipe || pipes.size() >= kCachedPipes) return;
  if (pipes.capacity() == 0) pipes.reserve(kCachedPipes);
  pipes.push_back(std::move(pipe));
}

void SetDirectTransfer(bool on) { g_direct_transfer.store(on, std::memory_order_relaxed); }
bool DirectTransfer() { return g_direct_transfer.load(std::memory_order_relaxed); }

std::unique_ptr<SplicePipe> SplicePipe::Open() {
  int fds[2];
  size_t capacity = 0;
  if (!sys::OpenPipe(fds, kPipeSize, &capacity)) return nullptr;
  return std::unique_ptr<SplicePipe>(new SplicePipe(fds[0], fds[1], capacity));
}

SplicePipe::~SplicePipe() { sys::ClosePipe(fds_); }

Task<IoResult> SpliceCopy(StreamSocket& dst, StreamSocket& src, SplicePipe& pipe, MovedObserver* observer) {
  size_t total = 0;
  for (;;) {
    // The pipe is empty here: an EAGAIN can only mean the socket has nothing to read.
    auto [in, read_err] = src.CallOnSocket(
        [&](int fd) { return sys::SpliceIn(fd, pipe.write_fd(), pipe.capacity()); });
    if (in == 0) co_return IoResult{total, {}};
    if (in < 0) {
      if (read_err == EINTR) continue;
      if (read_err != EAGAIN) co_return IoResult{total, SocketError(read_err)};
      if (Error e = co_await src.WaitReady(StreamSocket::Dir::kRead)) co_return IoResult{total, e};
      continue;
    }
    // Everything read must reach the destination before the next read.
    if (Error e = co_await DrainPipe(dst, pipe, static_cast<size_t>(in), total, observer)) {
      co_return IoResult{total, e};
    }
  }
}

namespace {

// The copy of SpliceCopy and SocketCopy: plain reads, and once one has filled the chunk, splicing
// when `splice` is on.
Task<IoResult> CopyBursts(StreamSocket& dst, StreamSocket& src, MovedObserver* observer, bool splice) {
  size_t total = 0;
  int pieces = 0;
  bool drained = false;  // the last read found nothing: wait for readability before the next
  bool bulk = false;     // a read has filled the whole chunk
  for (;;) {
    if (drained) {
      if (Error e = co_await src.WaitReady(StreamSocket::Dir::kRead)) co_return IoResult{total, e};
      drained = false;
      pieces = 0;
    } else if (++pieces >= kPiecesBeforeYield) {
      pieces = 0;
      co_await Yield();
    }
    // Plain reads until one fills the whole chunk: a short message costs two calls and no pipe
    // (splicing it costs more in the kernel). Once a read has shown a stream that outruns the
    // chunk, every later burst goes through a pipe.
    if (!bulk || !splice) {
      auto chunk = buf::PooledBuffer::Get(kSocketChunk);
      auto [in, read_err] =
          src.CallOnSocket([&](int fd) { return sys::Recv(fd, chunk.data(), chunk.size()); });
      if (in == 0) co_return IoResult{total, {}};
      if (in < 0) {
        if (read_err == EINTR) continue;
        if (read_err != EAGAIN) co_return IoResult{total, SocketError(read_err)};
        drained = true;
        continue;
      }
      if (Error e = co_await SendAll(dst, chunk.span().first(static_cast<size_t>(in)), total, observer)) {
        co_return IoResult{total, e};
      }
      bulk = static_cast<size_t>(in) == chunk.size();
      continue;
    }
    std::unique_ptr<SplicePipe> pipe = SplicePipe::Take();
    if (!pipe) {  // none to be had: the chunk copy carries on
      bulk = false;
      continue;
    }
    for (;;) {
      // The pipe is empty here: an EAGAIN can only mean the socket has nothing to read.
      auto [in, read_err] = src.CallOnSocket(
          [&](int fd) { return sys::SpliceIn(fd, pipe->write_fd(), pipe->capacity()); });
      if (in == 0) {
        SplicePipe::Give(std::move(pipe));
        co_return IoResult{total, {}};
      }
      if (in < 0) {
        if (read_err == EINTR) continue;
        if (read_err != EAGAIN) co_return IoResult{total, SocketError(read_err)};
        // Drained: an idle connection holds no pipe.
        SplicePipe::Give(std::move(pipe));
        drained = true;
        break;
      }
      // Everything read must reach the destination before the next read; a pipe left with bytes
      // in it is closed, never cached.
      if (Error e = co_await DrainPipe(dst, *pipe, static_cast<size_t>(in), total, observer)) {
        co_return IoResult{total, e};
      }
      if (++pieces >= kPiecesBeforeYield) {
        pieces = 0;
        co_await Yield();
      }
    }
  }
}

}  // namespace

Task<IoResult> SpliceCopy(StreamSocket& dst, StreamSocket& src, MovedObserver* observer) {
  return CopyBursts(dst, src, observer, true);
}

Task<IoResult> SocketCopy(StreamSocket& dst, StreamSocket& src, MovedObserver* observer) {
  return CopyBursts(dst, src, observer, false);
}

}  // namespace ferrox::common::net
