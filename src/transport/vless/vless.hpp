// The VLESS framing both ends share: the request header a client sends in front of its first
// bytes (user id, addons, command, destination), the two-byte response header, and the
// length-prefixed datagrams of a UDP stream. The client's stream and packet connections live here;
// the server reads the same request with ReadRequest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/destination.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/utils/uuid.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::transport::vless {

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

// The request's address form: the port first, then IPv4 1, a name 2, IPv6 3.
inline constexpr common::net::AddrTypes kAddrTypes{1, 2, 3, true};

// The flow as configuration spells it and as it goes on the wire (which deployed servers accept);
// both name the same flow.
inline constexpr std::string_view kFlowVision = "xtls-vemq-vision";
inline constexpr std::string_view kFlowVisionWire = "xtls-rprx-vision";
inline bool IsVisionFlow(std::string_view flow) { return flow == kFlowVision || flow == kFlowVisionWire; }

// The addons message: field 1 the flow (text), field 2 a seed (bytes, never set by us).
struct Addons {
  std::string Flow;
  std::string Seed;
};
std::vector<std::byte> EncodeAddons(const Addons& a);
// Skips fields it does not know; fails on a malformed message.
Result<Addons> DecodeAddons(std::span<const std::byte> data);

// The identity of one configured proxy, shared by its connections.
struct Client {
  common::utils::UUID id;
  std::optional<Addons> addons;
};
// Any text: a UUID text is parsed, anything else names the version-5 UUID of that text.
Client NewClient(std::string_view uuid, std::optional<Addons> addons);

// Where a request goes. For Mux no destination is sent.
struct DstAddr {
  bool UDP = false;
  common::net::Destination Target;  // a name of at most 255 bytes
  bool Mux = false;
};

// The request header followed by `data`, as the first write sends it.
std::vector<std::byte> RequestHeader(const Client& client, const DstAddr& dst, std::span<const std::byte> data = {});

// The client's stream: the request goes out with the first write (an empty one sends it alone),
// the response header is taken off the first read. Once both passed the conn is a plain wrapper.
class Conn final : public common::net::WrapperConn {
 public:
  Conn(common::net::ConnPtr carrier, Client client, DstAddr dst)
      : WrapperConn(std::move(carrier)), client_(std::move(client)), dst_(std::move(dst)) {}

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using WrapperConn::Write;
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return sent_; }
  std::optional<bool> NeedHandshake() const override { return !sent_; }

 private:
  const Client client_;
  const DstAddr dst_;
  bool sent_ = false;      // the writing task's
  bool received_ = false;  // the reading task's
};

// UDP over one stream opened with the UDP command: each datagram a 16-bit length and the bytes.
// Every datagram is reported from the destination the stream was opened for.
class PacketConn final : public common::net::PacketConn {
 public:
  PacketConn(common::net::ConnPtr stream, common::net::Addr remote)
      : stream_(std::move(stream)), remote_(std::move(remote)) {}

  // A datagram longer than `buf` fails with "short buffer" and is skipped, so that the next read
  // finds the next datagram.
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  // Refuses a datagram over 65535 bytes; the address is ignored.
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  Error Close() override { return stream_->Close(); }
  common::net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return stream_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return stream_->GetExecutor(); }

 private:
  const common::net::ConnPtr stream_;
  const common::net::Addr remote_;
};

// What a server reads in front of the client's data.
struct Request {
  uint8_t Version = 0;
  common::utils::UUID User;
  vless::Addons Addons;  // empty when none were sent
  uint8_t Command = 0;
  socks5::Addr Destination;  // SOCKS form; empty for the mux command
};
// Reads the header exactly (no byte of data beyond it). Fails with "unknown version: %d", the
// addons' decoding error, "unknown command: %d" or the read's error.
Task<Result<Request>> ReadRequest(common::net::Conn& conn);

// The address form of a datagram in packet-address mode (the channel's destination is
// kPacketAddrHost): IPv4 or IPv6 only, in front of every datagram.
inline constexpr std::string_view kPacketAddrHost = "sp.packet-addr.v2fly.arpa";
// Datagrams that each carry their own address, over a channel opened to kPacketAddrHost.
class PacketAddrConn final : public common::net::packet::PacketWrapper {
 public:
  using PacketWrapper::PacketWrapper;
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  // The address framing must never be skipped.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
};

// Type, address and port in front of `payload`; fails with "fqdn unsupported" for a name.
Result<std::vector<std::byte>> EncodePacketAddr(const common::net::Addr& addr, std::span<const std::byte> payload);
// The address in front of a datagram and the size it takes.
Result<std::pair<common::net::Addr, size_t>> DecodePacketAddr(std::span<const std::byte> datagram);

}  // namespace ferrox::transport::vless
