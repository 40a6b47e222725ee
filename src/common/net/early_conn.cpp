/*
 * Holds reads back until the peer's response has been checked. Read and ReadBuffer both go through
 * Response, which lets one caller run the response reader and parks the others; the inner
 * connection is read only after that run succeeded.
 */
#include "common/net/early_conn.hpp"

namespace ferrox::common::net {

Task<Error> EarlyConn::Response() {
  for (;;) {
    enum { kDone, kRun, kWait };
    Error err;
    const auto step = res_.With([&err](ResponseState& r) {
      if (r.done) {
        err = r.err;
        return kDone;
      }
      // `running` is never reset, so exactly one caller gets kRun.
      return std::exchange(r.running, true) ? kWait : kRun;
    });
    if (step == kDone) co_return err;
    if (step == kRun) break;
    // After the wait the loop goes round again to pick up the stored error.
    if (!co_await res_.Wait([](ResponseState& r) { return r.done; })) co_return Error::Canceled();
  }
  Error err = co_await res_func_();
  // The error and `done` are stored in one step, so whoever sees `done` also sees the result.
  res_.Release([&err](ResponseState& r, size_t parked) {
    r.err = err;
    r.done = true;
    return parked;
  });
  co_return err;
}

bool EarlyConn::Success() const {
  return res_.With([](ResponseState& r) { return r.done && !r.err; });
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
