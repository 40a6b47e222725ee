// The commands of both TUIC versions on the wire: the address form, Authenticate, Connect, Packet
// (with the fragmentation of version 5), Dissociate, Heartbeat and the version 4 Response, and the
// two authentication secrets. Decoders read from a span and fail on bytes that run out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "common/net/addr.hpp"
#include "constant/metadata.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::transport::tuic {

inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kVersion5 = 5;

enum CommandType : uint8_t {
  kAuthenticate = 0,
  kConnect = 1,
  kPacket = 2,
  kDissociate = 3,
  kHeartbeat = 4,
  kResponse = 0xff,  // version 4 only
};

inline constexpr uint8_t kAddrDomain = 0;
inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrIPv6 = 2;
inline constexpr uint8_t kAddrNone = 0xff;  // version 5: later fragments carry no address

// Packet overhead with an IPv6 address and no data, as both versions count it; the relay packet
// size plus this is the QUIC datagram frame size.
inline constexpr size_t kDatagramOverhead = 27;
// The largest fragment payload of a version 5 client.
inline constexpr size_t kMaxFragmentPayload = 1170;
inline constexpr size_t kMaxFrameSize = 1400;

// Application error codes of the QUIC connection close.
inline constexpr uint64_t kCodeClientClosed = 0xfffffff0;
inline constexpr uint64_t kCodeAuthFailed = 0xfffffff1;
inline constexpr uint64_t kCodeAuthTimeout = 0xfffffff2;

// "Authenticate", "Connect" …, "Response" (version 4), else "UnknowCommand: 0x9".
std::string CommandTypeText(uint8_t type, uint8_t version);
// "error command type: <text>".
Error ErrCommandType(uint8_t type, uint8_t version);
// The error shared by both clients; the pool retries on it.
const Error& ErrTooManyOpenStreams();

struct Address {
  uint8_t type = kAddrNone;
  std::vector<std::byte> addr;  // a domain keeps its length byte in front
  uint16_t port = 0;

  // "host:port" ("[h:o:s:t]:port" for a name with a colon), the IP text forms otherwise.
  std::string String() const;
  // The UDP endpoint of an IPv4 or IPv6 address; nullopt for other types.
  std::optional<common::net::Addr> UdpAddr() const;
  // The SOCKS form: domain 3, IPv4 1, IPv6 4; any other type a zero type byte and the port.
  socks5::Addr ToSocks() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// The target of a dial: its host name, else its IPv4 or IPv6 address (mapped forms kept as
// IPv6), else an empty name. A name longer than 255 bytes is refused.
Result<Address> NewAddress(const constant::Metadata& m);
// IPv4 (mapped forms unmapped) or IPv6.
Address NewAddressAddrPort(const common::net::AddrPort& ap);
// An IP endpoint, or a "host:port" name.
Result<Address> NewAddressNetAddr(const common::net::Addr& a);

struct Packet {
  uint8_t version = kVersion5;
  uint32_t assoc_id = 0;  // 16 bits in version 5
  uint16_t pkt_id = 0;    // version 5
  uint8_t frag_total = 1;  // version 5
  uint8_t frag_id = 0;     // version 5
  Address addr;
  std::vector<std::byte> data;
};

// A reader over received bytes; every Read fails with the unexpected-EOF error when they run out.
class SpanReader {
 public:
  explicit SpanReader(std::span<const std::byte> in) : in_(in) {}
  Result<uint8_t> Byte();
  Result<uint16_t> U16();
  Result<uint32_t> U32();
  Result<std::span<const std::byte>> Take(size_t n);
  std::span<const std::byte> Rest() const { return in_; }

 private:
  std::span<const std::byte> in_;
};

struct Head {
  uint8_t version = 0;
  uint8_t type = 0;
};
Result<Head> ReadHead(SpanReader& r);
Result<Address> ReadAddress(SpanReader& r, uint8_t version);
// The rest of a command after its head; a head of another type fails with ErrCommandType.
Result<std::vector<std::byte>> ReadAuthenticateWithHead(Head h, SpanReader& r);  // 16+32 (v5) or 32 (v4) bytes
Result<Address> ReadConnectWithHead(Head h, SpanReader& r);
Result<Packet> ReadPacketWithHead(Head h, SpanReader& r);
Result<uint32_t> ReadDissociateWithHead(Head h, SpanReader& r);
Result<uint8_t> ReadResponseWithHead(Head h, SpanReader& r);

void AppendAddress(std::vector<std::byte>& out, const Address& a, uint8_t version);
void AppendAuthenticate(std::vector<std::byte>& out, uint8_t version, std::span<const std::byte> secret);
void AppendConnect(std::vector<std::byte>& out, uint8_t version, const Address& a);
void AppendPacket(std::vector<std::byte>& out, const Packet& p);
void AppendDissociate(std::vector<std::byte>& out, uint8_t version, uint32_t assoc_id);
void AppendResponse(std::vector<std::byte>& out, bool ok);

// Version 5 fragments of `p` with at most `fragment` data bytes each: the first carries the
// address, later ones none. Fails when the size is 0 or more than 255 fragments would be needed.
Result<std::vector<Packet>> Fragment(const Packet& p, size_t fragment);

// Puts version 5 fragments back together; a packet left incomplete is forgotten 10 seconds after
// its last fragment. Thread-safe.
class DeFragger {
 public:
  std::optional<Packet> Feed(Packet p);
  size_t Pending() const;

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    size_t count = 0;
    Duration seen{};
  };
  mutable std::mutex mu_;
  std::map<uint16_t, Bag> bags_;
};

// Version 4: the BLAKE3 digest of the token text.
std::array<std::byte, 32> GenTKN(std::string_view token);

}  // namespace ferrox::transport::tuic
