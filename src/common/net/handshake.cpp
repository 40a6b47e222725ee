/*
 * Bounds handshakes by a context and runs them for a listener. In the listener, the first Accept
 * starts AcceptLoop, which spawns one Handle task per inner connection; each Handle offers its
 * result on the `conns_` channel, where Accept picks it up, so a slow handshake does not hold up
 * the others. When the inner listener fails, the loop records the error and closes the channel,
 * which ends waiting Accepts and Drain alike.
 */
#include "common/net/handshake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/runtime/runtime.hpp"

namespace ferrox::common::net {

// The callback owns the connection and the event rather than the guard, so it does not depend on
// the guard's lifetime.
HandshakeGuard::HandshakeGuard(const context::ContextPtr& ctx, ConnPtr conn)
    : ctx_(ctx), done_(std::make_shared<runtime::Event>()) {
  // The after-function runs on its own task once the context ends (at once if it already has).
  stop_ = context::AfterFunc(ctx, [conn = std::move(conn), done = done_] {
    // Close comes before Set, so a Finish that waited returns only after the close.
    conn->Close();
    done->Set();
  });
}

Task<void> HandshakeGuard::Finish(Error* err) {
  if (stop_ && stop_()) co_return;  // disarmed before it fired: the connection is untouched
  co_await done_->Wait();
  // The context's error replaces the handshake's own, which would only show that the connection
  // was closed.
  if (Error ctx_err = ctx_->Err(); ctx_err && err) *err = ctx_err;
}

std::unique_ptr<HandshakeGuard> SetupContextForConn(const context::ContextPtr& ctx, ConnPtr conn) {
  return std::make_unique<HandshakeGuard>(ctx, std::move(conn));
}

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, ConnPtr)>;

class HandleContextListener final : public Listener, public std::enable_shared_from_this<HandleContextListener> {
 public:
  HandleContextListener(const context::ContextPtr& ctx, ListenerPtr inner, HandshakeHandler handler,
                        FaultReporter fault)
      : inner_(std::move(inner)), handler_(std::move(handler)), fault_(std::move(fault)),
        // Capacity 0: a handled connection waits until an Accept takes it.
        conns_(runtime::IoExecutor(), 0) {
    // A derived context lets Close cancel the handshakes without ending the caller's context.
    std::tie(ctx_, cancel_) = context::WithCancel(ctx);
  }

  Task<Result<ConnPtr>> Accept() override {
    // Later and concurrent Accepts skip this and share the one loop, which keeps the listener
    // alive while it runs.
    std::call_once(start_, [this] {
      runtime::Spawn(runtime::IoExecutor(), AcceptLoop(shared_from_this()), "handshake");
    });
    auto [ec, conn] = co_await conns_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::lock_guard lock(mu_);
      co_return err_ ? err_ : Error::Closed();
    }
    co_return conn;
  }

  Error Close() override {
    cancel_();
    bool never_started = false;
    // Using up the once flag settles the race with a first Accept: either the loop was already
    // started, or it never will be.
    std::call_once(start_, [&] { never_started = true; });
    // Without a loop nobody else would close the channel, and Accept and Drain would wait forever.
    if (never_started) {
      std::lock_guard lock(mu_);
      err_ = Error::Closed();
      conns_.close();
    }
    Error err = inner_->Close();
    // Close whatever was handled but never accepted, until the accept loop has closed the queue.
    runtime::Spawn(runtime::IoExecutor(), Drain(shared_from_this()), "handshake");
    return err;
  }

  Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  static Task<void> AcceptLoop(std::shared_ptr<HandleContextListener> self) {
    for (;;) {
      auto accepted = co_await self->inner_->Accept();
      if (!accepted) {
        {
          std::lock_guard lock(self->mu_);
          // Stored before the channel closes, so an Accept woken by the close finds the reason.
          self->err_ = accepted.error();
        }
        self->conns_.close();
        co_return;
      }
      // The handshake runs where the connection lives.
      Executor ex = (*accepted)->GetExecutor();
      // The loop goes on without waiting for the handshake; an exception thrown in it goes to the
      // fault reporter and does not stop the loop.
      asio::co_spawn(runtime::SessionExecutor(ex), Handle(self, *accepted), [self](std::exception_ptr e) {
        if (e) self->ReportFault(e);
      });
    }
  }

  static Task<void> Handle(std::shared_ptr<HandleContextListener> self, ConnPtr conn) {
    auto handled = co_await self->handler_(self->ctx_, conn);
    if (!handled) {
      conn->Close();
      co_return;
    }
    // Waits until Accept or Drain receives the connection, or the channel closes.
    auto [ec] = co_await self->conns_.async_send({}, *handled, asio::as_tuple(asio::use_awaitable));
    if (ec) (*handled)->Close();  // the listener closed before anyone took it
  }

  // Receiving releases each Handle still blocked in its send; the loop ends once the channel is
  // closed.
  static Task<void> Drain(std::shared_ptr<HandleContextListener> self) {
    for (;;) {
      auto [ec, conn] = co_await self->conns_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (conn) conn->Close();
    }
  }

  // Rethrows to get at the exception's text; one not derived from std::exception gets a fixed
  // message.
  void ReportFault(std::exception_ptr e) {
    if (!fault_) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fault_(ex.what());
    } catch (...) {
      fault_("unknown fault");
    }
  }

  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  ListenerPtr inner_;
  HandshakeHandler handler_;
  FaultReporter fault_;
  Channel conns_;
  std::once_flag start_;
  std::mutex mu_;
  // Guarded by `mu_`; while it is empty, Accept reports Error::Closed instead.
  Error err_;
};

}  // namespace

ListenerPtr NewHandleContextListener(const context::ContextPtr& ctx, ListenerPtr inner, HandshakeHandler handler,
                                     FaultReporter fault_reporter) {
  return std::make_shared<HandleContextListener>(ctx, std::move(inner), std::move(handler),
                                                 std::move(fault_reporter));
}

}  // namespace ferrox::common::net
