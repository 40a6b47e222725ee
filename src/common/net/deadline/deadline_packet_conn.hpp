// Read deadlines for packet connections that cannot cut a blocked read short (protocol packet
// connections carried over another connection). Same scheme as DeadlineConn: with a deadline set
// the read runs in the background and a late datagram is kept for the next read of its kind. Every
// read kind honours it: ReadFrom, WaitReadFrom, ReadPacket, and WaitReadPacket of the read waiter
// the wrapper hands out over the inner connection's.
#pragma once

#include <mutex>
#include <vector>

#include "common/buf/buffer.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
#include "common/net/packet/packet_conn.hpp"

namespace ferrox::common::net::deadline {

class DeadlinePacketConn final : public packet::PacketWrapper {
 public:
  explicit DeadlinePacketConn(packet::EnhancePacketConnPtr inner);

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<WaitReadResult> WaitReadFrom() override;
  Task<ReadPacketResult> ReadPacket(buf::Buffer& buffer) override;
  // The inner connection's read waiter behind this wrapper's read deadline; nullptr when the
  // inner connection hands out no buffers of its own.
  packet::PacketReadWaiterPtr CreateReadWaiter() override;
  // Arms the emulated read deadline and forwards the write deadline.
  Error SetDeadline(Deadline d) override;
  Error SetReadDeadline(Deadline d) override;
  bool ReaderReplaceable() const override;
  // Whether a further deadline wrapper is needed: never, this one keeps deadlines.
  bool NeedAdditionalReadDeadline() const { return false; }

 private:
  class ReadWaiter;
  enum class Kind { kNone, kReadFrom, kWaitReadFrom, kReadPacket, kWaitReadPacket };
  struct State : EmulatedReadDeadline {
    using EmulatedReadDeadline::EmulatedReadDeadline;
    Kind kind = Kind::kNone;  // the kind of the kept result, kNone when there is none
    std::vector<std::byte> bytes;  // a ReadFrom result
    WaitReadResult wait;           // a WaitReadFrom result
    buf::Buffer buffer;            // a ReadPacket or WaitReadPacket result
    Addr addr;
    Error err;
  };
  template <typename Direct, typename Start, typename Deliver>
  auto Emulate(Kind kind, Direct direct, Start start, Deliver deliver) -> decltype(direct());
  // Keeps the result of a background read for the next read of its kind: `fill(st)` stores it
  // under the lock, then the waiting reads are woken.
  template <typename Fill>
  static void Keep(State& st, Kind kind, Fill fill) {
    {
      std::lock_guard lock(st.mu());
      fill(st);
      st.kind = kind;
      st.running = false;
    }
    st.waiters.ReleaseAll();
  }
  Task<packet::WaitReadPacketResult> WaitReadPacket(packet::PacketReadWaiterPtr waiter);

  std::shared_ptr<State> st_;
};

// The shared road of every read. `direct` reads the inner connection, `start` launches the
// background read of this kind, `deliver` hands a kept result of this kind over (lock held).
template <typename Direct, typename Start, typename Deliver>
auto DeadlinePacketConn::Emulate(Kind kind, Direct direct, Start start, Deliver deliver) -> decltype(direct()) {
  using R = typename decltype(direct())::value_type;
  State& st = *st_;
  for (;;) {
    bool launch = false;
    {
      std::unique_lock lock(st.mu());
      if (st.deadline.Expired()) {
        R timeout;
        timeout.err = Error::Timeout();
        co_return timeout;
      }
      if (st.kind == kind) {
        st.kind = Kind::kNone;
        R r = deliver(st);
        lock.unlock();
        st.waiters.ReleaseAll();  // the slot is free for a read of the other kind
        co_return r;
      }
      if (st.kind == Kind::kNone && !st.running) {
        if (st.disable_pipe || !st.deadline.Get().IsSet()) {
          st.in_read = true;
          lock.unlock();
          R r = co_await direct();
          std::lock_guard relock(st.mu());
          st.in_read = false;
          co_return r;
        }
        st.running = true;
        launch = true;
      }
    }
    // Outside the lock: a spawned task may run at once on this thread and take the lock itself.
    if (launch) start();
    // Wait for a result of this kind, for the slot to free up (a result of another kind was
    // taken), or for the deadline.
    const bool woken = co_await st.waiters.Park([&st, kind] {
      return st.deadline.Expired() || st.kind == kind || (st.kind == Kind::kNone && !st.running);
    });
    if (!woken) {
      R cancelled;  // a running read keeps its result for a later read of its kind
      cancelled.err = Error::Canceled();
      co_return cancelled;
    }
  }
}

// The packet counterpart of NewDeadlineConn.
packet::EnhancePacketConnPtr NewDeadlinePacketConn(PacketConnPtr pc);

}  // namespace ferrox::common::net::deadline
