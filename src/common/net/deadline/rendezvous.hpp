// One direction of an in-memory stream: a writer offers its bytes and waits until readers have
// copied all of them straight into their own spans; nothing is buffered in between. Both the
// two-way pipe and the one-way body pipes are built from it.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
#include "common/net/errors.hpp"

namespace ferrox::common::net::deadline {

using net::ErrClosedPipe;

class Rendezvous : public std::enable_shared_from_this<Rendezvous> {
 public:
  explicit Rendezvous(const Executor& ex) : read_deadline_(ex), write_deadline_(ex) {}

  // Waits for an offer and lets `take(src)` copy from it; `take` returns how many bytes it took
  // (at most src.size(); zero only for an empty offer) and runs under the pipe's lock. Errors,
  // unwrapped: ErrClosedPipe() when the read side is closed, the writer's close error (EOF by
  // default) when the write side is, Error::Timeout() when the read deadline passed, and
  // Error::Canceled() when the wait itself was cancelled.
  template <typename Take>
  Task<IoResult> ReadWith(Take take) {
    for (;;) {
      std::optional<size_t> took;
      {
        std::lock_guard lock(mu());
        if (read_closed_) co_return IoResult{0, ErrClosedPipe()};
        if (write_closed_) co_return IoResult{0, write_close_err_};
        if (read_deadline_.Expired()) co_return IoResult{0, Error::Timeout()};
        if (OfferPending()) {
          took = take(std::span<const std::byte>(offer_ + taken_, offer_len_ - taken_));
          taken_ += *took;
          took_once_ = true;
        }
      }
      if (took) {
        waiters_.ReleaseAll();  // the writer learns what was taken
        co_return IoResult{*took, {}};
      }
      const bool woken = co_await waiters_.Park(
          [this] { return read_closed_ || write_closed_ || read_deadline_.Expired() || OfferPending(); });
      if (!woken) co_return IoResult{0, Error::Canceled()};
    }
  }

  Task<IoResult> Read(std::span<std::byte> buf) {
    return ReadWith([buf](std::span<const std::byte> src) {
      const size_t n = std::min(src.size(), buf.size());
      if (n) std::memcpy(buf.data(), src.data(), n);
      return n;
    });
  }

  // Offers `data` and returns once readers took all of it. One writer at a time; others queue.
  // Errors, unwrapped: ErrClosedPipe() when either side is closed, Error::Timeout() when the write
  // deadline passed, Error::Canceled() when the wait was cancelled; the count says how many bytes
  // readers had taken.
  Task<IoResult> Write(std::span<const std::byte> data);

  void CloseRead();
  // Ends the write side; readers then get `err` (EOF when empty).
  void CloseWrite(Error err = {});

  void SetReadDeadline(Deadline d) { read_deadline_.Set(d, waiters_, shared_from_this()); }
  void SetWriteDeadline(Deadline d) { write_deadline_.Set(d, waiters_, shared_from_this()); }

  bool Closed() {
    std::lock_guard lock(mu());
    return read_closed_ || write_closed_;
  }

 private:
  std::mutex& mu() { return waiters_.Lock(); }
  bool OfferPending() const { return offering_ && !(took_once_ && taken_ == offer_len_); }
  bool OfferTaken() const { return took_once_ && taken_ == offer_len_; }

  // Readers waiting for an offer, the offering writer waiting for takers and writers queued behind
  // it; everything below is guarded by its lock.
  Waiters waiters_;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
  const std::byte* offer_ = nullptr;
  size_t offer_len_ = 0;
  size_t taken_ = 0;
  bool took_once_ = false;
  bool offering_ = false;
  bool writer_busy_ = false;
  bool read_closed_ = false;
  bool write_closed_ = false;
  Error write_close_err_;
};

}  // namespace ferrox::common::net::deadline
