/*
 * Runs each datagram read straight on the inner connection or, while a deadline is set, in a
 * spawned task that leaves its result in the shared State. The read methods differ only in the
 * three pieces they hand to Emulate: the direct read, the launch of the background read and the
 * delivery of a kept result. All kinds share one slot, so a kept result holds reads of other kinds
 * back until a read of its own kind collects it or their deadline passes.
 */
#include "common/net/deadline/deadline_packet_conn.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "common/runtime/runtime.hpp"

namespace ferrox::common::net::deadline {

class DeadlinePacketConn::ReadWaiter final : public packet::PacketReadWaiter {
 public:
  ReadWaiter(std::shared_ptr<DeadlinePacketConn> conn, packet::PacketReadWaiterPtr inner)
      : conn_(std::move(conn)), inner_(std::move(inner)) {}
  bool InitializeReadWaiter(const ReadWaitOptions& options) override {
    return inner_->InitializeReadWaiter(options);
  }
  Task<WaitReadPacketResult> WaitReadPacket() override { return conn_->WaitReadPacket(inner_); }

 private:
  std::shared_ptr<DeadlinePacketConn> conn_;
  packet::PacketReadWaiterPtr inner_;
};

// The base takes the parameter over before st_ is built, so the executor is read from the member
// inner_, not from the moved-from parameter.
DeadlinePacketConn::DeadlinePacketConn(packet::EnhancePacketConnPtr inner)
    : PacketWrapper(std::move(inner), BufferOps::kForward), st_(std::make_shared<State>(inner_->GetExecutor())) {}

Task<PacketConn::ReadFromResult> DeadlinePacketConn::ReadFrom(std::span<std::byte> buf) {
  // Held in this coroutine's frame: Emulate works on the State by reference across its
  // suspensions.
  auto st = st_;
  auto inner = inner_;
  co_return co_await Emulate(
      Kind::kReadFrom, [&]() { return inner->ReadFrom(buf); },
      [&]() {
        // Captures nothing, since the closure is gone once the launch returns; parameters are
        // copied into the task's frame and last as long as the read.
        auto bg = [](PacketConnPtr inner, std::shared_ptr<State> st, size_t size) -> Task<void> {
          // The task needs storage of its own: the caller may time out and give up its span before
          // the datagram arrives.
          std::vector<std::byte> bytes(size);
          auto r = co_await inner->ReadFrom(bytes);
          bytes.resize(r.n);
          Keep(*st, Kind::kReadFrom, [&](State& s) {
            s.bytes = std::move(bytes);
            s.addr = std::move(r.from);
            s.err = std::move(r.err);
          });
        };
        runtime::Spawn(inner->GetExecutor(), bg(inner, st, buf.size()), "deadline read");
      },
      [&](State& s) {
        // The datagram is cut to the caller's span; the rest of it is dropped.
        ReadFromResult out;
        // With 1200 bytes kept and a 512-byte span, n is 512 and 688 bytes are lost.
        out.n = std::min(buf.size(), s.bytes.size());
        if (out.n) std::memcpy(buf.data(), s.bytes.data(), out.n);
        out.from = std::move(s.addr);
        out.err = std::exchange(s.err, {});
        s.bytes.clear();
        return out;
      });
}

Task<PacketConn::WaitReadResult> DeadlinePacketConn::WaitReadFrom() {
  auto st = st_;
  auto enhanced = inner_;
  co_return co_await Emulate(
      Kind::kWaitReadFrom, [&]() { return enhanced->WaitReadFrom(); },
      [&]() {
        auto bg = [](PacketConnPtr inner, std::shared_ptr<State> st) -> Task<void> {
          auto r = co_await inner->WaitReadFrom();
          Keep(*st, Kind::kWaitReadFrom, [&](State& s) { s.wait = std::move(r); });
        };
        runtime::Spawn(enhanced->GetExecutor(), bg(enhanced, st), "deadline read");
      },
      [&](State& s) { return std::exchange(s.wait, {}); });
}

namespace {

// Stores a background buffer read.
auto KeepBuffer(buf::Buffer& buffer, Addr& destination, Error& err) {
  // Capturing by reference is enough because Keep calls the filler before it returns, while the
  // task's locals still exist. The parameter is generic as State is private to the connection
  // class.
  return [&](auto& s) {
    s.buffer = std::move(buffer);
    s.addr = std::move(destination);
    s.err = std::move(err);
  };
}

}  // namespace

Task<PacketConn::ReadPacketResult> DeadlinePacketConn::ReadPacket(buf::Buffer& buffer) {
  auto st = st_;
  auto inner = inner_;
  co_return co_await Emulate(
      Kind::kReadPacket, [&]() { return inner->ReadPacket(buffer); },
      [&]() {
        // The background read fills a buffer of its own, as large as the caller's free room.
        auto bg = [](PacketConnPtr inner, std::shared_ptr<State> st, size_t size) -> Task<void> {
          auto own = buf::Buffer::NewSize(size);
          auto r = co_await inner->ReadPacket(own);
          Keep(*st, Kind::kReadPacket, KeepBuffer(own, r.destination, r.err));
        };
        // The free room is measured here, while the caller still waits; the task gets only the
        // number, never the caller's buffer.
        runtime::Spawn(inner->GetExecutor(), bg(inner, st, buffer.FreeLen()), "deadline read");
      },
      [&](State& s) {
        // As much of the datagram as fits; the rest is dropped with the buffer.
        (void)buffer.Write(s.buffer.Bytes());
        s.buffer.Release();
        return ReadPacketResult{std::move(s.addr), std::exchange(s.err, {})};
      });
}

// A kept result is matched by kind, not by waiter: what one waiter's background read caught goes
// to the next WaitReadPacket on this connection, whichever waiter makes it.
Task<packet::WaitReadPacketResult> DeadlinePacketConn::WaitReadPacket(packet::PacketReadWaiterPtr waiter) {
  auto st = st_;
  co_return co_await Emulate(
      Kind::kWaitReadPacket, [&]() { return waiter->WaitReadPacket(); },
      [&]() {
        auto bg = [](packet::PacketReadWaiterPtr waiter, std::shared_ptr<State> st) -> Task<void> {
          auto r = co_await waiter->WaitReadPacket();
          Keep(*st, Kind::kWaitReadPacket, KeepBuffer(r.buffer, r.destination, r.err));
        };
        runtime::Spawn(GetExecutor(), bg(waiter, st), "deadline read");
      },
      [&](State& s) {
        return packet::WaitReadPacketResult{std::move(s.buffer), std::move(s.addr), std::exchange(s.err, {})};
      });
}

packet::PacketReadWaiterPtr DeadlinePacketConn::CreateReadWaiter() {
  auto inner = inner_->CreateReadWaiter();
  if (!inner) return nullptr;
  // Needs the connection to be owned by a shared_ptr, as NewDeadlinePacketConn makes it; the
  // waiter then keeps it alive.
  auto self = std::static_pointer_cast<DeadlinePacketConn>(shared_from_this());
  return std::make_shared<ReadWaiter>(std::move(self), std::move(inner));
}

Error DeadlinePacketConn::SetReadDeadline(Deadline d) {
  // The inner connection gets the deadline only when Arm returns false.
  if (st_->Arm(d, st_)) return {};
  return inner_->SetReadDeadline(d);
}

Error DeadlinePacketConn::SetDeadline(Deadline d) {
  Error err = SetReadDeadline(d);
  // The write deadline is set even if the read one failed; when both fail, the read error is
  // returned.
  Error werr = inner_->SetWriteDeadline(d);
  return err ? err : werr;
}

bool DeadlinePacketConn::ReaderReplaceable() const {
  std::lock_guard lock(st_->mu());
  // A kept result is reported to the check, since a reader that went around this wrapper would
  // miss that datagram.
  return st_->ReplaceableLocked(st_->kind != Kind::kNone);
}

packet::EnhancePacketConnPtr NewDeadlinePacketConn(PacketConnPtr pc) {
  return std::make_shared<DeadlinePacketConn>(packet::NewEnhancePacketConn(std::move(pc)));
}

}  // namespace ferrox::common::net::deadline
