#include "common/net/packet/packet_conn.hpp"

#include "common/net/packet/buffer_packet_conn.hpp"

namespace ferrox::common::net::packet {
namespace {

class EnhancedConn final : public PacketWrapper {
 public:
  using PacketWrapper::PacketWrapper;
  Task<WaitReadResult> WaitReadFrom() override { return ReadIntoPooled(*inner_); }
};

class RefPacketConn final : public PacketWrapper {
 public:
  RefPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref)
      : PacketWrapper(pc), enhanced_(std::move(pc)), ref_(std::move(ref)) {}
  Task<WaitReadResult> WaitReadFrom() override { return enhanced_->WaitReadFrom(); }

 private:
  EnhancePacketConnPtr enhanced_;
  std::shared_ptr<const void> ref_;
};

class ThreadSafePacketConn final : public PacketWrapper {
 public:
  ThreadSafePacketConn(EnhancePacketConnPtr pc, std::shared_ptr<runtime::AsyncMutex> access)
      : PacketWrapper(pc), enhanced_(std::move(pc)), access_(std::move(access)) {}
  Task<WaitReadResult> WaitReadFrom() override { return enhanced_->WaitReadFrom(); }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    auto guard = co_await access_->ScopedLock();
    if (!guard) co_return IoResult{0, Error::Canceled()};
    co_return co_await inner_->WriteTo(data, to);
  }
  bool WriterReplaceable() const override { return false; }

 private:
  EnhancePacketConnPtr enhanced_;
  std::shared_ptr<runtime::AsyncMutex> access_;  // shared with WritePacket over a buffer connection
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

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  if (auto enhanced = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return enhanced;
  if (auto bc = AsPacketBufferConn(pc)) return NewEnhanceBufferPacketConn(std::move(pc), std::move(bc));
  return std::make_shared<EnhancedConn>(std::move(pc));
}

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
  auto bc = AsPacketBufferConn(pc);
  auto conn = std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(pc)), ref);
  if (bc) return NewRefBufferPacketConn(std::move(conn), std::move(bc), std::move(ref));
  return conn;
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  auto bc = AsPacketBufferConn(pc);
  auto access = std::make_shared<runtime::AsyncMutex>();
  auto conn = std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(pc)), access);
  if (bc) return NewThreadSafeBufferPacketConn(std::move(conn), std::move(bc), std::move(access));
  return conn;
}

}  // namespace ferrox::common::net::packet
