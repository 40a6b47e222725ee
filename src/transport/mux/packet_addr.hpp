// The packet-address framing: a datagram flow to one nominal destination whose datagrams each
// carry their own address in front (the destination from the client, the source from the
// server). Only IP addresses are representable.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"

namespace ferrox::transport::mux {

// The destination a client names to ask for the framing; servers match the name alone.
inline constexpr std::string_view kPacketAddrDestination = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kPacketAddrDestinationPort = 443;

// Appends type (1 IPv4, 2 IPv6), address and port (BE); "fqdn unsupported" for a name. An
// IPv4-mapped IPv6 address is written as IPv4.
Error AppendPacketAddr(const common::net::Addr& addr, std::vector<std::byte>& out);

struct PacketAddrDecoded {
  common::net::Addr addr;  // UDP
  std::span<const std::byte> payload;
};
// Splits one datagram into its address and payload.
Result<PacketAddrDecoded> DecodePacketAddr(std::span<const std::byte> datagram);

// Frames `inner`'s datagrams: reads strip the address and report it, writes put the given address
// in front and go to `carrier_to` (the flow's nominal destination).
class PacketAddrConn final : public common::net::PacketConn {
 public:
  PacketAddrConn(common::net::PacketConnPtr inner, common::net::Addr carrier_to)
      : inner_(std::move(inner)), carrier_to_(std::move(carrier_to)) {}

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  Error Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }

 private:
  const common::net::PacketConnPtr inner_;
  const common::net::Addr carrier_to_;
  std::vector<std::byte> rbuf_;
};

}  // namespace ferrox::transport::mux
