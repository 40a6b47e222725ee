// The gRPC-style tunnel: one proxy stream per HTTP/2 POST to "/<service>/Tun", each chunk of either
// direction wrapped as one length-prefixed gRPC message holding a single protobuf bytes field.
//
// Client entry: a Client (the pool) or a Transport (one HTTP/2 connection, dialed again when it
// dies) opens streams with Dial. Server entry: ServeTunnel makes an http::Server hand every tunnel
// request to a handler as a connection; other requests reach the server's own handler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/frame/receive_buffer.hpp"
#include "common/net/conn.hpp"
#include "component/http/h2_connector.hpp"
#include "component/http/h2_session.hpp"
#include "component/http/server.hpp"
#include "component/http/tls.hpp"
#include "context/context.hpp"

namespace ferrox::transport::gun {

namespace net = common::net;
namespace http = component::http;

// The largest message payload accepted; a larger one ends the stream.
inline constexpr uint64_t kMaxMessage = 8 << 20;
// Frame header room: flag, 4 length bytes, tag, and a varint of at most 10 bytes.
inline constexpr size_t kMaxFrameHeader = 16;

struct Config {
  std::string service_name;  // empty: "GunService"; a name beginning with "/" is the whole path
  std::string user_agent;    // empty: our default
  std::string host;          // :authority of every request
  // Quiet time after which the HTTP/2 connection is probed with a PING (zero: never); an
  // unanswered probe ends the connection and its streams.
  Duration ping_interval{};
};

// "/GunService/Tun" for an empty name, "/abc/Tun" for "abc", "/x/y" for "/x/y".
std::string ServicePath(std::string_view service_name);

// Writes the header of a message of `n` payload bytes into `out` (kMaxFrameHeader bytes at least)
// and returns its size.
size_t PutFrameHeader(std::span<std::byte> out, uint64_t n);

// Turns received bytes into message payload bytes, keeping partial headers in the object.
class FrameDecoder {
 public:
  struct Event {
    bool need_more = true;
    std::span<std::byte> data;  // payload bytes, valid until the next call
  };
  std::span<std::byte> Room(size_t want) { return in_.Room(want); }
  void Received(size_t n) { in_.Received(n); }
  void Append(std::span<const std::byte> bytes) { in_.Append(bytes); }
  // True between messages with nothing held.
  bool Idle() const { return left_ == 0 && in_.Size() == 0; }
  // Payload bytes of the current message still to come while nothing is held: a reader may read
  // them straight into its own buffer and report them with PayloadRead.
  uint64_t DirectPayload() const { return in_.Size() == 0 && !failed_ ? left_ : 0; }
  void PayloadRead(size_t n) { left_ -= n; }
  // Payload bytes (at most `max`), kNeedMore, or the error that ends the stream for good.
  Result<Event> Next(size_t max);

 private:
  common::frame::ReceiveBuffer in_;
  uint64_t left_ = 0;
  Error failed_;
};

// Dials a new connection for the transport (to the server, through whatever the caller uses).
using Dial = http::ConnDial;

// One HTTP/2 connection that carries tunnel streams. Safe from any thread.
class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // `tls` null: cleartext HTTP/2 with prior knowledge; else TLS that must agree on "h2".
  static std::shared_ptr<Transport> New(Dial dial, http::TlsConfigPtr tls, Config config);
  // Opens one stream. Errors of the request itself come with the first read.
  Task<Result<net::ConnPtr>> Dial(context::ContextPtr ctx);
  Error Close();
  size_t Streams() const { return streams_.load(std::memory_order_acquire); }

  struct Private {};
  Transport(Private, gun::Dial dial, http::TlsConfigPtr tls, Config config);

 private:
  const Config config_;
  const std::string path_;
  http::H2Connector connector_;
  std::atomic<size_t> streams_{0};
};
using TransportPtr = std::shared_ptr<Transport>;

// The pool: spreads streams over transports by the limits below (all zero: one transport).
struct PoolLimits {
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
};
class Client {
 public:
  Client(std::function<TransportPtr()> maker, PoolLimits limits);
  ~Client() { Close(); }
  Task<Result<net::ConnPtr>> Dial(context::ContextPtr ctx);
  Error Close();
  size_t Transports();

 private:
  TransportPtr Pick();

  std::function<TransportPtr()> maker_;
  PoolLimits limits_;
  std::mutex mu_;
  std::vector<TransportPtr> transports_;
};

// How long a cleartext HTTP/2 connection of the tunnel's server may go without an open stream.
inline constexpr auto kH2cIdleClose = std::chrono::seconds(30);

// Serves the tunnel on `options`' server: POST requests to the service path with a content type
// beginning "application/grpc" reach `handle`, one connection each, in their own task; the request
// ends when `handle` returns. Every other request goes to the server's handler. Cleartext
// connections may reach HTTP/2 by prior knowledge or by an h2c upgrade, and close after
// kH2cIdleClose without an open stream.
void ServeTunnel(http::ServerOptions& options, std::string service_name,
                 std::function<Task<void>(net::ConnPtr)> handle);

// A tunnel stream over a body connection (an HTTP/2 channel): frames written, payload read.
net::ConnPtr NewGunConn(net::ConnPtr body, std::function<void()> on_close = nullptr);

}  // namespace ferrox::transport::gun
