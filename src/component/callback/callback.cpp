#include "component/callback/callback.hpp"

#include <atomic>
#include <mutex>

namespace ferrox::component::callback {
namespace {

class FirstWriteCallBackConn final : public DialedConnWrapper {
 public:
  FirstWriteCallBackConn(constant::ConnPtr inner, std::function<void(const Error&)> callback)
      : DialedConnWrapper(std::move(inner), common::net::BufferOps::kForward), callback_(std::move(callback)) {}

  Task<IoResult> Write(std::span<const std::byte> data) override {
    IoResult r = co_await inner_->Write(data);
    Report(r.err);
    co_return r;
  }
  Task<Error> WriteBuffer(common::buf::Buffer& b) override {
    Error err = co_await inner_->WriteBuffer(b);
    Report(err);
    co_return err;
  }
  using common::net::Conn::Write;
  bool WriterReplaceable() const override { return written_.load(std::memory_order_acquire); }

 private:
  void Report(const Error& err) {
    if (written_.load(std::memory_order_acquire)) return;
    written_.store(true, std::memory_order_release);
    callback_(err);
  }

  std::function<void(const Error&)> callback_;
  std::atomic<bool> written_{false};
};

// Runs `close_func` once, on the first Close, over either wrapper. Reads and writes are the inner
// connection's, buffer operations included.
template <typename Wrapper, typename InnerPtr>
class CloseCallback final : public Wrapper {
 public:
  CloseCallback(InnerPtr inner, std::function<void()> close_func)
    requires std::is_same_v<Wrapper, DialedConnWrapper>
      : Wrapper(std::move(inner), common::net::BufferOps::kForward), close_func_(std::move(close_func)) {}
  CloseCallback(InnerPtr inner, std::function<void()> close_func)
    requires(!std::is_same_v<Wrapper, DialedConnWrapper>)
      : Wrapper(std::move(inner)), close_func_(std::move(close_func)) {}
  // A second Close waits until the first one's `close_func` has run. A mutex and a flag rather than
  // std::call_once, whose completion wakes waiters with a system call even when there are none.
  Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        closed_ = true;
        close_func_();
      }
    }
    return this->inner_->Close();
  }

 private:
  std::function<void()> close_func_;
  std::mutex mu_;
  bool closed_ = false;
};
using CloseCallbackConn = CloseCallback<DialedConnWrapper, constant::ConnPtr>;
using CloseCallbackPacketConn = CloseCallback<DialedPacketConnWrapper, constant::PacketConnPtr>;

}  // namespace

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(const Error&)> callback) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(conn), std::move(callback));
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> close_func) {
  return std::make_shared<CloseCallbackConn>(std::move(conn), std::move(close_func));
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> close_func) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(conn), std::move(close_func));
}

}  // namespace ferrox::component::callback
