#include "common/net/packet/buffer_packet_conn.hpp"

#include <cstring>

#include "common/net/domain_name.hpp"

namespace ferrox::common::net::packet {
namespace {

// Lifts a connection offering buffers: WaitReadFrom takes the buffer its read waiter hands out,
// or reads one of its own.
class EnhanceBufferConn final : public PacketWrapper, public PacketBufferConn {
 public:
  EnhanceBufferConn(PacketConnPtr pc, PacketBufferConnPtr bc, PacketReadWaiterPtr waiter)
      : PacketWrapper(std::move(pc)), buffer_conn_(std::move(bc)), waiter_(std::move(waiter)) {}

  Task<WaitReadResult> WaitReadFrom() override {
    if (waiter_) {
      // The waiter chooses the buffer; asking for no particular room never fails in a way that
      // matters here.
      (void)waiter_->InitializeReadWaiter({});
      auto r = co_await waiter_->WaitReadPacket();
      co_return ToWaitReadResult(std::move(r.buffer), std::move(r.destination), std::move(r.err));
    }
    auto buffer = buf::NewPacket();
    auto r = co_await buffer_conn_->ReadPacket(buffer);
    co_return ToWaitReadResult(std::move(buffer), std::move(r.destination), std::move(r.err));
  }
  Task<ReadPacketResult> ReadPacket(buf::Buffer& buffer) override { return buffer_conn_->ReadPacket(buffer); }
  Task<Error> WritePacket(buf::Buffer& buffer, const Addr& destination) override {
    return buffer_conn_->WritePacket(buffer, destination);
  }

 private:
  PacketBufferConnPtr buffer_conn_;
  PacketReadWaiterPtr waiter_;
};

// The buffer operations next to a keep-alive wrapper; `ref` lives across each of them.
class RefBufferConn final : public PacketWrapper, public PacketBufferConn {
 public:
  RefBufferConn(EnhancePacketConnPtr ref_conn, PacketBufferConnPtr bc, std::shared_ptr<const void> ref)
      : PacketWrapper(ref_conn), ref_conn_(std::move(ref_conn)), buffer_conn_(std::move(bc)), ref_(std::move(ref)) {}

  Task<WaitReadResult> WaitReadFrom() override { return ref_conn_->WaitReadFrom(); }
  PacketConnPtr Upstream() const override { return ref_conn_->Upstream(); }
  Task<ReadPacketResult> ReadPacket(buf::Buffer& buffer) override {
    auto keep = ref_;
    co_return co_await buffer_conn_->ReadPacket(buffer);
  }
  Task<Error> WritePacket(buf::Buffer& buffer, const Addr& destination) override {
    auto keep = ref_;
    co_return co_await buffer_conn_->WritePacket(buffer, destination);
  }

 private:
  EnhancePacketConnPtr ref_conn_;
  PacketBufferConnPtr buffer_conn_;
  std::shared_ptr<const void> ref_;
};

// The buffer operations next to a write-serialising wrapper: WritePacket and the wrapper's WriteTo
// share one lock, so no two writes of either kind reach the connection at once.
class ThreadSafeBufferConn final : public PacketWrapper, public PacketBufferConn {
 public:
  ThreadSafeBufferConn(EnhancePacketConnPtr safe_conn, PacketBufferConnPtr bc,
                       std::shared_ptr<runtime::AsyncMutex> access)
      : PacketWrapper(safe_conn),
        safe_conn_(std::move(safe_conn)),
        buffer_conn_(std::move(bc)),
        access_(std::move(access)) {}

  Task<WaitReadResult> WaitReadFrom() override { return safe_conn_->WaitReadFrom(); }
  PacketConnPtr Upstream() const override { return safe_conn_->Upstream(); }
  bool WriterReplaceable() const override { return false; }
  Task<ReadPacketResult> ReadPacket(buf::Buffer& buffer) override { return buffer_conn_->ReadPacket(buffer); }
  Task<Error> WritePacket(buf::Buffer& buffer, const Addr& destination) override {
    auto guard = co_await access_->ScopedLock();
    if (!guard) {
      buffer.Release();
      co_return Error::Canceled();
    }
    co_return co_await buffer_conn_->WritePacket(buffer, destination);
  }

 private:
  EnhancePacketConnPtr safe_conn_;
  PacketBufferConnPtr buffer_conn_;
  std::shared_ptr<runtime::AsyncMutex> access_;
};

}  // namespace

PacketReadWaiterPtr CreatePacketReadWaiter(const PacketBufferConnPtr& bc) {
  if (auto* creator = dynamic_cast<PacketReadWaitCreator*>(bc.get())) return creator->CreateReadWaiter();
  return nullptr;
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

EnhancePacketConnPtr NewEnhanceBufferPacketConn(PacketConnPtr pc, PacketBufferConnPtr bc) {
  auto waiter = CreatePacketReadWaiter(bc);
  return std::make_shared<EnhanceBufferConn>(std::move(pc), std::move(bc), std::move(waiter));
}

EnhancePacketConnPtr NewRefBufferPacketConn(EnhancePacketConnPtr ref_conn, PacketBufferConnPtr bc,
                                            std::shared_ptr<const void> ref) {
  return std::make_shared<RefBufferConn>(std::move(ref_conn), std::move(bc), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafeBufferPacketConn(EnhancePacketConnPtr safe_conn, PacketBufferConnPtr bc,
                                                   std::shared_ptr<runtime::AsyncMutex> access) {
  return std::make_shared<ThreadSafeBufferConn>(std::move(safe_conn), std::move(bc), std::move(access));
}

}  // namespace ferrox::common::net::packet
