// TrustTunnel on the wire: every tunnel is one HTTP CONNECT whose request body carries the client's
// bytes and whose response body the server's. The authority names the tunnel: host:port for TCP,
// "_udp2" for the stream that carries every UDP datagram of a packet connection, "_check" for a
// health probe, "_icmp" for ICMP (which this engine neither asks for nor serves). UDP datagrams
// travel in length-prefixed frames whose addresses take 16 bytes each.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "common/net/addr.hpp"
#include "common/net/conn.hpp"

namespace ferrox::transport::trusttunnel {

inline constexpr std::string_view kUdpTarget = "_udp2";
inline constexpr std::string_view kCheckTarget = "_check";
inline constexpr std::string_view kIcmpTarget = "_icmp";
// The application name a client frame carries (at most 255 bytes are sent).
inline constexpr std::string_view kAppName = "ferrox";
inline constexpr std::string_view kUdpUserAgent = "windows _udp2";
inline constexpr std::string_view kCheckUserAgent = "windows";
// Header sizes: client frames before the application name, server frames.
inline constexpr size_t kClientHeaderSize = 41;
inline constexpr size_t kServerHeaderSize = 40;
// Room callers reserve in front of a payload so the longest client header fits there.
inline constexpr size_t kClientFrontHeadroom = kClientHeaderSize + 255;
inline constexpr size_t kServerFrontHeadroom = kServerHeaderSize;

// "windows ferrox/<version>": the User-Agent of a TCP tunnel.
std::string TcpUserAgent();

// The 16-byte address form: IPv6 as is, anything else as 12 zero bytes and the IPv4 bytes.
void Put16(const common::net::IPAddr& ip, std::span<std::byte, 16> out);
// The reverse: 12 zero bytes followed by anything but 0.0.0.1 read as IPv4 (so 16 zero bytes are
// 0.0.0.0 and the IPv6 loopback stays IPv6).
common::net::IPAddr Parse16(std::span<const std::byte, 16> in);

// "Basic " and the padded standard base64 of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);
// The user and password of a Basic field value ("basic " in any case); nullopt when there are none.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value);

// "only support IP": a frame address that is not an IP endpoint.
const Error& ErrOnlyIP();

// The largest payload a frame is written with: a UDP datagram's (the length field would take more,
// and a larger one could wrap it).
inline constexpr size_t kMaxPayload = 65535;

// The header of a client frame to `destination` (source zero, the application name after it),
// for a payload of `payload_size` bytes; "udp payload too large" past kMaxPayload.
Result<std::vector<std::byte>> ClientFrameHeader(const common::net::Addr& destination, size_t payload_size);
// The header of a server frame from `source`.
Result<std::vector<std::byte>> ServerFrameHeader(const common::net::Addr& source, size_t payload_size);

// A frame header taken apart: the address that matters to the reader (the destination of a client
// frame, the source of a server frame), the application-name bytes to skip, the payload size.
struct FrameHead {
  common::net::Addr addr;
  size_t skip = 0;
  size_t payload = 0;
};
// The first 41 bytes of a client frame; the length is checked against the name's length.
Result<FrameHead> DecodeClientHeader(std::span<const std::byte, kClientHeaderSize> head);
// The 40 bytes of a server frame's header.
Result<FrameHead> DecodeServerHeader(std::span<const std::byte, kServerHeaderSize> head);

struct ReadFrame {
  size_t n = 0;  // payload bytes placed at the start of the buffer
  common::net::Addr addr;
};
// Reads one frame from `stream` (client frames when `from_client`), its payload into `buf`; a
// payload larger than `buf` fails with the short-buffer error and stays unread. After any error the
// frame boundary is lost.
Task<Result<ReadFrame>> ReadFrameFrom(common::net::Conn& stream, std::span<std::byte> buf, bool from_client);

}  // namespace ferrox::transport::trusttunnel
