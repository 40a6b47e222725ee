// SOCKS version 5 (RFC 1928 with the RFC 1929 user name and password sub-negotiation), both
// sides, and the SOCKS address: the engine's common wire form of a destination, also carried by
// the SOCKS5 UDP datagram header. Everything here is stateless; a handshake runs in the task that
// owns its connection and never closes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/addr.hpp"
#include "common/net/conn.hpp"
#include "common/net/destination.hpp"
#include "component/auth/authenticator.hpp"

namespace ferrox::transport::socks5 {

// Address types, the first byte of an Addr.
inline constexpr uint8_t kAtypIPv4 = common::net::kSocksAddrTypes.ipv4;
inline constexpr uint8_t kAtypDomainName = common::net::kSocksAddrTypes.name;
inline constexpr uint8_t kAtypIPv6 = common::net::kSocksAddrTypes.ipv6;

// Commands.
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

// Authentication methods.
inline constexpr uint8_t kAuthNone = 0;
inline constexpr uint8_t kAuthUserPass = 2;

inline constexpr size_t kMaxAddrLen = common::net::kMaxAddrSize;

// One SOCKS address: 1 and 4 address bytes (IPv4), 3 and a length-prefixed name (domain), or 4 and
// 16 address bytes (IPv6), then the port, most significant byte first. The empty Addr is "none".
class Addr {
 public:
  Addr() = default;
  explicit Addr(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}

  bool empty() const { return b_.empty(); }
  size_t size() const { return b_.size(); }
  const uint8_t* data() const { return b_.data(); }
  const std::vector<uint8_t>& Bytes() const { return b_; }
  std::span<const std::byte> AsBytes() const { return std::as_bytes(std::span(b_)); }
  uint8_t Type() const { return b_.empty() ? 0 : b_[0]; }

  // The destination it holds; nullopt for an unknown type or a short address.
  std::optional<common::net::Destination> Destination() const;
  // "1.2.3.4:80", "example.com:443", "[2001:db8::1]:53"; ":" for an unknown type.
  std::string String() const;
  // The UDP endpoint of an IPv4 or IPv6 address; nullopt for a name.
  std::optional<common::net::Addr> UDPAddr() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::vector<uint8_t> b_;
};

// A SOCKS reply code used as an error: "SOCKS error: <code>". The code travels as the payload.
struct ReplyCode {
  uint8_t code = 0;
};
inline constexpr uint8_t kErrCommandNotSupported = 7;
inline constexpr uint8_t kErrAddressNotSupported = 8;
Error ReplyError(uint8_t code);
// The reply code an error carries, or 0 when it is not a reply error.
uint8_t ReplyCodeOf(const Error& err);

// The failures with fixed texts.
const Error& ErrAuth();              // "auth failed"
const Error& ErrVersion();           // "SOCKS version error"
const Error& ErrNeedAuth();          // "SOCKS need auth"
const Error& ErrRejectedUserPass();  // "rejected username/password"

struct User {
  std::string Username;
  std::string Password;
};

struct ServerResult {
  Addr target;
  uint8_t command = 0;
  std::string user;  // empty when there was no sub-negotiation
  Error err;
};

// The server side on an accepted connection: greeting, the optional sub-negotiation (with `auth`;
// none asks for no credentials, yet a client that can only send credentials still gets through),
// and the request. CONNECT and UDP ASSOCIATE are answered with the connection's own local address.
Task<ServerResult> ServerHandshake(common::net::Conn& conn, const component::auth::Authenticator* auth);

// The client side on a connection to a SOCKS5 server; returns the bound address of the reply. A
// reply code other than 0 fails with ReplyError(code). A user name or password longer than 255
// bytes is refused before anything is written.
Task<Result<Addr>> ClientHandshake(common::net::Conn& conn, const Addr& target, uint8_t command,
                                   const std::optional<User>& user);

// Reads one address. The fixed-size forms are read whole; an unknown type is ReplyError(8).
Task<Result<Addr>> ReadAddr(common::net::Conn& conn);

// The address at the start of `b`, or none when it is incomplete or of an unknown type.
Addr SplitAddr(std::span<const uint8_t> b);
// From "host:port": IPv4 (IPv4-mapped included) or IPv6 literals, else a name of at most 255
// bytes; a port outside 0..65535 or a text that does not split gives none.
Addr ParseAddr(std::string_view hostport);
// Empty for a name over 255 bytes or one holding a bracket.
Addr FromDestination(const common::net::Destination& d);
// From a socket address: an IP endpoint by its IP (zone dropped), a domain endpoint by its host
// (an IP literal read as an IP); none for a named endpoint without a port.
Addr ParseAddrToSocksAddr(const common::net::Addr& addr);
// IPv4 gives type 1; everything else type 4 with the 16-byte form (an invalid address: zeros).
Addr AddrFromStdAddrPort(const common::net::AddrPort& ap);

// The UDP datagram header: two zero bytes, fragment 0, the address, then the payload.
struct UDPPacket {
  Addr addr;
  std::span<const uint8_t> payload;  // a view into the datagram
};
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> packet);
Result<std::vector<uint8_t>> EncodeUDPPacket(const Addr& addr, std::span<const uint8_t> payload);

}  // namespace ferrox::transport::socks5
