#include "common/net/relay_pipe.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/capability.hpp"
#include "common/net/relay.hpp"
#include "common/net/socket_beneath.hpp"

namespace ferrox::common::net {

bool OnOneContext(const Executor& a, const Executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

namespace {

// A coroutine parked on one side of a hand-off until the other side, on another thread, changes
// what it waits for. Its completion is posted to its own executor.
using Parked = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

void Resume(std::optional<Parked> parked) {
  if (!parked) return;
  auto ex = asio::get_associated_executor(*parked);
  asio::post(ex, std::move(*parked));
}

// State shared by the two threads of a relay, guarded by one mutex that is never held across a
// suspension; each waiting side parks one coroutine of its own.
class HandOff {
 protected:
  // Waits until `ready()`, checked under the lock, holds. A side that changes the state wakes the
  // coroutine parked in `slot` (Unpark under the lock, Resume after it).
  template <typename Ready>
  Task<void> WaitFor(std::optional<Parked>& slot, Ready ready) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (ready()) co_return;
      }
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this, &slot, &ready](Parked h) {
            std::unique_lock lock(mu_);
            if (ready()) {
              lock.unlock();
              Resume(std::move(h));
              return;
            }
            slot.emplace(std::move(h));
          },
          asio::use_awaitable);
    }
  }

  // Moves the coroutine parked in `slot`, if any, to `into` (handlers move but do not assign).
  static void Unpark(std::optional<Parked>& slot, std::optional<Parked>& into) {
    if (!slot) return;
    into.emplace(std::move(*slot));
    slot.reset();
  }

  std::mutex mu_;
};

// One direction's hand-off: chunks filled by the reader on the source's thread queue for the
// writer on the destination's thread, which hands each back once written. At most kDepth chunks
// belong to a direction at a time (the one being read into, those queued or being written, spares
// handed back), which bounds its memory and lets a slow side hold the other back.
class Pipe final : public HandOff {
 public:
  static constexpr size_t kDepth = 4;

  // The reader's side.

  // A chunk to read into: a spare handed back, else one from the pool while the direction has
  // fewer than kDepth; waits for one to come back otherwise. Empty once the writer has stopped.
  Task<buf::PooledBuffer> Fresh() {
    co_await WaitFor(reader_, [this] { return stopped_ || spares_ > 0 || out_ < kDepth; });
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return buf::PooledBuffer();
      if (spares_ > 0) co_return std::move(spare_[--spares_]);
    }
    co_return buf::PooledBuffer::Get(kRelayChunkSize);
  }

  // Queues the first `n` bytes of `chunk` for the writer; false (dropping it) once it has stopped.
  bool Give(buf::PooledBuffer chunk, size_t n) {
    std::optional<Parked> wake;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return false;
      queue_[(head_ + queued_) % kDepth] = Filled{std::move(chunk), n};
      ++queued_;
      ++out_;
      Unpark(writer_, wake);
    }
    Resume(std::move(wake));
    return true;
  }

  // Waits until every queued chunk has been written (or the writer has stopped): the bytes
  // written so far.
  Task<uint64_t> Drain() {
    co_await WaitFor(reader_, [this] { return stopped_ || out_ == 0; });
    std::lock_guard lock(mu_);
    co_return written_;
  }

  bool Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // While the reader waits for its source, chunks handed back go to the pool rather than waiting
  // as spares.
  void Idle(bool idle) {
    std::array<buf::PooledBuffer, kDepth> drop;
    std::lock_guard lock(mu_);
    idle_ = idle;
    for (size_t i = 0; idle && spares_ > 0;) drop[i++] = std::move(spare_[--spares_]);
  }

  // The source has ended: at its end of stream (no error) or with `err`.
  void End(Error err) {
    std::optional<Parked> wake;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      read_err_ = std::move(err);
      Unpark(writer_, wake);
    }
    Resume(std::move(wake));
  }

  // The writer's side.

  // The next filled chunk and its length; no chunk once the source has ended and everything
  // before was taken, with the error that ended it.
  struct Taken {
    buf::PooledBuffer chunk;
    size_t n = 0;
    Error err;
  };
  Task<Taken> Take() {
    co_await WaitFor(writer_, [this] { return queued_ > 0 || ended_; });
    std::lock_guard lock(mu_);
    if (queued_ == 0) co_return Taken{{}, 0, read_err_};
    Filled& f = queue_[head_];
    head_ = (head_ + 1) % kDepth;
    --queued_;
    co_return Taken{std::move(f.chunk), f.n, {}};
  }

  // Hands a taken chunk back after `written` of its bytes went out.
  void Back(buf::PooledBuffer chunk, size_t written) {
    buf::PooledBuffer drop;
    std::optional<Parked> wake;
    {
      std::lock_guard lock(mu_);
      --out_;
      written_ += written;
      if (idle_ || stopped_) drop = std::move(chunk);
      else spare_[spares_++] = std::move(chunk);
      // A reader held back by a slow writer is woken once half the chunks are back, so that it
      // refills several in one go rather than crossing threads for every chunk.
      Unpark(reader_, wake);
    }
    Resume(std::move(wake));
  }

  // The writer is done: nothing more is taken, and the reader stops at its next hand-off.
  void Stop() {
    std::array<buf::PooledBuffer, 2 * kDepth> drop;
    std::optional<Parked> wake;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      size_t i = 0;
      for (; queued_ > 0; --queued_, head_ = (head_ + 1) % kDepth) drop[i++] = std::move(queue_[head_].chunk);
      while (spares_ > 0) drop[i++] = std::move(spare_[--spares_]);
      Unpark(reader_, wake);
    }
    Resume(std::move(wake));
  }

 private:
  struct Filled {
    buf::PooledBuffer chunk;
    size_t n = 0;
  };
  std::array<Filled, kDepth> queue_;
  size_t head_ = 0, queued_ = 0;
  std::array<buf::PooledBuffer, kDepth> spare_;
  size_t spares_ = 0;
  size_t out_ = 0;  // queued or being written
  uint64_t written_ = 0;
  bool idle_ = false, ended_ = false, stopped_ = false;
  Error read_err_;
  std::optional<Parked> reader_, writer_;
};

// The four tasks of a relay: the relay waits for both writers (then closes both connections) and
// then for everything.
class Join final : public HandOff, public std::enable_shared_from_this<Join> {
 public:
  void Arrive(bool writer, std::exception_ptr e) {
    std::optional<Parked> wake;
    {
      std::lock_guard lock(mu_);
      --tasks_;
      if (writer) --writers_;
      if (e && !failed_) failed_ = e;
      Unpark(waiter_, wake);
    }
    Resume(std::move(wake));
  }

  bool Reached(bool all) {
    std::lock_guard lock(mu_);
    return (all ? tasks_ : writers_) == 0;
  }

  // Returns once a task has arrived since the last look, or when the waiting task is cancelled.
  Task<void> Wait(bool all) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, all](Parked h) {
          std::unique_lock lock(mu_);
          if ((all ? tasks_ : writers_) == 0) {
            lock.unlock();
            Resume(std::move(h));
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(h);
          if (slot.is_connected()) {
            slot.assign([self = shared_from_this()](asio::cancellation_type) {
              std::optional<Parked> wake;
              {
                std::lock_guard lock(self->mu_);
                Unpark(self->waiter_, wake);
              }
              Resume(std::move(wake));
            });
          }
          waiter_.emplace(std::move(h));
        },
        asio::use_awaitable);
  }

  std::exception_ptr Failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  int tasks_ = 4, writers_ = 2;
  std::exception_ptr failed_;
  std::optional<Parked> waiter_;
};

// The bytes the source and the layers beneath it whose reads are its upstream's already hold go
// first; each layer's are written before the next layer down is asked, and the layers skipped over
// it are told how many went out. False when the writer stopped.
Task<bool> FeedHeld(Pipe& pipe, Conn& src) {
  Conn* layer = &src;
  ConnPtr hold_layer;
  Skipped above{.reading = true};  // the replaceable layers over `layer`
  uint64_t told = 0;
  while (layer) {
    if (std::span<const std::byte> held = layer->ReadCached(); !held.empty()) {
      while (!held.empty()) {
        buf::PooledBuffer chunk = co_await pipe.Fresh();
        if (!chunk) co_return false;
        const size_t n = std::min(held.size(), chunk.size());
        std::memcpy(chunk.data(), held.data(), n);
        held = held.subspan(n);
        if (!pipe.Give(std::move(chunk), n)) co_return false;
      }
      const uint64_t written = co_await pipe.Drain();
      above.Tell(static_cast<size_t>(written - told));
      told = written;
      if (pipe.Stopped()) co_return false;
    }
    if (!layer->ReaderReplaceable() || above.count == Skipped::kMax) break;
    above.layers[above.count++] = layer;
    hold_layer = layer->Upstream();
    layer = hold_layer.get();
  }
  co_return true;
}

// The reader, on the source's executor: held bytes, then chunk by chunk through the source's own
// Read until it ends. Where reading the source is reading a socket, it waits for data holding no
// chunk whenever a read has emptied the socket (a short read); elsewhere it holds the one it reads
// into. The error that ended the source:
// none at its end of stream, nor when the writer stopped first.
Task<Error> Feed(std::shared_ptr<Pipe> pipe, ConnPtr src) {
  if (!co_await FeedHeld(*pipe, *src)) co_return Error{};
  ConnPtr hold_src;
  Skipped skipped;
  StreamSocket* src_socket = SocketBeneath(*src, true, hold_src, skipped);
  bool drained = true;
  for (;;) {
    // A short read emptied the source: until the next read has returned, chunks handed back go to
    // the pool, so that a direction waiting for data holds at most the chunk it reads into.
    if (drained) {
      pipe->Idle(true);
      if (src_socket != nullptr) {
        if (Error e = co_await src_socket->WaitReady(StreamSocket::Dir::kRead)) co_return e;
      }
    }
    buf::PooledBuffer chunk = co_await pipe->Fresh();
    if (!chunk) co_return Error{};
    const std::span<std::byte> room = chunk.span();
    IoResult r = co_await src->Read(room);
    if (drained) pipe->Idle(false);
    drained = r.n < room.size();
    if (r.n > 0 && !pipe->Give(std::move(chunk), r.n)) co_return Error{};
    if (r.err) co_return r.err.IsEOF() ? Error{} : r.err;
  }
}

// A failed first write is reported to the source, on the source's executor.
Task<void> ReportFailure(ConnPtr src, Error err) {
  co_await asio::co_spawn(
      src->GetExecutor(),
      [](ConnPtr src, Error err) -> Task<void> {
        src->HandshakeFailure(err);
        co_return;
      }(src, std::move(err)),
      asio::use_awaitable);
}

// The writer, on the destination's executor: writes every chunk in order and hands it back; at
// the source's end half-closes the destination, after a failed read or write closes it.
Task<void> Deliver(std::shared_ptr<Pipe> pipe, ConnPtr dst, ConnPtr src) {
  bool first_write = true;
  for (;;) {
    Pipe::Taken t = co_await pipe->Take();
    if (!t.chunk) {
      if (t.err) {
        dst->Close();
      } else {
        HalfClose(*dst);
      }
      co_return;
    }
    IoResult w = co_await dst->Write(t.chunk.span().first(t.n));
    pipe->Back(std::move(t.chunk), w.n);
    if (w.err) {
      if (first_write) co_await ReportFailure(src, w.err);
      dst->Close();
      co_return;
    }
    first_write = false;
  }
}

void StartDirection(const std::shared_ptr<Join>& join, ConnPtr src, ConnPtr dst) {
  auto pipe = std::make_shared<Pipe>();
  asio::co_spawn(src->GetExecutor(), Feed(pipe, src), [join, pipe, src, dst](std::exception_ptr e, Error err) {
    if (e) {
      src->Close();
      dst->Close();
      err = Error::New("relay reader failed");
    }
    pipe->End(std::move(err));
    join->Arrive(false, e);
  });
  asio::co_spawn(dst->GetExecutor(), Deliver(pipe, dst, src), [join, pipe, src, dst](std::exception_ptr e) {
    if (e) {
      src->Close();
      dst->Close();
    }
    pipe->Stop();
    join->Arrive(true, e);
  });
}

}  // namespace

Task<void> PipeRelay(ConnPtr left, ConnPtr right) {
  auto join = std::make_shared<Join>();
  StartDirection(join, left, right);
  StartDirection(join, right, left);
  // The directions hold what they use; this task waits for them whatever happens to it. A
  // cancelled task would refuse to start the wait, so its cancellation is cleared first; the
  // closed connections end the directions.
  for (bool all : {false, true}) {
    while (!join->Reached(all)) {
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        left->Close();
        right->Close();
        co_await asio::this_coro::reset_cancellation_state();
      }
      co_await join->Wait(all);
    }
    left->Close();
    right->Close();
  }
  if (std::exception_ptr e = join->Failed()) std::rethrow_exception(e);
}

}  // namespace ferrox::common::net
