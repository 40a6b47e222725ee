// What starts each logical stream of the multiplexer session layer: the client's request (flags
// and a destination in the SOCKS form) and the server's status byte (success, or failure with a
// message), read before the first payload byte.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::transport::mux {

// The multiplex session destination a client asks its proxy for; servers match the name alone.
inline constexpr std::string_view kSessionDestination = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kSessionDestinationPort = 444;

enum StreamFlag : uint16_t {
  kStreamUDP = 0x0001,         // datagrams, each with a length
  kStreamPacketAddr = 0x0002,  // with kStreamUDP: each datagram also carries its address
};

struct StreamRequest {
  uint16_t flags = 0;
  socks5::Addr destination;
  // Bit 0 decides; bit 1 counts only with it; higher bits are ignored.
  bool UDP() const { return flags & kStreamUDP; }
  bool PacketAddr() const { return UDP() && (flags & kStreamPacketAddr); }
};

void AppendStreamRequest(const StreamRequest& request, std::vector<std::byte>& out);
// Reads one request and nothing beyond it; fails with "read multiplex stream request: " and why.
Task<Result<StreamRequest>> ReadStreamRequest(common::net::Conn& conn);

// The server's answer in front of its first bytes on the stream.
void AppendStatusOk(std::vector<std::byte>& out);
void AppendStatusError(std::string_view message, std::vector<std::byte>& out);
// Reads the status: empty on success, "remote error: " and the message on failure, a protocol
// error on any other status byte.
Task<Error> ReadStatus(common::net::Conn& conn);

}  // namespace ferrox::transport::mux
