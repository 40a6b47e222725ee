/*
 * Adapters that answer every dial locally and open no network connection. Make builds all of them
 * from the one Reject class; its drop flag, not the adapter type, decides which stream a TCP dial
 * gets. UDP sessions get the same swallowing packet connection in either case.
 */
#include "adapter/outbound/reject.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/conn.hpp"
#include "base/clock.hpp"

namespace ferrox::adapter::outbound {

namespace {

// A stream with nothing behind it: reads and writes end at once with EOF; deadlines are accepted
// and ignored.
class nopConn : public common::net::Conn {
 public:
  // The executor is kept only to answer GetExecutor; no work is started on it here.
  explicit nopConn(Executor ex) : ex_(std::move(ex)) {}
  Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, Error::EOF_()}; }
  Task<IoResult> Write(std::span<const std::byte>) override { co_return IoResult{0, Error::EOF_()}; }
  using common::net::Conn::Write;
  Task<Error> ReadBuffer(common::buf::Buffer&) override { co_return Error::EOF_(); }
  Task<Error> WriteBuffer(common::buf::Buffer&) override { co_return Error::EOF_(); }
  Error Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(common::net::Deadline) override { return {}; }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 protected:
  Executor ex_;
};

// Like nopConn, but a buffered read waits kDropReadDelay first; closing or a deadline does not
// shorten it.
class dropConn final : public nopConn {
 public:
  using nopConn::nopConn;
  // Only this read is delayed: the span form of Read and both writes are inherited and still end
  // at once. The wait suspends the coroutine and does not block its thread.
  Task<Error> ReadBuffer(common::buf::Buffer&) override {
    co_await SleepFor(kDropReadDelay);
    co_return Error::EOF_();
  }
};

// Swallows every datagram; reads end at once.
class nopPacketConn final : public common::net::PacketConn {
 public:
  explicit nopPacketConn(Executor ex) : ex_(std::move(ex)) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte>) override { co_return ReadFromResult{0, {}, Error::EOF_()}; }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr&) override {
    // Reports the full length, so a 1200-byte datagram counts as 1200 bytes sent and the sender
    // sees no error, unlike a write on nopConn.
    co_return IoResult{data.size(), {}};
  }
  Error Close() override { return {}; }
  common::net::Addr LocalAddr() const override { return common::net::Addr::Udp({}); }
  Error SetDeadline(common::net::Deadline) override { return {}; }
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
};

}  // namespace

Task<Result<constant::ConnPtr>> Reject::DialContext(ContextPtr, MetadataPtr) {
  // The connection takes the executor of the coroutine that dials.
  auto ex = co_await asio::this_coro::executor;
  // Both branches convert to a pointer to nopConn, which works because dropConn derives from it.
  common::net::ConnPtr c = drop_ ? std::make_shared<dropConn>(ex) : std::make_shared<nopConn>(ex);
  co_return NewConn(std::move(c), *this);
}

Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  // The result can be ignored, as the ResolveUDP below reports no error; the call is made for the
  // address it fills in.
  co_await ResolveUDP(ctx, metadata);
  auto ex = co_await asio::this_coro::executor;
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::make_shared<nopPacketConn>(ex), self);
}

Task<Error> Reject::ResolveUDP(ContextPtr, MetadataPtr metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = common::net::IPAddr::V4(0, 0, 0, 0);
  co_return Error{};
}

namespace {
// `tp` is only the type the adapter reports and `drop` sets its behaviour, so callers must pass a
// matching pair.
std::shared_ptr<Reject> Make(std::string name, constant::AdapterType tp, bool drop) {
  BaseOption opt;
  opt.Name = std::move(name);
  opt.Type = tp;
  opt.UDP = true;
  return std::make_shared<Reject>(std::move(opt), drop);
}
}  // namespace

// Only the name of the entry counts: no provider name, no dial settings.
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  // A configured entry is always the immediate kind; the delayed one comes only from
  // NewRejectDrop.
  return Make(option.Name, constant::AdapterType::kReject, false);
}
std::shared_ptr<Reject> NewReject() { return Make("REJECT", constant::AdapterType::kReject, false); }
std::shared_ptr<Reject> NewRejectDrop() { return Make("REJECT-DROP", constant::AdapterType::kRejectDrop, true); }
// Differs from NewReject in name and type alone: a connection dialed through it also ends at once.
std::shared_ptr<Reject> NewPass() { return Make("PASS", constant::AdapterType::kPass, false); }

}  // namespace ferrox::adapter::outbound
