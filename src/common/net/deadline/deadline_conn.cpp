#include "common/net/deadline/deadline_conn.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "common/net/deadline/pipe.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::common::net::deadline {

DeadlineConn::DeadlineConn(ConnPtr inner)
    : WrapperConn(std::move(inner)), st_(std::make_shared<State>(inner_->GetExecutor())) {}

Task<void> DeadlineConn::BackgroundRead(ConnPtr inner, std::shared_ptr<State> st, size_t size) {
  std::vector<std::byte> bytes(size);
  IoResult r = co_await inner->Read(bytes);
  bytes.resize(r.n);
  {
    std::lock_guard lock(st->mu());
    st->bytes = std::move(bytes);
    st->off = 0;
    st->err = r.err;
    st->has_result = true;
    st->running = false;
  }
  st->waiters.ReleaseAll();
}

Task<IoResult> DeadlineConn::Read(std::span<std::byte> buf) {
  State& st = *st_;
  for (;;) {
    bool launch = false;
    {
      std::unique_lock lock(st.mu());
      if (st.deadline.Expired()) co_return IoResult{0, Error::Timeout()};
      if (st.has_result) {
        // Deliver a kept result piece by piece; its error comes with every piece.
        const size_t n = std::min(buf.size(), st.bytes.size() - st.off);
        if (n) std::memcpy(buf.data(), st.bytes.data() + st.off, n);
        st.off += n;
        Error err = st.err;
        if (st.off == st.bytes.size()) {
          st.has_result = false;
          st.bytes.clear();
          st.err = {};
        }
        co_return IoResult{n, err};
      }
      if (!st.running) {
        if (st.disable_pipe || !st.deadline.Get().IsSet()) {
          st.in_read = true;
          lock.unlock();
          IoResult r = co_await inner_->Read(buf);
          std::lock_guard relock(st.mu());
          st.in_read = false;
          co_return r;
        }
        st.running = true;
        launch = true;
      }
    }
    // Outside the lock: the spawned task may run at once on this thread and take the lock itself.
    if (launch) runtime::Spawn(inner_->GetExecutor(), BackgroundRead(inner_, st_, buf.size()), "deadline read");
    if (!co_await st.waiters.Park([&st] { return st.has_result || st.deadline.Expired(); })) {
      co_return IoResult{0, Error::Canceled()};  // a running read keeps its result for the next one
    }
  }
}

Error DeadlineConn::SetReadDeadline(Deadline d) {
  if (st_->Arm(d, st_)) return {};
  return inner_->SetReadDeadline(d);
}

Error DeadlineConn::SetDeadline(Deadline d) {
  Error err = SetReadDeadline(d);
  Error werr = inner_->SetWriteDeadline(d);
  return err ? err : werr;
}

bool DeadlineConn::ReaderReplaceable() const {
  std::lock_guard lock(st_->mu());
  return st_->ReplaceableLocked(st_->has_result);
}

ConnPtr NewDeadlineConn(ConnPtr conn) {
  // Follow replaceable readers down to the one that really reads.
  ConnPtr reader = conn;
  while (reader) {
    // Capability query: these readers already honour deadlines themselves.
    if (std::dynamic_pointer_cast<PipeConn>(reader) || std::dynamic_pointer_cast<DeadlineConn>(reader)) return conn;
    if (!reader->ReaderReplaceable()) break;
    reader = reader->Upstream();
  }
  return std::make_shared<DeadlineConn>(std::move(conn));
}

}  // namespace ferrox::common::net::deadline
