// The wrappers every adapter puts around the connections it hands out: they carry the chain of
// adapter and provider names, answer the remote destination, and can hold a reference to the
// adapter for as long as the connection lives. Data operations go straight to the wrapped
// connection, and both replaceable hints are on, so a relay may skip the wrapper.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "component/loopback/detector.hpp"

namespace ferrox::adapter::outbound {

class conn : public constant::Conn {
 public:
  conn(common::net::ConnPtr inner, std::string adapter_addr)
      : inner_(std::move(inner)), adapter_addr_(std::move(adapter_addr)) {}

  Task<IoResult> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Task<IoResult> Write(std::span<const std::byte> data) override { return inner_->Write(data); }
  using common::net::Conn::Write;
  Task<Error> ReadBuffer(common::buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Error> WriteBuffer(common::buf::Buffer& b) override { return inner_->WriteBuffer(b); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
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
  size_t FrontHeadroom() const override { return inner_->FrontHeadroom(); }
  size_t RearHeadroom() const override { return inner_->RearHeadroom(); }

  // The host (or IP text) of the wrapped connection's remote address; without one, the host of the
  // adapter's server address.
  std::string RemoteDestination() const override;

 private:
  common::net::ConnPtr inner_;
  const std::string adapter_addr_;
};

// A conn that the loopback detector remembers, forgetting itself on its first Close: the direct
// adapter's connections are one object where the detector's wrapper would add a block.
class rememberedConn final : public conn {
 public:
  rememberedConn(common::net::ConnPtr inner, std::string adapter_addr, component::loopback::Remembered remembered)
      : conn(std::move(inner), std::move(adapter_addr)), remembered_(std::move(remembered)) {}

  Error Close() override {
    remembered_.Forget();
    return conn::Close();
  }

 private:
  component::loopback::Remembered remembered_;
};

class packetConn final : public constant::PacketConn {
 public:
  packetConn(common::net::packet::EnhancePacketConnPtr inner, const ProxyAdapterPtr& adapter);

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override { return inner_->ReadFrom(buf); }
  Task<common::net::packet::WaitReadResult> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override {
    return inner_->WriteTo(data, to);
  }
  Task<ReadPacketResult> ReadPacket(common::buf::Buffer& buffer) override { return inner_->ReadPacket(buffer); }
  Task<Error> WritePacket(common::buf::Buffer& buffer, const common::net::Addr& destination) override {
    return inner_->WritePacket(buffer, destination);
  }
  bool NativePacketBuffers() const override { return inner_->NativePacketBuffers(); }
  common::net::packet::PacketReadWaiterPtr CreateReadWaiter() override { return inner_->CreateReadWaiter(); }
  Error Close() override { return inner_->Close(); }
  // Named after the adapter, with a per-connection id as its text, so that two sessions of one
  // adapter never share a NAT key.
  common::net::Addr LocalAddr() const override { return common::net::Addr(adapter_name_, conn_id_, 0); }
  Error SetDeadline(common::net::Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }
  common::net::PacketConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  std::string RemoteDestination() const override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr metadata) override;

 private:
  common::net::packet::EnhancePacketConnPtr inner_;
  const std::string adapter_name_;
  const std::string conn_id_;
  const std::string adapter_addr_;
  const ProxyAdapterPtr adapter_;  // whose ResolveUDP the session uses
};

// Wraps a dialed stream: sockets as they are, anything else with working read deadlines; the
// chain starts with `adapter`.
constant::ConnPtr NewConn(common::net::ConnPtr c, const constant::ProxyAdapter& adapter);
// The same, forgetting `remembered` on its first Close (a plain conn when it is empty).
constant::ConnPtr NewConn(common::net::ConnPtr c, const constant::ProxyAdapter& adapter,
                          component::loopback::Remembered remembered);
// The same for a datagram session.
constant::PacketConnPtr newPacketConn(common::net::PacketConnPtr pc, const ProxyAdapterPtr& adapter);

}  // namespace ferrox::adapter::outbound
