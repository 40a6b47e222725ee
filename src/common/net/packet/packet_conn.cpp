#include "common/net/packet/packet_conn.hpp"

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
  explicit ThreadSafePacketConn(EnhancePacketConnPtr pc) : PacketWrapper(pc), enhanced_(std::move(pc)) {}
  Task<WaitReadResult> WaitReadFrom() override { return enhanced_->WaitReadFrom(); }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    auto guard = co_await access_.ScopedLock();
    if (!guard) co_return IoResult{0, Error::Canceled()};
    co_return co_await inner_->WriteTo(data, to);
  }
  bool WriterReplaceable() const override { return false; }

 private:
  EnhancePacketConnPtr enhanced_;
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

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  if (auto enhanced = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return enhanced;
  return std::make_shared<EnhancedConn>(std::move(pc));
}

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(pc)));
}

}  // namespace ferrox::common::net::packet
