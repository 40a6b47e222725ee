// Two connected in-memory ends with no buffer between them, each of whose directions closes on its
// own: the tunnel server gives one end to the Sudoku server as its stream and keeps the other for
// the requests that push into it and pull from it, so that a client's half-close reaches the
// Sudoku side as an end of stream while data still flows the other way. Built on the same
// rendezvous as the two-way pipe; errors are the bare closed-pipe error, EOF and the time-out.
#pragma once

#include <memory>
#include <utility>

#include "common/net/conn.hpp"
#include "common/net/deadline/rendezvous.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

class HalfPipeConn final : public common::net::Conn {
 public:
  // `in` carries bytes to this end, `out` from it.
  HalfPipeConn(Executor ex, std::shared_ptr<common::net::deadline::Rendezvous> in,
               std::shared_ptr<common::net::deadline::Rendezvous> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  ~HalfPipeConn() override { Close(); }

  Task<IoResult> Read(std::span<std::byte> buf) override { return in_->Read(buf); }
  Task<IoResult> Write(std::span<const std::byte> data) override { return out_->Write(data); }
  using Conn::Write;
  // The peer's reads end with EOF; this end's writes fail.
  Error CloseWrite() override {
    out_->CloseWrite();
    return {};
  }
  // This end's reads and the peer's writes fail with the closed-pipe error.
  Error CloseRead() {
    in_->CloseRead();
    return {};
  }
  Error Close() override {
    CloseRead();
    return CloseWrite();
  }

  common::net::Addr LocalAddr() const override { return PipeAddr(); }
  common::net::Addr RemoteAddr() const override { return PipeAddr(); }
  Error SetReadDeadline(Deadline d) override {
    in_->SetReadDeadline(d);
    return {};
  }
  Error SetWriteDeadline(Deadline d) override {
    out_->SetWriteDeadline(d);
    return {};
  }
  Executor GetExecutor() const override { return ex_; }

 private:
  static common::net::Addr PipeAddr() { return common::net::Addr("pipe", "pipe", 0); }

  Executor ex_;
  std::shared_ptr<common::net::deadline::Rendezvous> in_;
  std::shared_ptr<common::net::deadline::Rendezvous> out_;
};

// Two connected ends, open, without deadlines.
inline std::pair<std::shared_ptr<HalfPipeConn>, std::shared_ptr<HalfPipeConn>> NewHalfPipe(const Executor& ex) {
  auto a_to_b = std::make_shared<common::net::deadline::Rendezvous>(ex);
  auto b_to_a = std::make_shared<common::net::deadline::Rendezvous>(ex);
  return {std::make_shared<HalfPipeConn>(ex, b_to_a, a_to_b), std::make_shared<HalfPipeConn>(ex, a_to_b, b_to_a)};
}

}  // namespace ferrox::transport::sudoku::obfs::httpmask
