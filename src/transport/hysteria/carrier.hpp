// The packet carrier a client's QUIC connection runs over: a plain UDP socket, the video-call
// disguise, or the port-hopping connection, each with the configured obfuscator beneath QUIC.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/netip.hpp"
#include "transport/hysteria/hop.hpp"
#include "transport/hysteria/obfs.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::hysteria {

inline constexpr std::string_view kErrFakeTcp = "faketcp is not supported on this platform";
// A client that sent nothing for this long sends a PING (unless its options name another span): a
// server that missed a hop learns the client's current address again.
inline constexpr Duration kKeepAlive = std::chrono::seconds(10);

struct CarrierOptions {
  std::string server;               // host name or IP
  uint16_t port = 0;
  std::vector<uint16_t> hop_ports;  // empty: no hopping
  Duration hop_interval{};
  std::string protocol;             // "", "udp", "wechat-video" ("faketcp" is refused)
  ObfuscatorPtr obfs;               // may be null
  // Resolves the server's host to one IP.
  std::function<Task<Result<common::net::IPAddr>>(std::string host)> resolve;
  // Opens one local UDP socket suited to reach the server.
  ListenPacketFn listen;
};

// Checks the carrier name: "unsupported protocol: X" or the faketcp text.
Error CheckProtocol(std::string_view protocol);

// Opens the carrier and dials QUIC over it. A hopping carrier pings at least once per interval.
Task<Result<quic::ConnectionPtr>> DialOverCarrier(const CarrierOptions& carrier, quic::ClientOptions quic);

// The host and port of "host:port" text ("[v6]:port"); the port is decimal 0 to 65535.
Result<std::pair<std::string, uint16_t>> SplitHostPortNumber(std::string_view text);
// The datagram connection's address of a host and port: an IP endpoint, else a domain one.
common::net::Addr UdpAddrOf(const std::string& host, uint16_t port);
// "host:port" text of a datagram address.
std::string AddrText(const common::net::Addr& addr);

}  // namespace ferrox::transport::hysteria
