// Snell: the AEAD chunk stream with keys derived by Argon2id from the pre-shared key and each
// direction's salt, a request header naming the destination (or asking for a UDP relay), and a
// one-byte reply in front of the server's data. Version 2 ends each request with a zero-length
// chunk and keeps the connection for the next one (Pool).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "common/net/addr.hpp"
#include "common/net/conn.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "context/context.hpp"
#include "transport/shadowsocks/shadowaead/conn.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::transport::snell {

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandConnectV2 = 5;
inline constexpr uint8_t kCommandUDP = 6;
inline constexpr uint8_t kReplyTunnel = 0;
inline constexpr uint8_t kReplyError = 2;
inline constexpr size_t kMaxUDPPayload = 16383;

// The stream cipher of a protocol version: ChaCha20-Poly1305 with a 32-byte key for version 1,
// AES-128-GCM for versions 2 and 3; salts of 16 bytes.
shadowsocks::shadowaead::CipherPtr NewCipher(std::string psk, int version);

// The TCP request for host:port; "host name too long" beyond 255 bytes.
Result<std::vector<std::byte>> TCPHeader(std::string_view host, uint16_t port, int version);
Task<Error> WriteHeader(common::net::Conn& conn, std::string_view host, uint16_t port, int version);
// 01 06 00; "unsupport UDP version" below version 3, writing nothing.
Task<Error> WriteUDPHeader(common::net::Conn& conn, int version);

// A request as the server side reads it.
struct Request {
  uint8_t command = 0;
  std::string host;  // empty for UDP
  uint16_t port = 0;
  size_t size = 0;   // bytes the header took
};
// Decodes a request header at the start of `b`; nullopt when more bytes are needed, an error for
// a malformed one.
Result<std::optional<Request>> DecodeRequest(std::span<const std::byte> b);

// One request's stream over the encrypted connection: the first read consumes the server's reply.
class Snell final : public common::net::WrapperConn {
 public:
  explicit Snell(std::shared_ptr<shadowsocks::shadowaead::Conn> aead);
  using WrapperConn::Write;
  Task<IoResult> Read(std::span<std::byte> buf) override;
  bool ReplyConsumed() const { return reply_; }
  void ClearReply() { reply_ = false; }
  shadowsocks::shadowaead::Conn& Aead() { return *aead_; }

 private:
  std::shared_ptr<shadowsocks::shadowaead::Conn> aead_;
  bool reply_ = false;
};
using SnellPtr = std::shared_ptr<Snell>;

SnellPtr NewSnell(common::net::ConnPtr carrier, std::string psk, int version);

// Ends the current request with a zero-length chunk; the next read waits for a new reply.
Task<Error> HalfClose(Snell& conn);

// One datagram to `to`, cut into packets of at most 16,383 payload bytes.
Task<IoResult> WritePacket(common::net::Conn& conn, const socks5::Addr& to, std::span<const std::byte> payload);
struct ReadPacketResult {
  common::net::AddrPort from;
  size_t n = 0;
  Error err;
};
// Decodes one server-to-client packet (one read) into `buf`, cutting a longer payload.
ReadPacketResult DecodeServerPacket(std::span<const std::byte> packet, std::span<std::byte> buf);
Task<ReadPacketResult> ReadPacket(common::net::Conn& conn, std::span<std::byte> buf);

// Datagrams inside a Snell stream after the UDP request.
class PacketConn final : public common::net::PacketConn {
 public:
  explicit PacketConn(SnellPtr conn) : conn_(std::move(conn)) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  Error Close() override { return conn_->Close(); }
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return conn_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  SnellPtr conn_;
  common::runtime::AsyncMutex rMux_, wMux_;
};

// Version 2's idle connections: handed out oldest-returned first, dropped after 15 s, at most 10.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<Task<Result<SnellPtr>>(context::ContextPtr)>;
  static constexpr size_t kCapacity = 10;
  static constexpr std::chrono::milliseconds kMaxAge{15000};

  explicit Pool(Factory factory) : factory_(std::move(factory)) {}
  ~Pool();

  Task<Result<common::net::ConnPtr>> GetContext(context::ContextPtr ctx);
  Task<Result<common::net::ConnPtr>> Get() { return GetContext(context::Context::Background()); }
  Task<void> Put(SnellPtr conn);
  // Put for a holder that does not keep the pool alive.
  static Task<void> ReturnTo(std::weak_ptr<Pool> pool, SnellPtr conn);
  size_t Idle() const;

 private:
  struct Entry {
    SnellPtr conn;
    std::chrono::nanoseconds returned;
  };
  Factory factory_;
  mutable std::mutex mu_;
  std::deque<Entry> idle_;
};
using PoolPtr = std::shared_ptr<Pool>;

}  // namespace ferrox::transport::snell
