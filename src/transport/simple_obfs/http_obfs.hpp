// HTTPObfs: the simple-obfs HTTP disguise, client side. The first write goes out as the body of
// a WebSocket-upgrade GET request; the first read skips the server's response head. After that
// the connection passes bytes through unchanged.
#pragma once

#include <string>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/buffered_conn.hpp"

namespace ferrox::transport::simple_obfs {

// The bound on the response head: a head not ended within it is an error.
inline constexpr size_t kMaxResponseHead = 32768;

class HTTPObfs final : public common::net::WrapperConn {
 public:
  // `port` is the proxy server's port as decimal text ("80" leaves it out of the Host header).
  HTTPObfs(common::net::ConnPtr conn, std::string host, std::string port)
      : WrapperConn(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

  // The first read waits for the whole response head (split over any number of reads of the
  // connection, up to kMaxResponseHead bytes) and hands out the bytes after it.
  Task<IoResult> Read(std::span<std::byte> buf) override;
  using WrapperConn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  Task<Error> ReadBuffer(common::buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  Task<Error> WriteBuffer(common::buf::Buffer& b) override { return Conn::WriteBuffer(b); }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }
  bool ReaderReplaceable() const override { return !first_response_ && !held_; }
  bool WriterReplaceable() const override { return !first_request_; }

  // The request that carries `payload` (exposed for tests).
  Result<std::string> BuildRequest(std::span<const std::byte> payload) const;

 private:
  std::string host_;
  std::string port_;
  bool first_request_ = true;
  bool first_response_ = true;
  common::buf::PooledBuffer held_;  // the response head being read, then the bytes after it
  size_t held_begin_ = 0, held_end_ = 0;
};

// "simple-obfs: response head too large" / a head that never ended.
const Error& ErrResponseHeadTooLarge();

}  // namespace ferrox::transport::simple_obfs
