#include "common/net/socket_relay.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/capability.hpp"
#include "common/net/relay.hpp"
#include "common/net/socket_beneath.hpp"
#include "common/net/socket_calls.hpp"
#include "common/net/splice.hpp"

namespace ferrox::common::net {
namespace {

class SocketPair;

// One direction: reads `src_` and writes `dst_` without waiting for as long as the calls succeed,
// and waits for readiness (holding no chunk and no pipe when it waits to read) when one would block,
// or, on a source that reports what a read left queued, once a read has left nothing: the read
// after it would only have found the socket empty.
// The same steps as the coroutine copy between two sockets (splice.cpp), as a state machine.
class Way final : public StreamSocket::ReadyWaiter {
 public:
  Way(SocketPair& pair, StreamSocket& src, StreamSocket& dst)
      : pair_(pair), src_(src), dst_(dst), src_reports_(src.ReportsQueued()) {}

  // Moves what can move now; returns when a wait or a yield is pending, or the direction has ended.
  void Step();
  void Ready(Error err) override;

 private:
  void Wait(StreamSocket& s, StreamSocket::Dir d);
  // The source has been drained: the next read waits for data.
  void WaitRead();
  // The destination is full: the write waits for room.
  void WaitWrite();
  void Finish(Error err);
  // One plain read into the chunk; notes whether the source has told it has nothing more queued.
  std::pair<ssize_t, int> ReadChunk();
  // Tells the wrappers skipped above the source (as a read) and the destination (as a write).
  void Moved(size_t n);

  SocketPair& pair_;
  StreamSocket& src_;
  StreamSocket& dst_;
  // An idle relay holds one of these per direction: the counts fit their chunk and their pipe.
  buf::PooledBuffer chunk_;  // read and not yet written: [sent_, read_)
  uint32_t sent_ = 0;
  uint32_t read_ = 0;
  std::unique_ptr<SplicePipe> pipe_;
  uint32_t piped_ = 0;  // bytes in the pipe not yet written
  int pieces_ = 0;
  bool bulk_ = false;  // a read has filled the whole chunk: splice from now on
  const bool src_reports_;  // the source's reads tell what is left queued (ReportsQueued)
  // The last read left nothing queued and no end behind it: another would find nothing, and any
  // later arrival is reported to the wait.
  bool src_drained_ = false;
};

class SocketPair final : public std::enable_shared_from_this<SocketPair> {
 public:
  // The waiting task's completion handler.
  class Done {
   public:
    virtual ~Done() = default;
    // Calls the handler on its executor: at once when this thread runs it (`now`), else queued.
    virtual void Complete(bool now) = 0;
  };
  template <typename Handler>
  class DoneWith final : public Done {
   public:
    explicit DoneWith(Handler h) : h_(std::move(h)) {}
    void Complete(bool now) override {
      if (now) {
        asio::dispatch(std::move(h_));
      } else {
        asio::post(std::move(h_));
      }
    }

   private:
    Handler h_;
  };

  // One side's wrappers, skipped alike by its reads and its writes, and the lowest of them kept alive.
  struct Side {
    ConnPtr conn;
    ConnPtr hold;
    Skipped layers{};
  };

  // `socks`: [0] reading left, [1] writing left, [2] reading right, [3] writing right.
  SocketPair(Side left, Side right, StreamSocket* socks[4])
      : left_(std::move(left)),
        right_(std::move(right)),
        to_right_(*this, *socks[0], *socks[3]),
        to_left_(*this, *socks[2], *socks[1]),
        splice_(DirectTransfer()) {}

  // Runs both directions on `ex`, the executor of `done`, which is called when both have ended;
  // `slot` is the waiting task's cancellation.
  void Start(Executor ex, std::unique_ptr<Done> done, asio::cancellation_slot slot) {
    ex_ = std::move(ex);
    done_ = std::move(done);
    Run(slot);
  }
  // Runs both directions on `ex` with no task waiting: `then` runs there when both have ended.
  void Start(Executor ex, std::function<void()> then) {
    ex_ = std::move(ex);
    then_ = std::move(then);
    Run({});
  }

 private:
  void Run(asio::cancellation_slot slot) {
    if (slot.is_connected()) {
      slot_ = slot;
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->CloseBoth();
      });
    }
    starting_ = true;
    to_right_.Step();
    to_left_.Step();
    starting_ = false;
  }

 public:
  // Whether the direction still running is the last, and the other ended by reading its source
  // (this one's destination) to its end.
  bool OtherReadToEnd() const { return ended_ == 1 && clean_end_; }
  void WayDone(bool clean) {
    if (++ended_ < 2) {
      clean_end_ = clean;
      return;
    }
    CloseBoth();
    if (slot_.is_connected()) slot_.clear();
    // Completed only once the task waits for it, and never inside Start.
    if (done_) {
      std::unique_ptr<Done> done = std::move(done_);
      done->Complete(!starting_);
    } else if (starting_) {
      asio::post(ex_, std::move(then_));
    } else {
      std::exchange(then_, {})();
    }
  }

  void CloseBoth() {
    left_.conn->Close();
    right_.conn->Close();
  }

  std::shared_ptr<StreamSocket::ReadyWaiter> Waiter(Way& way) { return {shared_from_this(), &way}; }
  // The destination of `way` as the relay was given it: half-closed or closed when `way` ends.
  Conn& Destination(const Way& way) const { return *(&way == &to_right_ ? right_ : left_).conn; }
  const Skipped& SourceLayers(const Way& way) const { return (&way == &to_right_ ? left_ : right_).layers; }
  const Skipped& DestinationLayers(const Way& way) const { return (&way == &to_right_ ? right_ : left_).layers; }
  void Later(Way& way) {
    asio::post(ex_, [self = shared_from_this(), &way] { way.Step(); });
  }
  const Executor& executor() const { return ex_; }
  bool splice() const { return splice_; }

 private:
  Executor ex_;
  Side left_;
  Side right_;
  Way to_right_;
  Way to_left_;
  std::unique_ptr<Done> done_;
  std::function<void()> then_;
  asio::cancellation_slot slot_;
  int ended_ = 0;
  bool clean_end_ = false;  // the first direction to end read its source to the end
  bool starting_ = false;
  bool splice_;
};

void Way::Moved(size_t n) {
  const Skipped& src = pair_.SourceLayers(*this);
  const Skipped& dst = pair_.DestinationLayers(*this);
  for (size_t i = 0; i < src.count; ++i) src.layers[i]->MovedBeneath(true, n);
  for (size_t i = 0; i < dst.count; ++i) dst.layers[i]->MovedBeneath(false, n);
}

void Way::Wait(StreamSocket& s, StreamSocket::Dir d) { s.WaitReadyThen(d, pair_.executor(), pair_.Waiter(*this)); }

void Way::Ready(Error err) {
  if (err) {
    Finish(std::move(err));
    return;
  }
  Step();
}

void Way::WaitRead() {
  pieces_ = 0;
  Wait(src_, StreamSocket::Dir::kRead);
}

void Way::WaitWrite() {
  // Whatever the source reported is stale by the time the write goes on: the next read is made,
  // not skipped (under a slow destination it mostly finds data).
  src_drained_ = false;
  Wait(dst_, StreamSocket::Dir::kWrite);
}

std::pair<ssize_t, int> Way::ReadChunk() {
  if (!src_reports_) {
    return src_.CallOnSocket([&](int fd) { return sys::Recv(fd, chunk_.data(), chunk_.size()); });
  }
  int queued = -1;
  auto result =
      src_.CallOnSocket([&](int fd) { return sys::RecvReportingQueue(fd, chunk_.data(), chunk_.size(), &queued); });
  // The kernel counts a FIN not yet read as one byte queued.
  if (result.first > 0 && queued >= 0) src_drained_ = queued == 0;
  return result;
}

void Way::Step() {
  for (;;) {
    // Everything read reaches the destination before the next read.
    if (sent_ < read_) {
      auto [out, err] = dst_.CallOnSocket([&](int fd) {
        return sys::Send(fd, chunk_.data() + sent_, read_ - sent_);
      });
      if (out > 0) {
        sent_ += static_cast<uint32_t>(out);
        Moved(static_cast<size_t>(out));
        continue;
      }
      if (out < 0 && err == EINTR) continue;
      if (out < 0 && err == EAGAIN) return WaitWrite();
      return Finish(SocketError(out < 0 ? err : EPIPE));
    }
    if (piped_ > 0) {
      auto [out, err] = dst_.CallOnSocket(
          [&](int fd) { return sys::SpliceOut(pipe_->read_fd(), fd, piped_); });
      if (out > 0) {
        piped_ -= static_cast<uint32_t>(out);
        Moved(static_cast<size_t>(out));
        continue;
      }
      if (out < 0 && err == EINTR) continue;
      if (out < 0 && err == EAGAIN) return WaitWrite();
      return Finish(SocketError(out < 0 ? err : EPIPE));
    }
    if (chunk_) {
      chunk_.reset();
      sent_ = read_ = 0;
    }
    // The read that would follow is spared: it would find nothing.
    if (src_drained_) {
      src_drained_ = false;
      return WaitRead();
    }
    if (++pieces_ >= kPiecesBeforeYield) {
      pieces_ = 0;
      pair_.Later(*this);
      return;
    }
    // Plain reads until one fills the whole chunk: a short message costs two calls and no pipe.
    // Once a read has shown a stream that outruns the chunk, every later burst goes through a pipe.
    // Without pipes the chunk carries the stream, in the chunk copy's size: every call here also
    // costs the kernel an acknowledgement or a wake-up, and twice the chunk takes about a fifth off
    // the CPU a byte costs.
    if (!bulk_ || !pair_.splice()) {
      chunk_ = buf::PooledBuffer::Get(pair_.splice() ? kSocketChunk : kRelayChunkSize);
      auto [in, err] = ReadChunk();
      if (in > 0) {
        read_ = static_cast<uint32_t>(in);
        bulk_ = read_ == chunk_.size();
        continue;
      }
      chunk_.reset();
      if (in == 0) return Finish({});
      if (err == EINTR) continue;
      if (err == EAGAIN) return WaitRead();
      return Finish(SocketError(err));
    }
    if (!pipe_) {
      pipe_ = SplicePipe::Take();
      if (!pipe_) {  // none to be had: the chunk copy carries on
        bulk_ = false;
        continue;
      }
    }
    // The pipe is empty here: an EAGAIN can only mean the socket has nothing to read.
    auto [in, err] = src_.CallOnSocket(
        [&](int fd) { return sys::SpliceIn(fd, pipe_->write_fd(), pipe_->capacity()); });
    if (in > 0) {
      piped_ = static_cast<uint32_t>(in);
      continue;
    }
    if (in == 0) {
      SplicePipe::Give(std::move(pipe_));
      return Finish({});
    }
    if (err == EINTR) continue;
    if (err != EAGAIN) return Finish(SocketError(err));
    SplicePipe::Give(std::move(pipe_));  // drained: an idle connection holds no pipe
    return WaitRead();
  }
}

void Way::Finish(Error err) {
  chunk_.reset();
  sent_ = read_ = 0;
  pipe_.reset();  // a pipe still holding bytes is closed, never cached
  piped_ = 0;
  if (err) {
    pair_.Destination(*this).Close();
  } else if (!pair_.OtherReadToEnd()) {
    HalfClose(pair_.Destination(*this));
  }
  // else the destination is closed next, and the other direction has read it to its end: with
  // nothing unread, its close sends the same FIN as the half-close would, for a call fewer.
  pair_.WayDone(!err);
}

// The task waits for the pair holding nothing else: its frame is all an idle relay adds to it.
Task<void> AwaitPair(std::shared_ptr<SocketPair> pair) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pair](auto handler) {
        Executor ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        pair->Start(std::move(ex), std::make_unique<SocketPair::DoneWith<decltype(handler)>>(std::move(handler)),
                    slot);
      }, asio::use_awaitable);
  pair.reset();
  // A cancelled task would refuse its next wait: both connections are closed by now, and the
  // cancellation has done its work.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_await asio::this_coro::reset_cancellation_state();
  }
}

// A wrapper whose reads are its upstream's holds no bytes of its own (ReadCached has nothing), so a
// side whose reading amounts to its socket has nothing to send ahead of what the socket carries.
// A side's reads and writes pass the same wrappers (each one skipped must be replaceable both ways,
// or the other walk stops short of a socket), so the pair keeps one list per side.
std::shared_ptr<SocketPair> PairOf(const ConnPtr& left, const ConnPtr& right) {
  SocketPair::Side sides[2] = {{left, {}, {}}, {right, {}, {}}};
  StreamSocket* socks[4];
  for (int i = 0; i < 4; ++i) {
    SocketPair::Side& side = sides[i / 2];
    ConnPtr hold;
    Skipped layers{};
    socks[i] = SocketBeneath(*side.conn, i % 2 == 0, hold, layers);
    if (socks[i] == nullptr) return nullptr;
    if (i % 2 == 0) {
      side.hold = std::move(hold);
      side.layers = layers;
    } else if (hold != side.hold || layers.count != side.layers.count ||
               !std::equal(layers.layers, layers.layers + layers.count, side.layers.layers)) {
      return nullptr;
    }
  }
  return std::make_shared<SocketPair>(std::move(sides[0]), std::move(sides[1]), socks);
}

}  // namespace

std::optional<Task<void>> RelaySockets(const ConnPtr& left, const ConnPtr& right) {
  auto pair = PairOf(left, right);
  if (!pair) return std::nullopt;
  return AwaitPair(std::move(pair));
}

bool StartRelaySockets(const ConnPtr& left, const ConnPtr& right, const Executor& ex, std::function<void()> done) {
  auto pair = PairOf(left, right);
  if (!pair) return false;
  pair->Start(ex, std::move(done));
  return true;
}

}  // namespace ferrox::common::net
