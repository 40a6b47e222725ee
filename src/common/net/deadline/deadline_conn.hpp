// DeadlineConn: working read deadlines for connections that cannot cut a blocked read short
// (streams of multiplexed sessions, connections handed over by protocol servers). While a read
// deadline is set, the inner read runs in a background task and the caller waits for its result
// or the deadline; a result that arrives late is kept for the next read, so no byte is lost.
// Without a deadline reads go straight to the inner connection.
#pragma once

#include <mutex>
#include <vector>

#include "common/net/buffered_conn.hpp"
#include "common/net/deadline/pipe_deadline.hpp"

namespace ferrox::common::net::deadline {

class DeadlineConn final : public WrapperConn {
 public:
  explicit DeadlineConn(ConnPtr inner);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  // Arms the emulated read deadline and forwards the write deadline.
  Error SetDeadline(Deadline d) override;
  Error SetReadDeadline(Deadline d) override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

 private:
  struct State : EmulatedReadDeadline {
    using EmulatedReadDeadline::EmulatedReadDeadline;
    bool has_result = false;       // a background result waits for delivery
    std::vector<std::byte> bytes;  // its bytes not yet delivered
    size_t off = 0;
    Error err;
  };
  static Task<void> BackgroundRead(ConnPtr inner, std::shared_ptr<State> st, size_t size);

  std::shared_ptr<State> st_;
};

// Working read deadlines for `conn`: an in-memory pipe end or a DeadlineConn (also as the innermost
// reader behind replaceable wrappers) is returned as it is; anything else gets a DeadlineConn.
ConnPtr NewDeadlineConn(ConnPtr conn);

}  // namespace ferrox::common::net::deadline
