// Version 2's messages: the TCP request and response that open a proxy stream, and the UDP
// message carried whole in one QUIC datagram. Integers are big-endian, lengths QUIC varints.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"

namespace ferrox::transport::hysteria::v2 {

inline constexpr uint64_t kTcpRequestType = 0x401;
inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;
// Auth status of success (HTTP/3 has no reason phrase).
inline constexpr int kStatusAuthOk = 233;
// Application close codes.
inline constexpr uint64_t kCloseOk = 0x100;
inline constexpr uint64_t kCloseProtocolError = 0x101;

inline constexpr std::string_view kAuthority = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderRx = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderUdp = "hysteria-udp";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";

void AppendVarint(std::vector<std::byte>& out, uint64_t v);
// Reads one varint from the front of `in`; false when it is cut short.
bool ReadVarint(std::span<const std::byte>& in, uint64_t& out);
// Reads one varint from a stream.
Task<Result<uint64_t>> ReadVarint(common::net::Conn& conn);

// Random `A-Za-z0-9` text of a length drawn from [lo, hi).
std::string RandomPadding(size_t lo, size_t hi);

// The request in one piece: type, address ("host:port"), padding.
std::vector<std::byte> EncodeTcpRequest(std::string_view address, std::string_view padding);
// Reads a request's fields after the type varint; an error when the address length is 0 or
// above 2048, the padding above 4096, or the stream ends early.
Task<Result<std::string>> ReadTcpRequest(common::net::Conn& conn);

struct TcpResponse {
  bool ok = false;
  std::string message;
};
std::vector<std::byte> EncodeTcpResponse(bool ok, std::string_view message, std::string_view padding);
// Only status 0 is success; a message above 2048 bytes or padding above 4096 is an error.
Task<Result<TcpResponse>> ReadTcpResponse(common::net::Conn& conn);

struct UdpMessage {
  uint32_t session = 0;
  uint16_t packet_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::string address;
  std::span<const std::byte> data;  // at least one byte
};
size_t UdpHeaderSize(std::string_view address);
void AppendUdpMessage(std::vector<std::byte>& out, const UdpMessage& m);
// A message viewing `datagram`'s bytes; nullopt for anything malformed.
std::optional<UdpMessage> ParseUdpMessage(std::span<const std::byte> datagram);
// Encodes `m` whole when it fits `max_datagram`, else as fragments sharing a fresh packet ID; an
// empty list when it cannot be sent (more than 255 fragments, or no room beside the header).
// Messages beyond 4096 bytes are fragmented too, so a full-size UDP datagram crosses.
std::vector<std::vector<std::byte>> EncodeUdpDatagrams(const UdpMessage& m, size_t max_datagram);

}  // namespace ferrox::transport::hysteria::v2
