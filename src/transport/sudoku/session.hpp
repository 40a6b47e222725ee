// What a connection carries after the handshake: the client's one session message chooses a TCP
// stream to a target, UDP over the stream, or a multiplex session. Here are the target address
// form (SOCKS style: type 1 IPv4, 3 name, 4 IPv6, then a big-endian port), the server's reading of
// the session message, the datagram framing of UDP over the stream (address length, payload
// length, address, payload) with its packet connection, and the multiplex entry points.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "context/context.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/kip.hpp"
#include "transport/sudoku/multiplex/session.hpp"

namespace ferrox::transport::sudoku {

// "host:port" (IPv6 in brackets) in the target form. An IPv4-mapped IPv6 host is written as IPv4;
// a zone is dropped; anything that is no IP is a name of at most 255 bytes, taken as it is.
Result<std::vector<uint8_t>> EncodeAddress(std::string_view address);
// The target at the front of `data` as "host:port"; bytes after the port are ignored. A short
// input fails with EOF (nothing at all) or unexpected EOF.
Result<std::string> DecodeAddress(std::span<const uint8_t> data);

enum class SessionType : uint8_t { kTCP = 0, kUoT = 1, kMultiplex = 2 };

struct ServerSession {
  common::net::ConnPtr conn;  // positioned after the session message
  SessionType type = SessionType::kTCP;
  std::string target;         // kTCP only
  std::string user_hash;
};

// Skips keep-alive messages, then reads the session message.
Task<Result<ServerSession>> ReadServerSession(common::net::ConnPtr conn, const HandshakeMeta* meta);

// One datagram: header, address and payload as three writes.
Task<Error> WriteDatagram(common::net::Conn& w, std::string_view address, std::span<const std::byte> payload);
struct Datagram {
  std::string address;
  std::vector<std::byte> payload;
};
Task<Result<Datagram>> ReadDatagram(common::net::Conn& r);

// Datagrams over one established stream, addressed by IP. Writes may come from several tasks at
// once; one task reads.
class UoTPacketConn final : public common::net::PacketConn {
 public:
  explicit UoTPacketConn(common::net::ConnPtr conn) : conn_(std::move(conn)) {}

  // Skips datagrams whose address is a name; a datagram longer than `buf` is consumed and fails
  // with the short-buffer error.
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  Error Close() override { return conn_->Close(); }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(Deadline d) override { return conn_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return conn_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  const common::net::ConnPtr& conn() const { return conn_; }

 private:
  const common::net::ConnPtr conn_;
  common::runtime::AsyncMutex write_mu_;
};

// The client end of a multiplex session: one stream per target.
class MultiplexClient {
 public:
  explicit MultiplexClient(multiplex::SessionPtr sess) : sess_(std::move(sess)) {}
  Task<Result<common::net::ConnPtr>> Dial(context::ContextPtr ctx, std::string target);
  void Close() {
    if (sess_) sess_->Close();
  }
  bool IsClosed() const { return !sess_ || sess_->IsClosed(); }

 private:
  multiplex::SessionPtr sess_;
};
using MultiplexClientPtr = std::shared_ptr<MultiplexClient>;

// Sends the multiplex session message and starts the client session on `conn`.
Task<Result<MultiplexClientPtr>> StartMultiplexClient(common::net::ConnPtr conn);

class MultiplexServer {
 public:
  explicit MultiplexServer(multiplex::SessionPtr sess) : sess_(std::move(sess)) {}
  struct Accepted {
    common::net::ConnPtr stream;
    std::string target;
  };
  // The next stream and its target; a stream whose target does not decode is closed and its
  // error returned, the session staying open.
  Task<Result<Accepted>> AcceptTCP();
  bool IsClosed() const { return !sess_ || sess_->IsClosed(); }
  void Close() {
    if (sess_) sess_->Close();
  }

 private:
  multiplex::SessionPtr sess_;
};
using MultiplexServerPtr = std::shared_ptr<MultiplexServer>;

Result<MultiplexServerPtr> AcceptMultiplexServer(common::net::ConnPtr conn);

}  // namespace ferrox::transport::sudoku
