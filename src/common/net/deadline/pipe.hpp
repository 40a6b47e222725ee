// Pipe: two connected in-memory stream ends. What one end writes the other reads, copied straight
// from the writer's span into the reader's; a write returns once readers took all of it. Each end
// has read and write deadlines and closes on its own; the other end sees it (reads end with EOF,
// writes fail with "io: read/write on closed pipe").
#pragma once

#include <utility>

#include "base/result.hpp"
#include "common/buf/buffer.hpp"
#include "common/net/conn.hpp"
#include "common/net/deadline/rendezvous.hpp"
#include "common/net/read_wait.hpp"

namespace ferrox::common::net::deadline {

class PipeConn final : public Conn {
 public:
  // `in` carries bytes to this end, `out` from it.
  PipeConn(Executor ex, std::shared_ptr<Rendezvous> in, std::shared_ptr<Rendezvous> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  ~PipeConn() override { Close(); }

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  Error Close() override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Error SetDeadline(Deadline d) override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  Executor GetExecutor() const override { return ex_; }

  // Sets how WaitReadBuffer lays out its buffers (an mtu of 0: 32768 bytes). False: the caller need
  // not copy what it gets.
  bool InitializeReadWaiter(const ReadWaitOptions& options) {
    read_wait_ = options;
    return false;
  }
  // Reads like Read, into a pooled buffer of its own laid out by the read-wait options; bytes of
  // the write that do not fit stay with the writer for the next read.
  Task<Result<buf::Buffer>> WaitReadBuffer();

  // Wraps an error of a pipe operation the way network operations report them ("read pipe: …").
  static IoResult WrapError(IoResult r, std::string_view op);

 private:
  bool AnyClosed() const { return in_->Closed() || out_->Closed(); }

  Executor ex_;
  std::shared_ptr<Rendezvous> in_;
  std::shared_ptr<Rendezvous> out_;
  std::atomic<bool> closed_{false};
  ReadWaitOptions read_wait_;
};

// Two connected ends.
std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(const Executor& ex);

}  // namespace ferrox::common::net::deadline
