// Version 1's messages: the hellos of the control stream, the request and response that open every
// TCP or UDP stream, and the UDP message of one QUIC datagram. Big-endian, 16-bit lengths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"

namespace ferrox::transport::hysteria::v1 {

inline constexpr uint8_t kProtocolVersion = 3;

struct ServerHello {
  bool ok = false;
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  std::string message;
};

struct ServerResponse {
  bool ok = false;
  uint32_t udp_session = 0;
  std::string message;
};

// An error when `auth` does not fit its 16-bit length.
Result<std::vector<std::byte>> EncodeClientHello(uint64_t send_bps, uint64_t recv_bps, std::string_view auth);
std::vector<std::byte> EncodeServerHello(const ServerHello& h);
// Only a first byte of 1 says OK.
Task<Result<ServerHello>> ReadServerHello(common::net::Conn& conn);

struct ClientHello {
  uint8_t version = 0;
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  std::string auth;
};
Task<Result<ClientHello>> ReadClientHello(common::net::Conn& conn);

struct ClientRequest {
  bool udp = false;
  std::string host;
  uint16_t port = 0;
};
// An error when the host does not fit its 16-bit length.
Result<std::vector<std::byte>> EncodeClientRequest(const ClientRequest& r);
Task<Result<ClientRequest>> ReadClientRequest(common::net::Conn& conn);
std::vector<std::byte> EncodeServerResponse(const ServerResponse& r);
Task<Result<ServerResponse>> ReadServerResponse(common::net::Conn& conn);

struct UdpMessage {
  uint32_t session = 0;
  std::string host;
  uint16_t port = 0;
  uint16_t msg_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::span<const std::byte> data;

  size_t HeaderSize() const { return 14 + host.size(); }
};

inline constexpr std::string_view kErrInvalidDataLength = "invalid data length";

void AppendUdpMessage(std::vector<std::byte>& out, const UdpMessage& m);
// The message viewing `datagram`'s bytes; "invalid data length" when the data length is not
// exactly what remains, another error when a field is cut short.
Result<UdpMessage> ParseUdpMessage(std::span<const std::byte> datagram);
// The message whole when it fits `max_datagram`, else fragments with a fresh message ID; an
// error when it cannot be sent.
Result<std::vector<std::vector<std::byte>>> EncodeUdpDatagrams(const UdpMessage& m, size_t max_datagram);

}  // namespace ferrox::transport::hysteria::v1
