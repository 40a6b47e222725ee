// Datagram reads without copies: WaitReadFrom hands back one datagram in a pooled buffer whose
// handle is the put-back. The caller owns the data until it releases the handle (reset() or
// destruction, on any thread), exactly once, also when an error came with the data; a handle that
// is dropped unreleased still returns the array.
#pragma once

#include <memory>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/conn.hpp"
#include "common/runtime/async_mutex.hpp"

namespace ferrox::common::net::packet {

// Size of the buffer one datagram read takes from the pool.
inline constexpr size_t kDatagramBufferSize = 16384;

struct WaitReadResult {
  std::span<std::byte> data;  // empty: no datagram (an empty one, or none with an error)
  buf::PooledBuffer put;      // holds `data`'s array; present exactly when `data` is not empty
  Addr addr;
  Error err;
};

class EnhancePacketConn : public PacketConn {
 public:
  virtual Task<WaitReadResult> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// Forwards every operation to an inner packet connection.
class PacketWrapper : public EnhancePacketConn {
 public:
  explicit PacketWrapper(PacketConnPtr inner) : inner_(std::move(inner)) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override { return inner_->ReadFrom(buf); }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    return inner_->WriteTo(data, to);
  }
  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  PacketConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  PacketConnPtr inner_;
};

// Reads one datagram of `pc` into a pooled buffer (the generic road; sockets take it too, since
// the socket layer never blocks a thread in the receive).
Task<WaitReadResult> ReadIntoPooled(PacketConn& pc);

// Lifts any packet connection to the enhanced form; one that already is enhanced is returned as it
// is.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);

// Keeps `ref` alive for as long as the returned connection lives (and so across each operation).
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref);

// Serialises writes: at most one WriteTo (or WritePacket, over buffers) runs on `pc` at a time.
// Reads are not locked. Offers no writer replacement, so a relay never writes past it.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

}  // namespace ferrox::common::net::packet
