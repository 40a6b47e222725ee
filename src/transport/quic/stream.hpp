// A QUIC stream as a stream connection. Reads and writes run on the connection's strand; a write
// returns once its bytes are in the stream's send buffer (bounded by the stream window), and Close
// ends both directions without closing the QUIC connection.
#pragma once

#include <memory>

#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::quic {

class Stream final : public common::net::Conn {
 public:
  Stream(std::shared_ptr<Connection> conn, std::shared_ptr<Connection::StreamState> state);
  ~Stream() override;

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  bool OffersWriteRoom() const override { return true; }
  Task<WriteRoomResult> WriteRoom(size_t max) override;
  Task<IoResult> CommitWrite(size_t n) override;
  Error CloseWrite() override;
  Error Close() override;
  common::net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  common::net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  int64_t StreamId() const;
  // Abandons the stream with an application error code (RESET_STREAM and STOP_SENDING).
  void Reset(uint64_t app_error);
  // Abandons one direction only: STOP_SENDING (reads fail from now on) or RESET_STREAM (writes
  // fail, unsent bytes are dropped).
  void StopSending(uint64_t app_error);
  void ResetWrite(uint64_t app_error);

 private:
  static Task<Error> WaitForSendSpace(Connection& c, Connection::StreamState& s);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Connection::StreamState> s_;
  std::atomic<bool> closed_{false};
};

}  // namespace ferrox::transport::quic
