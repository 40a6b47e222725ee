#include "common/net/early_conn.hpp"

namespace ferrox::common::net {

Task<Error> EarlyConn::Response() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (done_) co_return res_err_;
      if (!running_) {
        running_ = true;
        break;
      }
    }
    co_await waiters_.Park(mu_, [this] { return done_; });
  }
  Error err = co_await res_func_();
  std::lock_guard lock(mu_);
  res_err_ = err;
  done_ = true;
  waiters_.WakeAll();
  co_return err;
}

bool EarlyConn::Success() const {
  std::lock_guard lock(mu_);
  return done_ && !res_err_;
}

Task<IoResult> EarlyConn::Read(std::span<std::byte> buf) {
  if (Error err = co_await Response()) co_return IoResult{0, err};
  co_return co_await inner_->Read(buf);
}

Task<Error> EarlyConn::ReadBuffer(buf::Buffer& b) {
  if (Error err = co_await Response()) co_return err;
  co_return co_await inner_->ReadBuffer(b);
}

std::shared_ptr<EarlyConn> NewEarlyConn(ConnPtr conn, EarlyConn::ResponseFunc read_response) {
  return std::make_shared<EarlyConn>(std::move(conn), std::move(read_response));
}

std::shared_ptr<RefConn> NewRefConn(ConnPtr conn, std::shared_ptr<const void> ref) {
  return std::make_shared<RefConn>(std::move(conn), std::move(ref));
}

}  // namespace ferrox::common::net
