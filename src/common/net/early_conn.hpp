// Wrappers that change when or for how long reading may go on: earlyConn reads and checks the
// peer's response lazily on the first read (writes before it are early data), refConn keeps an
// owner object alive as long as the connection.
#pragma once

#include <functional>

#include "common/net/buffered_conn.hpp"
#include "common/runtime/wait_queue.hpp"

namespace ferrox::common::net {

class EarlyConn final : public WrapperConn {
 public:
  using ResponseFunc = std::function<Task<Error>()>;
  EarlyConn(ConnPtr inner, ResponseFunc read_response)
      : WrapperConn(std::move(inner)), res_func_(std::move(read_response)) {}

  // Runs the response reader once (concurrent callers wait for that run) and returns its result,
  // on this and every later call.
  Task<Error> Response();
  bool Success() const;

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<Error> ReadBuffer(buf::Buffer& b) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }
  bool WriterReplaceable() const override { return true; }

 private:
  struct ResponseState {
    bool running = false;
    bool done = false;
    Error err;
  };
  ResponseFunc res_func_;
  mutable runtime::detail::WaitQueue<ResponseState> res_;
};

std::shared_ptr<EarlyConn> NewEarlyConn(ConnPtr conn, EarlyConn::ResponseFunc read_response);

class RefConn final : public WrapperConn {
 public:
  RefConn(ConnPtr inner, std::shared_ptr<const void> ref)
      : WrapperConn(std::move(inner), BufferOps::kForward), ref_(std::move(ref)) {}
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<const void> ref_;  // the owner, alive at least as long as this wrapper
};

std::shared_ptr<RefConn> NewRefConn(ConnPtr conn, std::shared_ptr<const void> ref);

}  // namespace ferrox::common::net
