// The Trojan wire format both ends share: the password key, the request header, and UDP datagrams
// framed on the stream after a UDP-associate header (SOCKS address, 16-bit length, CR LF, payload).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::transport::trojan {

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
inline constexpr uint8_t kCommandMux = 0x7f;  // accepted by the server only

// The key is 56 hexadecimal characters; the largest datagram one frame carries.
inline constexpr size_t kKeyLength = 56;
inline constexpr size_t kMaxPacketSize = 8192;

// The 56 lower-case hexadecimal characters of the SHA-224 digest of `password`.
std::string Key(std::string_view password);

// key, CR LF, command, address, CR LF: the bytes WriteHeader sends.
std::vector<std::byte> Header(std::string_view key, uint8_t command, const socks5::Addr& addr);
// Sends the request header in one write.
Task<Error> WriteHeader(common::net::Conn& w, uint8_t command, const socks5::Addr& addr, std::string_view key);

// What follows the key and its line end on a server: the command, and for the commands it knows
// (TCP, UDP, multiplex) the destination and a line end, which is not checked.
struct Request {
  uint8_t command = 0;
  socks5::Addr destination;
};
// Fails with "unknown command: %d" or the read's error. A request inside a multiplexed stream has
// no line end (`line_end` false).
Task<Result<Request>> ReadRequest(common::net::Conn& r, bool line_end = true);

// Frames `payload` for `addr`, cut into frames of at most kMaxPacketSize bytes, each one write.
// Reports the payload length, or on failure the payload bytes of the frames sent before it.
Task<IoResult> WritePacket(common::net::Conn& w, const socks5::Addr& addr, std::span<const std::byte> payload);

struct PacketRead {
  common::net::Addr addr;
  size_t n = 0;
  size_t remaining = 0;  // payload bytes of this frame that did not fit `buf`
  Error err;
};
// Reads one frame header and as much of its payload as fits `buf`, which also holds the address
// while it is read (so it needs socks5::kMaxAddrLen bytes).
Task<PacketRead> ReadPacket(common::net::Conn& r, std::span<std::byte> buf);

// Datagrams over one Trojan stream. Readers are serialised; each frame written is one write of
// the stream, so writers need no lock. Use one read style per connection (ReadFrom or
// WaitReadFrom): WaitReadFrom does not see a frame ReadFrom left half read.
class PacketConn final : public common::net::PacketConn {
 public:
  explicit PacketConn(common::net::ConnPtr stream) : stream_(std::move(stream)) {}

  // A datagram longer than `buf` comes in several reads, each with the same address.
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  Task<WaitReadResult> WaitReadFrom() override;

  Error Close() override { return stream_->Close(); }
  common::net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return stream_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return stream_->GetExecutor(); }

  const common::net::ConnPtr& Stream() const { return stream_; }

 private:
  const common::net::ConnPtr stream_;
  common::runtime::AsyncMutex read_mu_;
  size_t remaining_ = 0;
  common::net::Addr addr_;
};

}  // namespace ferrox::transport::trojan
