// Packet connections that read and write network buffers (with room for framing around each
// datagram) next to the plain span operations, and the wrappers of packet_conn.hpp over them: the
// enhanced read hands the buffer's own pooled array out as the put-back instead of copying.
#pragma once

#include <memory>

#include "common/buf/buffer.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "common/net/read_wait.hpp"

namespace ferrox::common::net::packet {

// An ability a PacketConn may add: datagrams in network buffers. The destination is the address a
// datagram was sent to or should go to, an IP or a domain endpoint.
class PacketBufferConn {
 public:
  virtual ~PacketBufferConn() = default;
  struct ReadPacketResult {
    Addr destination;
    Error err;
  };
  // Appends one datagram to the free room of `buffer`.
  virtual Task<ReadPacketResult> ReadPacket(buf::Buffer& buffer) = 0;
  // Sends the data of `buffer`; the buffer is consumed whatever the outcome.
  virtual Task<Error> WritePacket(buf::Buffer& buffer, const Addr& destination) = 0;
};
using PacketBufferConnPtr = std::shared_ptr<PacketBufferConn>;

// Hands out the buffers a connection received, so a read allocates nothing of its own.
class PacketReadWaiter {
 public:
  virtual ~PacketReadWaiter() = default;
  struct WaitReadPacketResult {
    buf::Buffer buffer;  // null or empty: no datagram
    Addr destination;
    Error err;
  };
  // Sets how the buffers handed out are laid out. True: the waiter reuses its buffers, so the
  // caller copies what it keeps.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual Task<WaitReadPacketResult> WaitReadPacket() = 0;
};
using PacketReadWaiterPtr = std::shared_ptr<PacketReadWaiter>;

// An ability of connections that hold their received buffers themselves.
class PacketReadWaitCreator {
 public:
  virtual ~PacketReadWaitCreator() = default;
  // nullptr when the connection cannot hand out buffers after all.
  virtual PacketReadWaiterPtr CreateReadWaiter() = 0;
};

// `pc` through its buffer operations, or nullptr when it offers none.
inline PacketBufferConnPtr AsPacketBufferConn(const PacketConnPtr& pc) {
  return std::dynamic_pointer_cast<PacketBufferConn>(pc);
}
// The read waiter `bc` hands out, or nullptr.
PacketReadWaiterPtr CreatePacketReadWaiter(const PacketBufferConnPtr& bc);

// The sender address of a buffer read: a valid domain destination as it is, else the UDP endpoint
// of its IP (with its zone) and port.
Addr SenderOf(const Addr& destination);

// The result of one buffer read, as WaitReadFrom hands it out. A buffer whose storage is not
// pooled is copied into a pooled array first.
WaitReadResult ToWaitReadResult(buf::Buffer buffer, Addr destination, Error err);

// The wrappers the constructors of packet_conn.hpp choose for a connection `bc` offering buffers.
EnhancePacketConnPtr NewEnhanceBufferPacketConn(PacketConnPtr pc, PacketBufferConnPtr bc);
// `ref_conn` is the keep-alive wrapper over `bc`'s enhanced form; `ref` is kept across the buffer
// operations too.
EnhancePacketConnPtr NewRefBufferPacketConn(EnhancePacketConnPtr ref_conn, PacketBufferConnPtr bc,
                                            std::shared_ptr<const void> ref);
// `safe_conn` serialises its WriteTo under `access`; WritePacket takes the same lock.
EnhancePacketConnPtr NewThreadSafeBufferPacketConn(EnhancePacketConnPtr safe_conn, PacketBufferConnPtr bc,
                                                   std::shared_ptr<runtime::AsyncMutex> access);

}  // namespace ferrox::common::net::packet
