// TLSObfs: the simple-obfs TLS disguise, client side. The first piece written rides as the session
// ticket of a TLS 1.2 ClientHello; every later piece (at most 16384 bytes) is an application-data
// record. Reading skips the server's fake handshake (105 bytes up to its first record's length)
// and then the 3-byte type and version of every record.
#pragma once

#include <array>
#include <string>

#include "common/net/buffered_conn.hpp"

namespace ferrox::transport::simple_obfs {

inline constexpr size_t kMaxTLSPiece = 16384;

class TLSObfs final : public common::net::WrapperConn {
 public:
  TLSObfs(common::net::ConnPtr conn, std::string server) : WrapperConn(std::move(conn)), server_(std::move(server)) {}

  // Record headers are read into the object, so a read cut by a deadline loses nothing. A record
  // of length 0 is skipped.
  Task<IoResult> Read(std::span<std::byte> buf) override;
  using WrapperConn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  Task<Error> ReadBuffer(common::buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  Task<Error> WriteBuffer(common::buf::Buffer& b) override { return Conn::WriteBuffer(b); }
  size_t FrontHeadroom() const override { return 0; }
  size_t RearHeadroom() const override { return 0; }

  // Appends the ClientHello that carries `piece` to `out` (exposed for tests).
  void AppendClientHello(std::string& out, std::span<const std::byte> piece) const;

 private:
  std::string server_;
  bool first_request_ = true;
  bool first_response_ = true;
  size_t remain_ = 0;                 // payload bytes of the current record not yet read
  std::array<std::byte, 107> head_{};  // the skipped bytes and the length of the next record
  size_t head_have_ = 0;
};

}  // namespace ferrox::transport::simple_obfs
