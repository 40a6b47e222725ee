/*
 * Puts buffer reads behind the emulated read deadline. ReadPacket and WaitReadPacket each hand
 * Emulate three callables: one reads directly, one starts a background read, one turns a kept
 * result into the return value. The background task ends in Keep, which stores the result in the
 * shared State and wakes the waiters. The two reads use different kinds, since one fills the
 * caller's buffer and the other passes on a buffer from the inner waiter.
 */
#include "common/net/deadline/deadline_buffer_packet_conn.hpp"
#include "common/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>

namespace ferrox::common::net::deadline {

using WaitReadPacketResult = packet::PacketReadWaiter::WaitReadPacketResult;

// Shares ownership of the connection, because each wait goes back through it to meet its deadline
// state; the options go straight to the inner waiter.
class BufferPacketConn::ReadWaiter final : public packet::PacketReadWaiter {
 public:
  ReadWaiter(std::shared_ptr<BufferPacketConn> conn, packet::PacketReadWaiterPtr inner)
      : conn_(std::move(conn)), inner_(std::move(inner)) {}
  bool InitializeReadWaiter(const ReadWaitOptions& options) override {
    return inner_->InitializeReadWaiter(options);
  }
  Task<WaitReadPacketResult> WaitReadPacket() override { return conn_->WaitReadPacket(inner_); }

 private:
  std::shared_ptr<BufferPacketConn> conn_;
  packet::PacketReadWaiterPtr inner_;
};

BufferPacketConn::BufferPacketConn(packet::EnhancePacketConnPtr inner, packet::PacketBufferConnPtr bc)
    : DeadlinePacketConn(std::move(inner)), buffer_conn_(std::move(bc)) {}

void BufferPacketConn::Keep(State& st, Kind kind, buf::Buffer buffer, Addr destination, Error err) {
  {
    std::lock_guard lock(st.mu());
    st.buffer = std::move(buffer);
    st.addr = std::move(destination);
    st.err = std::move(err);
    st.kind = kind;
    st.running = false;
  }
  // Done after the lock is dropped, so that a read resumed at once can take it.
  st.waiters.ReleaseAll();
}

Task<packet::PacketBufferConn::ReadPacketResult> BufferPacketConn::ReadPacket(buf::Buffer& buffer) {
  auto st = st_;
  auto bc = buffer_conn_;
  co_return co_await Emulate(
      Kind::kReadPacket, [&]() { return bc->ReadPacket(buffer); },
      [&]() {
        // The background read fills a buffer of its own, as large as the caller's free room.
        auto bg = [](packet::PacketBufferConnPtr bc, std::shared_ptr<State> st, size_t size) -> Task<void> {
          // The caller may have timed out and given up its buffer while this read is still
          // pending, so only the size is taken from it.
          auto own = buf::Buffer::NewSize(size);
          auto r = co_await bc->ReadPacket(own);
          Keep(*st, Kind::kReadPacket, std::move(own), std::move(r.destination), std::move(r.err));
        };
        // The lambda captures nothing: its parameters are copied into the coroutine frame and keep
        // the connection and State alive, while `bg` itself is gone once this callable returns.
        runtime::Spawn(GetExecutor(), bg(bc, st, buffer.FreeLen()), "deadline read");
      },
      [&](State& s) {
        // As much of the datagram as fits; the rest is dropped with the buffer.
        (void)buffer.Write(s.buffer.Bytes());
        s.buffer.Release();
        return ReadPacketResult{std::move(s.addr), std::exchange(s.err, {})};
      });
}

Task<WaitReadPacketResult> BufferPacketConn::WaitReadPacket(packet::PacketReadWaiterPtr waiter) {
  auto st = st_;
  co_return co_await Emulate(
      Kind::kWaitReadPacket, [&]() { return waiter->WaitReadPacket(); },
      [&]() {
        auto bg = [](packet::PacketReadWaiterPtr waiter, std::shared_ptr<State> st) -> Task<void> {
          auto r = co_await waiter->WaitReadPacket();
          Keep(*st, Kind::kWaitReadPacket, std::move(r.buffer), std::move(r.destination), std::move(r.err));
        };
        runtime::Spawn(GetExecutor(), bg(waiter, st), "deadline read");
      },
      [&](State& s) {
        return WaitReadPacketResult{std::move(s.buffer), std::move(s.addr), std::exchange(s.err, {})};
      });
}

packet::PacketReadWaiterPtr BufferPacketConn::CreateReadWaiter() {
  auto inner = packet::CreatePacketReadWaiter(buffer_conn_);
  if (!inner) return nullptr;
  // shared_from_this() requires that a shared_ptr already owns this connection.
  auto self = std::static_pointer_cast<BufferPacketConn>(shared_from_this());
  return std::make_shared<ReadWaiter>(std::move(self), std::move(inner));
}

}  // namespace ferrox::common::net::deadline
