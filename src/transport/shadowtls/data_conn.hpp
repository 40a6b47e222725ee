// The data phase after the borrowed handshake: version 2 records (a first-frame MAC on the
// client's first record, bare application-data records after) and version 3 frames (every record
// carries a 4-byte MAC chained over all earlier frames of its direction).
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "common/net/wrapper_conn.hpp"
#include "transport/shadowtls/wire.hpp"

namespace ferrox::transport::shadowtls {

// "unexpected tls content type"
const Error& ErrUnexpectedContentType();

class V3Conn final : public common::net::WrapperConn {
 public:
  // `send` signs what this side writes, `receive` checks what it reads; `residual`, on the client,
  // drops late rewritten records of the handshake server until the first that it does not match.
  // `tls12`: the handshake was TLS 1.2, so a failed frame is answered with a fake alert.
  V3Conn(common::net::ConnPtr raw, RunningMac send, RunningMac receive, std::optional<RunningMac> residual, bool tls12);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using WrapperConn::Write;

 private:
  // Answers a bad frame (a fake alert after a TLS 1.2 handshake), closes, and gives the error.
  Task<Error> Fail();

  RunningMac send_, receive_;
  std::optional<RunningMac> residual_;
  const bool tls12_;
  Bytes held_;
  size_t held_off_ = 0;
  Bytes out_;
};

class V2Conn final : public common::net::WrapperConn {
 public:
  // Decides for each incoming record, until the first tunnel record, whether it is a late record
  // of the real TLS session.
  class Probe {
   public:
    virtual ~Probe() = default;
    virtual Task<bool> IsResidual(ByteView record) = 0;
    virtual void Stop() = 0;
  };
  // `first_mac`: the 8 bytes the first written record carries before its data; `probe`: the
  // residual filter (both client only).
  V2Conn(common::net::ConnPtr raw, Bytes first_mac, std::shared_ptr<Probe> probe);
  ~V2Conn() override;
  Error Close() override;

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using WrapperConn::Write;

 private:
  Bytes first_mac_;
  std::shared_ptr<Probe> probe_;
  bool probing_;
  Bytes held_;
  size_t held_off_ = 0;
  Bytes out_;
};

// Hands out the body bytes of `held` from `off`; the count copied.
size_t CopyHeld(const Bytes& held, size_t& off, std::span<std::byte> buf);

}  // namespace ferrox::transport::shadowtls
