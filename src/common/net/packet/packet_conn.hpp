// Datagram reads without copies: WaitReadFrom hands back one datagram in a pooled buffer whose
// handle is the put-back. The caller owns the data until it releases the handle (reset() or
// destruction, on any thread), exactly once, also when an error came with the data; a handle that
// is dropped unreleased still returns the array.
//
// Connections that read into network buffers of their own (with room for framing around each
// datagram) say so with NativePacketBuffers; the enhanced form hands those buffers out as the
// put-back instead of copying. The wrappers here forward every ability of the connection they
// wrap, so each exists once whatever the connection offers.
#pragma once

#include <memory>

#include "common/buf/buffer.hpp"
#include "common/net/conn.hpp"
#include "common/net/read_wait.hpp"
#include "common/runtime/async_mutex.hpp"

namespace ferrox::common::net::packet {

// Size of the buffer one datagram read takes from the pool: the largest datagram a UDP socket or a
// UDP-over-stream framing carries, so that none is cut.
inline constexpr size_t kDatagramBufferSize = 65535;

using WaitReadResult = PacketConn::WaitReadResult;
using ReadPacketResult = PacketConn::ReadPacketResult;

// Every packet connection offers WaitReadFrom; the names stay for the callers that ask for the
// enhanced form.
using EnhancePacketConn = PacketConn;
using EnhancePacketConnPtr = PacketConnPtr;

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
using WaitReadPacketResult = PacketReadWaiter::WaitReadPacketResult;

// Forwards every operation to an inner packet connection. The buffer operations (WaitReadFrom,
// ReadPacket, WritePacket, the read waiter) go through this wrapper's own ReadFrom and WriteTo
// unless it opts in with BufferOps::kForward, so a subclass that changes only the span operations
// is never bypassed.
class PacketWrapper : public PacketConn {
 public:
  explicit PacketWrapper(PacketConnPtr inner, BufferOps ops = BufferOps::kThroughReadWrite)
      : inner_(std::move(inner)), buffer_ops_(ops) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override { return inner_->ReadFrom(buf); }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    return inner_->WriteTo(data, to);
  }
  Task<WaitReadResult> WaitReadFrom() override {
    return Forwards() ? inner_->WaitReadFrom() : PacketConn::WaitReadFrom();
  }
  Task<ReadPacketResult> ReadPacket(buf::Buffer& buffer) override {
    return Forwards() ? inner_->ReadPacket(buffer) : PacketConn::ReadPacket(buffer);
  }
  Task<Error> WritePacket(buf::Buffer& buffer, const Addr& destination) override {
    return Forwards() ? inner_->WritePacket(buffer, destination) : PacketConn::WritePacket(buffer, destination);
  }
  bool NativePacketBuffers() const override { return Forwards() && inner_->NativePacketBuffers(); }
  PacketReadWaiterPtr CreateReadWaiter() override { return Forwards() ? inner_->CreateReadWaiter() : nullptr; }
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
  bool Forwards() const { return buffer_ops_ == BufferOps::kForward; }

  PacketConnPtr inner_;

 private:
  BufferOps buffer_ops_;
};

// Reads one datagram of `pc` into a pooled buffer through ReadFrom (the generic road; sockets take
// it too, since the socket layer never blocks a thread in the receive).
Task<WaitReadResult> ReadIntoPooled(PacketConn& pc);

// The sender address of a buffer read: a valid domain destination as it is, else the UDP endpoint
// of its IP (with its zone) and port.
Addr SenderOf(const Addr& destination);

// The result of one buffer read, as WaitReadFrom hands it out. A buffer whose storage is not
// pooled is copied into a pooled array first.
WaitReadResult ToWaitReadResult(buf::Buffer buffer, Addr destination, Error err);

// The connection whose WaitReadFrom takes the fewest copies: `pc` itself, unless it reads into
// buffers of its own (NativePacketBuffers), which a wrapper then hands out, through the read
// waiter of `pc` when it offers one.
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);

// Keeps `ref` alive for as long as the returned connection lives and across each operation.
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref);

// Serialises writes: at most one WriteTo or WritePacket runs on `pc` at a time. Reads are not
// locked. Offers no writer replacement, so a relay never writes past it.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

}  // namespace ferrox::common::net::packet
