// UDP over TCP, versions 1 and 2: datagrams carried inside one stream of any proxy protocol.
// Version 1 is a sequence of [address][length][payload]; version 2 starts with a request (a
// connect flag and a destination) and then carries datagrams with an address (non-connect mode)
// or without one (connect mode). Datagram addresses and the request's destination use two
// different type-byte tables; each has its own encoder here.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::transport::uot {

// The destinations a client asks its proxy for; servers match the name alone.
inline constexpr std::string_view kMagicV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicV2 = "sp.v2.udp-over-tcp.arpa";
// The largest payload one datagram's length field can carry.
inline constexpr size_t kMaxPayload = 65535;
// Type bytes of the datagram address form.
inline constexpr uint8_t kDatagramIPv4 = 0, kDatagramIPv6 = 1, kDatagramDomain = 2;

// The version for a name, 0 when it names neither.
int VersionOfDestination(std::string_view host);

// Appends `addr` in the datagram form (type 0 IPv4, 1 IPv6, 2 domain; then address and port).
Error AppendDatagramAddr(const common::net::Addr& addr, std::vector<std::byte>& out);
// Appends `addr` in the SOCKS form the version-2 request uses (type 1 IPv4, 3 domain, 4 IPv6).
Error AppendRequestAddr(const common::net::Addr& addr, std::vector<std::byte>& out);

// One decode step over the bytes at hand.
struct Decoded {
  enum Status : uint8_t { kOk, kNeedMore, kError } status = kNeedMore;
  size_t consumed = 0;             // with kOk
  size_t need = 0;                 // with kNeedMore: the size of the whole item once known
  Error err;                       // with kError: the framing is lost
  common::net::Addr addr;          // the datagram's address or the request's destination
  std::span<const std::byte> payload;  // a datagram's payload, into the input
  bool connect = false;            // a request's connect flag
};
// Which type-byte table a datagram's address uses: this format's own, or the SOCKS one (the
// multiplexer session layer frames its UDP streams the same way with SOCKS addresses).
enum class AddrTable : uint8_t { kDatagram, kSocks };

// A datagram: [address] length payload, or length payload without `with_addr`.
Decoded DecodeDatagram(std::span<const std::byte> in, bool with_addr, AddrTable table = AddrTable::kDatagram);
// A version-2 request: connect flag, destination in the SOCKS form.
Decoded DecodeRequest(std::span<const std::byte> in);

struct Request {
  bool connect = false;
  common::net::Addr destination;
};
// Reads a version-2 request from `stream` and not a byte beyond it.
Task<Result<Request>> ReadRequest(common::net::Conn& stream);

// Appends one whole datagram; refuses a payload over kMaxPayload or an address it cannot encode.
Error AppendDatagram(std::span<const std::byte> payload, const common::net::Addr* addr, std::vector<std::byte>& out,
                     AddrTable table = AddrTable::kDatagram);

struct Options {
  int version = 1;                   // 1 or 2; 0: datagram framing alone, no request either way
  bool server = false;               // reads a request (version 2) instead of writing one
  bool connect = false;              // version-2 client (or version 0): datagrams without addresses
  common::net::Addr destination;     // version-2 client (or version 0): where such datagrams go
  AddrTable table = AddrTable::kDatagram;
};

// A datagram flow over a stream. Each datagram is written whole in one write under a lock, so
// concurrent writers never interleave; a version-2 client writes its request in front of its
// first datagram. Partial reads stay in the object, so a read cut by a deadline loses nothing.
class UotConn final : public common::net::PacketConn {
 public:
  UotConn(common::net::ConnPtr stream, Options options);
  ~UotConn() override;

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  // Each datagram in a buffer of its own size: a fixed-size pooled buffer would cut the large ones.
  Task<WaitReadResult> WaitReadFrom() override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  Error Close() override { return stream_->Close(); }
  common::net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(Deadline d) override { return stream_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return stream_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return stream_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return stream_->GetExecutor(); }

  // Server: the version-2 request's destination once read (0.0.0.0:0 for version 1).
  const common::net::Addr& Destination() const { return destination_; }

 private:
  // Reads until `decode` over the buffered bytes is no longer kNeedMore.
  template <typename DecodeFn>
  Task<Decoded> Next(DecodeFn decode);
  bool WithAddr() const { return options_.version == 1 || !connect_; }
  // The next datagram, its payload left in the read buffer until the next read.
  Task<Decoded> NextDatagram();

  const common::net::ConnPtr stream_;
  const Options options_;
  common::net::Addr destination_;
  bool connect_ = false;
  bool request_done_ = false;  // read (server) or written (client)
  std::vector<std::byte> rbuf_;
  size_t rstart_ = 0;
  size_t rend_ = 0;
  std::vector<std::byte> wbuf_;
  common::runtime::AsyncMutex write_mu_;
};

}  // namespace ferrox::transport::uot
