// Dialed connections with one notification attached: the result of the first write (groups judge
// a dial whose handshake travels with the first bytes by it) or a function run once on close (the
// loopback detector forgets the connection's address). Chains, provider chains and the remote
// destination stay those of the wrapped connection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/net/wrapper_conn.hpp"
#include "constant/adapters.hpp"

namespace ferrox::component::callback {

// What every wrapper of a dialed connection forwards: close, addresses, deadlines, the executor,
// the chains, and the wrapped connection as its upstream.
template <typename Iface, typename UpstreamPtr>
class DialedForwarding : public Iface {
 public:
  explicit DialedForwarding(std::shared_ptr<Iface> inner) : inner_(std::move(inner)) {}

  Error Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  UpstreamPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

 protected:
  std::shared_ptr<Iface> inner_;
};

// Forwards every operation of a dialed stream connection; the buffer operations as `ops` says
// (common/net/wrapper_conn.hpp): through this wrapper's own Read and Write unless it opts in.
class DialedConnWrapper : public DialedForwarding<constant::Conn, common::net::ConnPtr> {
 public:
  explicit DialedConnWrapper(constant::ConnPtr inner,
                             common::net::BufferOps ops = common::net::BufferOps::kThroughReadWrite)
      : DialedForwarding(std::move(inner)), buffer_ops_(ops) {}

  Task<IoResult> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<IoResult> Write(std::span<const std::byte> d) override { return inner_->Write(d); }
  using common::net::Conn::Write;
  Task<Error> ReadBuffer(common::buf::Buffer& b) override {
    return buffer_ops_ == common::net::BufferOps::kForward ? inner_->ReadBuffer(b) : Conn::ReadBuffer(b);
  }
  Task<Error> WriteBuffer(common::buf::Buffer& b) override {
    return buffer_ops_ == common::net::BufferOps::kForward ? inner_->WriteBuffer(b) : Conn::WriteBuffer(b);
  }
  common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  common::net::BufferOps buffer_ops_;
};

// Forwards every operation of a dialed packet connection.
class DialedPacketConnWrapper : public DialedForwarding<constant::PacketConn, common::net::PacketConnPtr> {
 public:
  using DialedForwarding::DialedForwarding;

  Task<ReadFromResult> ReadFrom(std::span<std::byte> b) override { return inner_->ReadFrom(b); }
  Task<IoResult> WriteTo(std::span<const std::byte> d, const common::net::Addr& to) override {
    return inner_->WriteTo(d, to);
  }
  Task<common::net::packet::WaitReadResult> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Task<Error> ResolveUDP(context::ContextPtr ctx, constant::MetadataPtr metadata) override {
    return inner_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
};

// Reports the outcome of the first Write or WriteBuffer (and only that one) to `callback`, with no
// error on success. The first write must not race another write.
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(const Error&)> callback);

// Runs `close_func` once, on the first Close (concurrent closers wait for that run); every Close
// closes the wrapped connection again.
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> close_func);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> close_func);

}  // namespace ferrox::component::callback
