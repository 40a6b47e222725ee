// Read deadlines for packet connections that also offer network buffers: ReadPacket, and
// WaitReadPacket of the connection's read waiter, honour the emulated read deadline like ReadFrom
// and WaitReadFrom, and a late datagram is kept for the next read of its kind.
#pragma once

#include "common/net/deadline/deadline_packet_conn.hpp"
#include "common/net/packet/buffer_packet_conn.hpp"

namespace ferrox::common::net::deadline {

// Always over an enhanced connection, so the buffer wrapper and its enhanced form are one type.
class BufferPacketConn final : public DeadlinePacketConn,
                               public packet::PacketBufferConn,
                               public packet::PacketReadWaitCreator {
 public:
  // `bc` is the buffer side of the connection `inner` enhances.
  BufferPacketConn(packet::EnhancePacketConnPtr inner, packet::PacketBufferConnPtr bc);

  Task<ReadPacketResult> ReadPacket(buf::Buffer& buffer) override;
  Task<Error> WritePacket(buf::Buffer& buffer, const Addr& destination) override {
    return buffer_conn_->WritePacket(buffer, destination);
  }
  // The read waiter of the buffer side, behind this wrapper's read deadline; nullptr when the
  // buffer side hands out no buffers of its own.
  packet::PacketReadWaiterPtr CreateReadWaiter() override;

 private:
  class ReadWaiter;
  // Keeps the result of a background buffer read for the next read of its kind.
  static void Keep(State& st, Kind kind, buf::Buffer buffer, Addr destination, Error err);
  Task<packet::PacketReadWaiter::WaitReadPacketResult> WaitReadPacket(packet::PacketReadWaiterPtr waiter);

  packet::PacketBufferConnPtr buffer_conn_;
};

}  // namespace ferrox::common::net::deadline
