#include "common/net/deadline/rendezvous.hpp"

namespace ferrox::common::net::deadline {

const Error& ErrClosedPipe() {
  static const Error e = Error::Sentinel("io: read/write on closed pipe", ErrorKind::kClosed);
  return e;
}

Task<IoResult> Rendezvous::Write(std::span<const std::byte> data) {
  auto self = shared_from_this();
  // Take the writer's turn.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (read_closed_ || write_closed_) co_return IoResult{0, ErrClosedPipe()};
      if (write_deadline_.Expired()) co_return IoResult{0, Error::Timeout()};
      if (!writer_busy_) {
        writer_busy_ = true;
        offering_ = true;
        offer_ = data.data();
        offer_len_ = data.size();
        taken_ = 0;
        took_once_ = false;
        readers_.WakeAll();
        break;
      }
    }
    co_await writers_.Park(mu_, [this] {
      return read_closed_ || write_closed_ || write_deadline_.Expired() || !writer_busy_;
    });
  }
  // Wait until readers took everything, or the pipe closed, or the deadline passed.
  IoResult result;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      const bool done = took_once_ && taken_ == offer_len_;
      if (done || read_closed_ || write_closed_ || write_deadline_.Expired()) {
        result.n = taken_;
        if (!done) result.err = (read_closed_ || write_closed_) ? ErrClosedPipe() : Error::Timeout();
        offering_ = false;
        offer_ = nullptr;
        writer_busy_ = false;
        writers_.WakeAll();
        co_return result;
      }
    }
    co_await writers_.Park(mu_, [this] {
      return (took_once_ && taken_ == offer_len_) || read_closed_ || write_closed_ || write_deadline_.Expired();
    });
  }
}

void Rendezvous::CloseRead() {
  std::lock_guard lock(mu_);
  read_closed_ = true;
  readers_.WakeAll();
  writers_.WakeAll();
}

void Rendezvous::CloseWrite(Error err) {
  std::lock_guard lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_close_err_ = err ? err : Error::EOF_();
  readers_.WakeAll();
  writers_.WakeAll();
}

}  // namespace ferrox::common::net::deadline
