// The life cycle both TLS streams share: the handshake run once under its own lock, writes cut into
// chunks of records under the write lock, close_notify on CloseWrite and Close, and the produced
// records handed to the inner connection (record_drain.hpp). A stream supplies its handshake, how a
// chunk of plaintext becomes records and how its close_notify is produced; reading stays its own.
//
// `Buffer` is the stream's byte vector for produced records.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "component/tls/record_drain.hpp"
#include "component/tls/stream.hpp"

namespace ferrox::component::tls {

inline constexpr std::string_view kWriteShutText = "tls: the connection is shut down for writing";
inline constexpr std::string_view kEarlyCloseWriteText = "tls: half-close before the handshake completed";

template <typename Buffer>
class RecordStream : public Stream {
 public:
  Task<Error> Handshake() final;
  bool HandshakeComplete() const final { return hs_done_.load(std::memory_order_acquire) && !hs_err_; }
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  Error CloseWrite() override;
  Error Close() override;

 protected:
  explicit RecordStream(common::net::ConnPtr inner) : Stream(std::move(inner)) {}

  // The handshake itself; Handshake runs it once.
  virtual Task<Error> RunHandshake() = 0;
  // Sees the handshake's outcome before later calls of Handshake return it.
  virtual void OnHandshakeDone(const Error&) {}
  // Turns one chunk of plaintext into records in tx_; the caller holds mu_ and write_mu_. An error
  // ends the write (the stream keeps it in write_err_ when it must stick).
  virtual Error SealLocked(std::span<const std::byte> chunk) = 0;
  // Puts close_notify into tx_; the caller holds mu_.
  virtual void QueueCloseNotifyLocked() = 0;

  // True once the handshake ended, either way.
  bool HandshakeDone() const { return hs_done_.load(std::memory_order_acquire); }

  // Writes out tx_; the caller holds write_mu_, released at the end when `release`.
  Task<Error> DrainTx(bool release) {
    return DrainRecords(RecordSink<Buffer>{*inner_, mu_, tx_, out_, write_err_, write_mu_}, release);
  }

  // Guards the buffers and flags below and the stream's own state; never held across a co_await.
  mutable std::mutex mu_;
  Buffer tx_;   // records produced, not yet handed to the inner connection
  Buffer out_;  // records being written (owned by the write_mu_ holder)
  bool closed_ = false;
  bool write_shut_ = false;
  Error write_err_;
  // Held by whoever hands records to the inner connection: the writer, a reader flushing an alert
  // or a key update, a close flushing close_notify.
  common::runtime::AsyncMutex write_mu_;

 private:
  // Plaintext per step of a large write: four full records per inner write.
  static constexpr size_t kWriteChunk = 4 * 16 * 1024;
  static constexpr auto kRefusalLinger = std::chrono::seconds(1);
  static constexpr size_t kRefusalLingerBytes = 256 * 1024;

  static Task<void> FlushThenClose(std::shared_ptr<RecordStream> self, bool close_inner);
  Task<void> LingerAfterRefusal();

  common::runtime::AsyncMutex hs_mu_;
  std::atomic<bool> hs_done_{false};
  Error hs_err_;  // written once before hs_done_ is set
};

template <typename Buffer>
Task<Error> RecordStream<Buffer>::Handshake() {
  if (hs_done_.load(std::memory_order_acquire)) co_return hs_err_;
  auto guard = co_await hs_mu_.ScopedLock();
  if (!guard) co_return Error::Canceled();
  if (!hs_done_.load(std::memory_order_acquire)) {
    Error err = co_await RunHandshake();
    if (err && !IsClient() && !err.IsEOF() && !err.IsTimeout() && !err.IsClosed() && !err.Is(Error::Canceled())) {
      co_await LingerAfterRefusal();
    }
    OnHandshakeDone(err);
    hs_err_ = err;
    hs_done_.store(true, std::memory_order_release);
  }
  co_return hs_err_;
}

// A server that refused a handshake has just sent its alert, while a TLS 1.3 client, done with its
// side, may already be sending: closing with those bytes unread makes the kernel answer with a
// reset, which can overtake the alert, and the client would read "connection reset" in place of why
// it was refused. So the write side is shut (the alert and a FIN go out) and what still comes in is
// read and dropped until the client closes, a second passes or 256 KiB came.
template <typename Buffer>
Task<void> RecordStream<Buffer>::LingerAfterRefusal() {
  auto self = shared_from_this();
  if (inner_->CloseWrite()) co_return;
  inner_->SetReadDeadline(common::net::DeadlineAfter(kRefusalLinger));
  std::byte sink[4096];
  size_t total = 0;
  while (total < kRefusalLingerBytes) {
    IoResult r = co_await inner_->Read(sink);
    total += r.n;
    if (r.err) break;
  }
}

template <typename Buffer>
Task<IoResult> RecordStream<Buffer>::Write(std::span<const std::byte> data) {
  if (Error e = co_await Handshake()) co_return IoResult{0, e};
  if (!co_await write_mu_.Lock()) co_return IoResult{0, Error::Canceled()};
  size_t done = 0;
  while (true) {
    const size_t chunk = std::min(kWriteChunk, data.size() - done);
    {
      std::lock_guard lock(mu_);
      Error err = closed_ ? Error::Closed() : write_shut_ ? Error::New(std::string(kWriteShutText)) : write_err_;
      if (!err && chunk > 0) err = SealLocked(data.subspan(done, chunk));
      if (err) {
        write_mu_.Unlock();
        co_return IoResult{done, err};
      }
      if (chunk == 0) break;
    }
    if (Error err = co_await DrainTx(false)) {
      write_mu_.Unlock();
      co_return IoResult{done, err};
    }
    done += chunk;
  }
  Error err = co_await DrainTx(true);
  co_return IoResult{done, err};
}

template <typename Buffer>
Task<void> RecordStream<Buffer>::FlushThenClose(std::shared_ptr<RecordStream> self, bool close_inner) {
  if (close_inner) self->inner_->SetWriteDeadline(common::net::DeadlineAfter(kCloseNotifyTimeout));
  co_await self->DrainTx(true);
  if (close_inner) self->inner_->Close();
}

template <typename Buffer>
Error RecordStream<Buffer>::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Closed();
    if (!HandshakeComplete()) return Error::New(std::string(kEarlyCloseWriteText));
    if (write_shut_) return {};
    write_shut_ = true;
    QueueCloseNotifyLocked();
  }
  // A writer in flight takes the alert along before it lets go of the lock.
  if (write_mu_.TryLock()) {
    common::runtime::Spawn(inner_->GetExecutor(),
                           FlushThenClose(std::static_pointer_cast<RecordStream>(shared_from_this()), false),
                           "tls close");
  }
  return {};
}

template <typename Buffer>
Error RecordStream<Buffer>::Close() {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    if (HandshakeComplete() && !write_shut_ && !write_err_) {
      write_shut_ = true;
      QueueCloseNotifyLocked();
      notify = !tx_.empty();
    }
  }
  auto self = std::static_pointer_cast<RecordStream>(weak_from_this().lock());
  // With a write in flight (perhaps stuck on a peer that reads nothing) the alert is dropped
  // rather than letting Close wait.
  if (notify && self && write_mu_.TryLock()) {
    common::runtime::Spawn(inner_->GetExecutor(), FlushThenClose(std::move(self), true), "tls close");
    return {};
  }
  return inner_->Close();
}

}  // namespace ferrox::component::tls
