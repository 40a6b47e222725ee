/*
 * Carries out the waiting, closing and framing of tunnels over one CONNECT stream. The exchange
 * task and the client's connection meet in Exchange: `opened` releases writers and `created`
 * releases readers, and the fields each one covers are written before it fires. Deadlines end a
 * tunnel by closing it, through state that a late timer call can outlive safely.
 */
#include "transport/trusttunnel/conn.hpp"

#include <algorithm>
#include <cstring>

namespace ferrox::transport::trusttunnel {

using common::net::Addr;

CloseAtDeadline::CloseAtDeadline(Executor ex, std::function<void()> close) : st_(std::make_shared<State>(ex)) {
  st_->close = std::move(close);
}

// The new generation stops a timer call that already holds the state but has not yet checked it.
// One past the check may still run `close`, so that function must own whatever it touches.
CloseAtDeadline::~CloseAtDeadline() {
  std::lock_guard lock(st_->mu);
  ++st_->generation;
  st_->timer.Cancel();
}

Error CloseAtDeadline::Set(Deadline d) {
  std::unique_lock lock(st_->mu);
  // A call armed as generation 1 that fires after a second Set finds 2 and returns, even if Cancel
  // came too late for it.
  const uint64_t generation = ++st_->generation;
  st_->timer.Cancel();
  if (!d.IsSet()) return {};
  if (d.Passed()) {
    // `close` runs without `mu`, here and in the timer call, because the mutex is not recursive
    // and a close that led back to Set would deadlock.
    lock.unlock();
    st_->close();
    return {};
  }
  st_->timer.Arm(d.Instant(), [weak = std::weak_ptr<State>(st_), generation] {
    auto st = weak.lock();
    if (!st) return;
    {
      std::lock_guard lock(st->mu);
      if (st->generation != generation) return;
    }
    st->close();
  });
  return {};
}

void Exchange::SetChannel(common::net::ConnPtr c) {
  // Stored before `opened` fires, since whoever sees the event uses the channel without a lock.
  channel = std::move(c);
  opened.Set();
  // A Close or CloseWrite that came meanwhile either sees `opened` or is seen here (both ends are
  // idempotent).
  if (closed.load()) {
    channel->Close();
  } else if (write_closed.load()) {
    channel->CloseWrite();
  }
}

// `channel` is null when the stream never opened. `opened` fires all the same, so that waiting
// writers wake and find the error.
void Exchange::Fail(Error e) {
  err = std::move(e);
  if (channel) channel->Close();
  opened.Set();
  created.Set();
}

Task<IoResult> ClientTunnelConn::Read(std::span<std::byte> buf) {
  co_await exchange_->created.Wait();
  if (exchange_->err) co_return IoResult{0, exchange_->err};
  if (exchange_->closed.load(std::memory_order_acquire)) co_return IoResult{0, Error::Closed()};
  // `created` without an error implies a channel: RunExchange sets the channel before it fires the
  // event.
  co_return co_await exchange_->channel->Read(buf);
}

Task<IoResult> ClientTunnelConn::Write(std::span<const std::byte> data) {
  co_await exchange_->opened.Wait();
  if (exchange_->closed.load(std::memory_order_acquire)) co_return IoResult{0, Error::Closed()};
  // Opened without a channel means Fail came first, so `err` is set.
  if (!exchange_->channel) co_return IoResult{0, exchange_->err};
  // After a failed write `err` may be looked at only once `created` is set, because the exchange
  // task could still be writing it.
  auto r = co_await exchange_->channel->Write(data);
  // A refused CONNECT closes the stream: the writer learns why.
  if (r.err && exchange_->created.IsSet() && exchange_->err) r.err = exchange_->err;
  co_return r;
}

Error ClientTunnelConn::CloseWrite() {
  // Stored before `opened` is tested. If the stream is not open yet, the flag is all that happens
  // here and SetChannel ends the writing side later.
  exchange_->write_closed.store(true);
  if (exchange_->opened.IsSet() && exchange_->channel) return exchange_->channel->CloseWrite();
  return {};
}

Error Exchange::Close() {
  // Only the first call goes on, so `on_close` lowers the client's tunnel count once, even for a
  // stream that never opened.
  if (closed.exchange(true)) return {};
  if (opened.IsSet() && channel) channel->Close();
  if (on_close) on_close();
  return {};
}

ClientTunnelConn::ClientTunnelConn(std::shared_ptr<Exchange> exchange, Executor ex)
    : exchange_(exchange), ex_(ex), deadline_(ex, [exchange] { exchange->Close(); }) {}

Addr ClientTunnelConn::LocalAddr() const {
  // The channel is set once before `opened` and never changes after it.
  auto* self = const_cast<Exchange*>(exchange_.get());
  return self->opened.IsSet() && self->channel ? self->channel->LocalAddr() : Addr();
}

Addr ClientTunnelConn::RemoteAddr() const {
  auto* self = const_cast<Exchange*>(exchange_.get());
  return self->opened.IsSet() && self->channel ? self->channel->RemoteAddr() : Addr();
}

Task<common::net::PacketConn::ReadFromResult> FramePacketConn::ReadFrom(std::span<std::byte> buf) {
  if (first_) {
    First first = std::move(*first_);
    first_.reset();
    // The first frame was read into a full-size buffer; a smaller caller buffer cuts it, as a
    // socket would.
    const size_t n = std::min(buf.size(), first.payload.size());
    std::memcpy(buf.data(), first.payload.data(), n);
    co_return ReadFromResult{n, std::move(first.addr), {}};
  }
  // Takes no lock, so there must be one reader at a time; two would split a frame between them.
  // Unlike the held first frame, one larger than `buf` fails here instead of being cut.
  auto frame = co_await ReadFrameFrom(*stream_, buf, /*from_client=*/!client_);
  if (!frame) co_return ReadFromResult{0, {}, frame.error()};
  co_return ReadFromResult{frame->n, std::move(frame->addr), {}};
}

// Header and payload are joined before the lock is taken, which then covers just the single write.
// The result counts payload bytes, not frame bytes, and is 0 on any error.
Task<IoResult> FramePacketConn::WriteTo(std::span<const std::byte> data, const Addr& to) {
  auto head = client_ ? ClientFrameHeader(to, data.size()) : ServerFrameHeader(to, data.size());
  if (!head) co_return IoResult{0, head.error()};
  head->insert(head->end(), data.begin(), data.end());
  auto guard = co_await write_mu_.ScopedLock();
  if (!guard) co_return IoResult{0, Error::Canceled()};
  auto r = co_await stream_->Write(*head);
  if (r.err) co_return IoResult{0, r.err};
  co_return IoResult{data.size(), {}};
}

}  // namespace ferrox::transport::trusttunnel
