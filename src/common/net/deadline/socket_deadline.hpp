// The deadline and close machinery shared by our socket connections.
//
// Each direction (read, write) has one timer and one cancellation signal. An operation is started
// under the connection's lock with the direction's signal bound to its cancellation slot; when the
// direction's deadline passes, the timer emits on that signal, which cuts only that operation and
// only before it consumed anything (the reactor removes it under its own lock), so the other
// direction goes on and no byte is lost. Close marks the connection closed and closes the socket
// under the same lock, which aborts both directions; no operation starts after it. The socket is
// never cancel()ed (that would cut both directions), and no operation races a timer with `||`.
#pragma once

#include <sys/types.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock_timer.hpp"
#include "base/task.hpp"
#include "common/net/asio_error.hpp"
#include "common/net/conn.hpp"

namespace ferrox::common::net::detail {

class DeadlineIo : public std::enable_shared_from_this<DeadlineIo> {
 public:
  enum Dir { kRead = 0, kWrite = 1 };

  DeadlineIo() = default;

  // Starts `start(handler)` (one socket operation completing with (error_code, size_t)) in
  // direction `d`, unless the connection is closed or the direction's deadline has passed.
  // `start` runs under the lock and must only initiate.
  template <typename Start>
  Task<IoResult> Run(Dir d, Start start) {
    Error why;  // set when the operation was refused or cut by us
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec, n] = co_await asio::async_initiate<decltype(token),
                                                 void(boost::system::error_code, size_t)>(
        [this, d, &start, &why](auto handler) { this->Initiate(d, start, why, std::move(handler)); },
        token);
    if (why) co_return IoResult{n, why};
    co_return IoResult{n, FromAsio(ec)};
  }

  // Run for a caller without a coroutine: `handler(ec, n)` completes the operation on its own
  // executor (`io_ex`, the socket's, when it has none), with `why` (which must outlive the
  // operation) set where Run would report it instead of `ec`.
  template <typename Start, typename Handler>
  void Launch(Dir d, Start start, Error& why, Handler handler, const Executor& io_ex) {
    Initiate(d, start, why, std::move(handler), &io_ex);
  }

  // `call()`, one non-blocking system call on the descriptor in direction `d` (its result, errno
  // set when negative), made at once under the lock Close takes, so the descriptor cannot be closed
  // and reused meanwhile. Refused as Run refuses (closed, deadline passed), a failure as Run reports
  // it; a count of 0 is returned as it is. Empty when the operation has to wait: the call would
  // block, or it is the direction's turn to yield (below); the caller then takes Run.
  //
  // Run's completion is queued even when the socket was ready, a scheduler turn per call; this
  // path is what spares a busy connection those turns. But a relay whose two ends stay ready would
  // then never give its thread back, and every other connection on that thread would starve: after
  // kBurstCalls immediate completions or kBurstBytes carried in a row, one call goes through Run.
  // `yielded` (optional) tells that case from the one where the call would block.
  template <typename Call>
  std::optional<IoResult> TryNow(Dir d, Call call, bool* yielded = nullptr) {
    std::lock_guard lock(mu_);
    Direction& dir = dirs_[d];
    if (closed_) return IoResult{0, Error::Closed()};
    if (ExpiredLocked(dir)) return IoResult{0, Error::Timeout()};
    if (dir.burst_calls >= kBurstCalls || dir.burst_bytes >= kBurstBytes) {
      dir.burst_calls = 0;
      dir.burst_bytes = 0;
      if (yielded != nullptr) *yielded = true;
      return std::nullopt;
    }
    ssize_t r = call();
    if (r >= 0) {
      ++dir.burst_calls;
      dir.burst_bytes += static_cast<size_t>(r);
      return IoResult{static_cast<size_t>(r), {}};
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      dir.burst_calls = 0;
      dir.burst_bytes = 0;
      return std::nullopt;
    }
    return IoResult{0, FromAsio(boost::system::error_code(err, boost::system::system_category()))};
  }

  // Sets direction `d`'s deadline (kNoDeadline clears it); its timer runs on `ex`.
  void SetDeadline(Dir d, Deadline deadline, const Executor& ex);

  // Closes once: marks the connection closed and calls `close_socket()` under the lock. False
  // when it was closed already.
  template <typename Fn>
  bool Close(Fn close_socket) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    if (timing_) {
      for (auto& t : *timing_) {
        ++t.gen;
        if (t.timer) t.timer->Cancel();
      }
    }
    close_socket();
    return true;
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Runs `fn` under the lock (socket calls that must not meet a concurrent Close).
  template <typename Fn>
  auto Locked(Fn fn) {
    std::lock_guard lock(mu_);
    return fn(closed_);
  }

 private:
  struct Direction {
    // Each operation in flight has a signal of its own: a datagram socket may have several writes
    // in flight, and one operation's completion must not clear another's cancellation. `signal`
    // serves the usual single operation without an allocation; `extra` the further ones.
    asio::cancellation_signal signal;
    uint64_t signal_op = 0;  // the operation `signal` belongs to; 0 when free
    // Made when first wanted: most connections have a single operation in flight per direction and
    // never set a deadline, and an idle one holds neither.
    std::unique_ptr<std::map<uint64_t, asio::cancellation_signal>> extra;
    uint64_t op = 0;  // operations started, so a stale outer cancellation is ignored
    // TryNow's immediate completions since this direction last went through Run.
    uint32_t burst_calls = 0;
    size_t burst_bytes = 0;

    asio::cancellation_signal& Claim(uint64_t id) {
      if (signal_op == 0) {
        signal_op = id;
        return signal;
      }
      if (!extra) extra = std::make_unique<std::map<uint64_t, asio::cancellation_signal>>();
      return extra->try_emplace(id).first->second;
    }
    void Release(uint64_t id) {
      if (signal_op == id) {
        signal.slot().clear();
        signal_op = 0;
      } else {
        if (extra) extra->erase(id);
      }
    }
    void Emit(asio::cancellation_type type) {
      if (signal_op != 0) signal.emit(type);
      if (!extra) return;
      for (auto& [id, s] : *extra) s.emit(type);
    }
    void Emit(uint64_t id, asio::cancellation_type type) {
      if (signal_op == id) {
        signal.emit(type);
      } else if (!extra) {
        return;
      } else if (auto it = extra->find(id); it != extra->end()) {
        it->second.emit(type);
      }
    }
  };

  static constexpr uint32_t kBurstCalls = 64;
  static constexpr size_t kBurstBytes = size_t{4} << 20;

  // A direction's deadline. Made with the first deadline set on the connection: most never set
  // one, and an idle connection then holds none of this.
  struct Timing {
    std::unique_ptr<ClockTimer> timer;
    Deadline deadline = kNoDeadline;
    bool expired = false;  // the deadline passed (the timer fired or it was set in the past)
    uint64_t gen = 0;      // deadline settings, so a stale timer firing is ignored
  };

  bool ExpiredLocked(const Direction& dir) const;
  // Whether direction `d`'s deadline has expired (the timer fired or it was set in the past).
  bool ExpiredFlag(int d) const { return timing_ && (*timing_)[d].expired; }
  void Expire(Dir d, uint64_t gen);
  void CancelFromOutside(Dir d, uint64_t op, asio::cancellation_type type);

  // A handler with an executor of its own completes there; one without completes on the socket's
  // (`io_ex` for a refusal): left unbound, the pending operation keeps a single executor.
  template <typename Start, typename Handler>
  void Initiate(Dir d, Start& start, Error& why, Handler handler, const Executor* io_ex = nullptr) {
    constexpr bool kOwnExecutor = !requires {
      typename asio::associated_executor<Handler, Executor>::asio_associated_executor_is_unspecialised;
    };
    Direction& dir = dirs_[d];
    std::unique_lock lock(mu_);
    Error refused = closed_ ? Error::Closed() : ExpiredLocked(dir) ? Error::Timeout() : Error{};
    if (refused) {
      lock.unlock();
      why = refused;
      auto failed = asio::append(std::move(handler), boost::system::error_code(asio::error::operation_aborted),
                                 size_t{0});
      if constexpr (kOwnExecutor) {
        asio::post(std::move(failed));
      } else {
        asio::post(*io_ex, std::move(failed));
      }
      return;
    }
    uint64_t op = ++dir.op;
    asio::cancellation_signal& signal = dir.Claim(op);
    // The caller's own cancellation (a context binding, `||`) reaches the operation as well.
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) {
      outer.assign([weak = weak_from_this(), d, op](asio::cancellation_type type) {
        if (auto self = weak.lock()) self->CancelFromOutside(d, op, type);
      });
    }
    [[maybe_unused]] auto ex = asio::get_associated_executor(handler);
    // An allocator of the handler's own (other than the default) carries over to the operation.
    using Alloc = asio::associated_allocator_t<Handler>;
    [[maybe_unused]] Alloc alloc = asio::get_associated_allocator(handler);
    auto done = [self = shared_from_this(), d, op, &why, h = std::move(handler)](boost::system::error_code ec,
                                                                                   size_t n) mutable {
      {
        std::lock_guard lock(self->mu_);
        self->dirs_[d].Release(op);
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
          why = self->closed_ ? Error::Closed() : self->ExpiredFlag(d) ? Error::Timeout() : Error::Canceled();
        }
      }
      std::move(h)(ec, n);
    };
    auto bound = [&] {
      if constexpr (std::is_same_v<Alloc, std::allocator<void>>) {
        return std::move(done);
      } else {
        return asio::bind_allocator(alloc, std::move(done));
      }
    };
    if constexpr (kOwnExecutor) {
      start(asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(ex, bound())));
    } else {
      start(asio::bind_cancellation_slot(signal.slot(), bound()));
    }
  }

  std::mutex mu_;
  bool closed_ = false;
  std::array<Direction, 2> dirs_;
  std::unique_ptr<std::array<Timing, 2>> timing_;
};

}  // namespace ferrox::common::net::detail
