// Dialed connections with one notification attached: the result of the first write (groups judge
// a dial whose handshake travels with the first bytes by it) or a function run once on close (the
// loopback detector forgets the connection's address). Chains, provider chains and the remote
// destination stay those of the wrapped connection.
#pragma once

#include <functional>
#include <mutex>

#include "constant/adapters.hpp"

namespace ferrox::common::callback {

// Forwards every operation of a dialed stream connection, chains included.
class DialedConnWrapper : public constant::Conn {
 public:
  explicit DialedConnWrapper(constant::ConnPtr inner) : inner_(std::move(inner)) {}

  Task<IoResult> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<IoResult> Write(std::span<const std::byte> d) override { return inner_->Write(d); }
  using common::net::Conn::Write;
  Task<Error> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Error> WriteBuffer(buf::Buffer& b) override { return inner_->WriteBuffer(b); }
  Error Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  common::net::ConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& a) override { inner_->AppendToChains(a); }
  constant::Chain Chains() const override { return inner_->Chains(); }
  constant::Chain ProviderChains() const override { return inner_->ProviderChains(); }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

 protected:
  constant::ConnPtr inner_;
};

// Reports the outcome of the first Write or WriteBuffer (and only that one) to `callback`, with no
// error on success. The first write must not race another write.
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(const Error&)> callback);

// Runs `close_func` once, on the first Close (concurrent closers wait for that run); every Close
// closes the wrapped connection again.
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> close_func);
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> close_func);

}  // namespace ferrox::common::callback
