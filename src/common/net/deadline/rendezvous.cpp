/*
 * Runs the writing half of the unbuffered stream and the closing of either side. A writer claims
 * the single offer slot, publishes a pointer to its bytes, wakes the readers and parks until the
 * offer is used up or the wait ends early. State changes under the queue's lock, and the wake-up
 * follows once it is released.
 */
#include "common/net/deadline/rendezvous.hpp"

namespace ferrox::common::net::deadline {

Task<IoResult> Rendezvous::Write(std::span<const std::byte> data) {
  // Keeps the queue alive while this coroutine is parked on it.
  auto self = shared_from_this();
  // Take the writer's turn.
  for (;;) {
    {
      std::lock_guard lock(mu());
      if (read_closed_ || write_closed_) co_return IoResult{0, ErrClosedPipe()};
      if (write_deadline_.Expired()) co_return IoResult{0, Error::Timeout()};
      if (!writer_busy_) {
        writer_busy_ = true;
        offering_ = true;
        offer_ = data.data();
        offer_len_ = data.size();
        taken_ = 0;
        // For an empty write taken_ equals offer_len_ from the start (0 == 0); this flag makes it
        // wait for a reader all the same.
        took_once_ = false;
        break;
      }
    }
    const bool woken = co_await waiters_.Park(
        [this] { return read_closed_ || write_closed_ || write_deadline_.Expired() || !writer_busy_; });
    if (!woken) co_return IoResult{0, Error::Canceled()};
  }
  waiters_.ReleaseAll();  // readers see the offer
  // Wait until readers took everything, or the pipe closed, or the deadline passed, or the wait
  // was cancelled; then withdraw the offer.
  bool cancelled = false;
  for (;;) {
    std::optional<IoResult> result;
    {
      std::lock_guard lock(mu());
      // Full delivery wins over a close or deadline noticed at the same time; with 3 of 10 bytes
      // taken, the result is 3 and an error.
      const bool done = OfferTaken();
      if (done || read_closed_ || write_closed_ || write_deadline_.Expired() || cancelled) {
        result.emplace(IoResult{taken_, {}});
        if (!done) {
          result->err = (read_closed_ || write_closed_) ? ErrClosedPipe()
                        : cancelled                     ? Error::Canceled()
                                                        : Error::Timeout();
        }
        offering_ = false;
        offer_ = nullptr;
        writer_busy_ = false;
      }
    }
    if (result) {
      waiters_.ReleaseAll();  // the next writer's turn
      co_return *result;
    }
    // Only noted here: returning at once would leave writer_busy_ set and block later writers.
    cancelled = !co_await waiters_.Park(
        [this] { return OfferTaken() || read_closed_ || write_closed_ || write_deadline_.Expired(); });
  }
}

void Rendezvous::CloseRead() {
  {
    std::lock_guard lock(mu());
    read_closed_ = true;
  }
  waiters_.ReleaseAll();
}

void Rendezvous::CloseWrite(Error err) {
  {
    std::lock_guard lock(mu());
    // The first close decides the error readers get.
    if (write_closed_) return;
    write_closed_ = true;
    write_close_err_ = err ? err : Error::EOF_();
  }
  waiters_.ReleaseAll();
}

}  // namespace ferrox::common::net::deadline
