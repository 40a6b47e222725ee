// FramedPacketConn: the datagram half of the framed codecs. Every datagram is sealed whole into a
// pooled buffer on the way out and opened in place on the way in (no copy on the read path: the
// plaintext stays inside the received buffer). A protocol supplies Pack and Unpack.
//
// Concurrent WriteTo calls are as safe as the wrapped connection makes them (each takes its own
// buffer); reads keep no state between datagrams.
#pragma once

#include "base/result.hpp"
#include "common/net/packet/packet_conn.hpp"

namespace ferrox::common::frame {

class FramedPacketConn : public net::PacketConn {
 public:
  explicit FramedPacketConn(net::packet::EnhancePacketConnPtr inner) : inner_(std::move(inner)) {}

  // Opens one datagram read into `buf`; the plaintext is moved to the start of `buf`. A datagram
  // that fails to open reports its received length, the sender and the error.
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  // Seals `data` and sends it; reports data.size() with the send's error.
  Task<IoResult> WriteTo(std::span<const std::byte> data, const net::Addr& to) override;
  // The next datagram's plaintext inside its received buffer; a datagram that fails to open gives
  // its buffer back and reports the error with no data.
  Task<net::packet::WaitReadResult> WaitReadFrom() override;

  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(net::Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }

  const net::packet::EnhancePacketConnPtr& Inner() const { return inner_; }

 protected:
  // Seals `plaintext` into `dst`; returns the datagram, a prefix of `dst`.
  virtual Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext) = 0;
  // Opens `datagram` in place; returns the plaintext, a part of it.
  virtual Result<std::span<std::byte>> Unpack(std::span<std::byte> datagram) = 0;

 private:
  net::packet::EnhancePacketConnPtr inner_;
};

}  // namespace ferrox::common::frame
