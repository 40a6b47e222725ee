// What travels inside one mieru session before and besides its bytes: the SOCKS5-style request
// that opens it (no greeting and no authentication: the underlay's key is the authentication),
// the server's reply, and the framing of datagrams on a UDP ASSOCIATE session.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::transport::mieru {

struct Request {
  uint8_t command = 0;  // socks5::kCmdConnect or socks5::kCmdUDPAssociate
  socks5::Addr target;
};

// 05 CMD 00 ADDR.
std::vector<std::byte> EncodeRequest(uint8_t command, const socks5::Addr& target);
// Reads a request off a session (the caller bounds the wait). A version other than 5, an unknown
// address type or a short read fail.
Task<Result<Request>> ReadRequest(common::net::Conn& conn);
// The reply the server writes before it relays: success, bound to 0.0.0.0:0.
std::span<const std::byte> SuccessReply();
// Reads one reply; a code other than 0 fails with "server returned socks5 error code N".
Task<Error> ReadReply(common::net::Conn& conn);

// Datagrams on a UDP ASSOCIATE session, each framed as 00, a 2-byte length, a SOCKS5 UDP datagram
// (its address: the destination from the client, the source from the server) and FF. The same
// object serves both ends. Reads are serialised, and so are writes (a frame may take several
// segments, and frames of two writers must not interleave). A wrong marker ends the association.
class PacketConn final : public common::net::PacketConn {
 public:
  explicit PacketConn(common::net::ConnPtr stream) : stream_(std::move(stream)) {}

  // A datagram longer than `buf` is cut to its size.
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  Error Close() override { return stream_->Close(); }
  common::net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return stream_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return stream_->GetExecutor(); }

 private:
  const common::net::ConnPtr stream_;
  common::runtime::AsyncMutex read_mu_;
  common::runtime::AsyncMutex write_mu_;
  std::vector<std::byte> frame_;  // under read_mu_
};

}  // namespace ferrox::transport::mieru
