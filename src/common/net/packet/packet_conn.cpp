#include "common/net/packet/packet_conn.hpp"

#include <cstring>

#include "common/net/domain_name.hpp"

namespace ferrox::common::net {

Task<PacketConn::WaitReadResult> PacketConn::WaitReadFrom() { return packet::ReadIntoPooled(*this); }

Task<PacketConn::ReadPacketResult> PacketConn::ReadPacket(buf::Buffer& buffer) {
  auto r = co_await ReadFrom(buffer.FreeBytes());
  buffer.Commit(r.n);  // bytes that came with an error are data too
  co_return ReadPacketResult{std::move(r.from), std::move(r.err)};
}

Task<Error> PacketConn::WritePacket(buf::Buffer& buffer, const Addr& destination) {
  auto r = co_await WriteTo(buffer.Bytes(), destination);
  buffer.Release();
  co_return std::move(r.err);
}

namespace packet {
namespace {

// Hands out the buffers a connection reads into: those of its read waiter when it has one, else
// a pooled packet buffer filled by ReadPacket.
class EnhancedConn final : public PacketWrapper {
 public:
  EnhancedConn(PacketConnPtr pc, PacketReadWaiterPtr waiter)
      : PacketWrapper(std::move(pc), BufferOps::kForward), waiter_(std::move(waiter)) {}

  Task<WaitReadResult> WaitReadFrom() override {
    if (waiter_) {
      // The waiter chooses the buffer; asking for no particular room never fails in a way that
      // matters here.
      (void)waiter_->InitializeReadWaiter({});
      auto r = co_await waiter_->WaitReadPacket();
      co_return ToWaitReadResult(std::move(r.buffer), std::move(r.destination), std::move(r.err));
    }
    auto buffer = buf::NewPacket();
    auto r = co_await inner_->ReadPacket(buffer);
    co_return ToWaitReadResult(std::move(buffer), std::move(r.destination), std::move(r.err));
  }
  // WaitReadFrom hands the buffers out already: enhancing this again gains nothing.
  bool NativePacketBuffers() const override { return false; }

 private:
  PacketReadWaiterPtr waiter_;
};

// Every operation holds `ref` until it has returned, even when the wrapper goes first.
class RefPacketConn final : public PacketWrapper {
 public:
  RefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref)
      : PacketWrapper(std::move(pc), BufferOps::kForward), ref_(std::move(ref)) {}

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    auto keep = ref_;
    auto inner = inner_;
    co_return co_await inner->ReadFrom(buf);
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    auto keep = ref_;
    auto inner = inner_;
    co_return co_await inner->WriteTo(data, to);
  }
  Task<WaitReadResult> WaitReadFrom() override {
    auto keep = ref_;
    auto inner = inner_;
    co_return co_await inner->WaitReadFrom();
  }
  Task<ReadPacketResult> ReadPacket(buf::Buffer& buffer) override {
    auto keep = ref_;
    auto inner = inner_;
    co_return co_await inner->ReadPacket(buffer);
  }
  Task<Error> WritePacket(buf::Buffer& buffer, const Addr& destination) override {
    auto keep = ref_;
    auto inner = inner_;
    co_return co_await inner->WritePacket(buffer, destination);
  }

 private:
  std::shared_ptr<const void> ref_;
};

// WriteTo and WritePacket share one lock, so no two writes of either kind reach the connection at
// once; reads pass unlocked.
class ThreadSafePacketConn final : public PacketWrapper {
 public:
  explicit ThreadSafePacketConn(PacketConnPtr pc) : PacketWrapper(std::move(pc), BufferOps::kForward) {}

  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    auto guard = co_await access_.ScopedLock();
    if (!guard) co_return IoResult{0, Error::Canceled()};
    co_return co_await inner_->WriteTo(data, to);
  }
  Task<Error> WritePacket(buf::Buffer& buffer, const Addr& destination) override {
    auto guard = co_await access_.ScopedLock();
    if (!guard) {
      buffer.Release();
      co_return Error::Canceled();
    }
    co_return co_await inner_->WritePacket(buffer, destination);
  }
  bool WriterReplaceable() const override { return false; }

 private:
  runtime::AsyncMutex access_;
};

}  // namespace

Task<WaitReadResult> ReadIntoPooled(PacketConn& pc) {
  auto buffer = buf::PooledBuffer::Get(kDatagramBufferSize);
  auto r = co_await pc.ReadFrom(buffer.span());
  WaitReadResult out;
  out.addr = std::move(r.from);
  out.err = std::move(r.err);
  if (r.n > 0) {
    out.data = buffer.span().first(r.n);
    out.put = std::move(buffer);
  }
  // Without data the buffer goes back here, before the caller sees the result.
  co_return out;
}

Addr SenderOf(const Addr& destination) {
  if (const AddrPort* ip = destination.IP()) return Addr::Udp(*ip);
  if (destination.IsEmpty()) return {};
  if (IsDomainName(destination.Host())) return destination;
  return Addr::Udp(AddrPort{IPAddr(), destination.Port()});
}

WaitReadResult ToWaitReadResult(buf::Buffer buffer, Addr destination, Error err) {
  WaitReadResult out;
  out.addr = SenderOf(destination);
  out.err = std::move(err);
  // An error drops the datagram, and an empty one carries nothing: both give the buffer back now.
  if (out.err || buffer.IsNull() || buffer.IsEmpty()) return out;
  out.data = buffer.Bytes();
  if (buffer.Managed()) {
    out.put = buffer.TakeStorage();
    return out;
  }
  // Borrowed storage may go away once the waiter reads again: the caller gets a pooled copy.
  out.put = buf::PooledBuffer::Get(out.data.size());
  std::memcpy(out.put.data(), out.data.data(), out.data.size());
  out.data = out.put.span();
  return out;
}

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  if (!pc->NativePacketBuffers()) return pc;
  auto waiter = pc->CreateReadWaiter();
  return std::make_shared<EnhancedConn>(std::move(pc), std::move(waiter));
}

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(pc)));
}

}  // namespace packet
}  // namespace ferrox::common::net
