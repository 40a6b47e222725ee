// Binding Asio operations to a Context: the context becoming done cancels the operation through
// its cancellation slot. Kept apart from context.hpp so that code that only passes contexts along
// does not compile the Asio machinery.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "context/context.hpp"

namespace ferrox::context {

namespace detail {

// One bound operation: the context's cancellation and the awaiting task's own cancellation both
// emit on `signal`, under `mu`, only while the operation is pending. The operation is started
// under `mu` too, so an emission never meets a half-installed slot, and a cancellation that came
// before the start is emitted right after it.
struct OpBinding {
  std::mutex mu;
  asio::cancellation_signal signal;
  bool pending = false;
  bool cancelled = false;

  void Emit(asio::cancellation_type type) {
    std::lock_guard lock(mu);
    cancelled = true;
    if (pending) signal.emit(type);
  }
};

}  // namespace detail

// Runs the Asio operation `op` (made with asio::deferred) so that `ctx` becoming done cancels it
// through its cancellation slot; the awaiting task's own cancellation is forwarded as well. The
// result is the completion arguments as a tuple; a cancelled operation reports operation_aborted
// (ctx->Err() tells why). Operations without per-operation cancellation are not cut short.
//   auto [ec] = co_await context::Bind(ctx, sock.async_connect(ep, asio::deferred));
//   auto [ec, n] = co_await context::Bind<void(boost::system::error_code, size_t)>(ctx, op);
template <typename Sig = void(boost::system::error_code), typename Op>
auto Bind(const ContextPtr& ctx, Op op) {
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), Sig>(
      [](auto handler, ContextPtr ctx, Op op) {
        auto b = std::make_shared<detail::OpBinding>();
        std::weak_ptr<detail::OpBinding> weak = b;
        auto outer = asio::get_associated_cancellation_slot(handler);
        if (outer.is_connected()) {
          outer.assign([weak](asio::cancellation_type t) {
            if (auto b = weak.lock()) b->Emit(t);
          });
        }
        auto ex = asio::get_associated_executor(handler);
        auto state = ctx->State();
        uint64_t reg = detail::OnDone(state, [weak] {
          if (auto b = weak.lock()) b->Emit(asio::cancellation_type::terminal);
        });
        std::lock_guard lock(b->mu);
        b->pending = true;
        std::move(op)(asio::bind_cancellation_slot(
            b->signal.slot(),
            asio::bind_executor(ex, [b, state, reg, h = std::move(handler)](auto&&... args) mutable {
              {
                std::lock_guard lock(b->mu);
                b->pending = false;
                b->signal.slot().clear();
              }
              detail::Forget(state, reg);
              std::move(h)(std::forward<decltype(args)>(args)...);
            })));
        if (b->cancelled) b->signal.emit(asio::cancellation_type::terminal);
      },
      token, ctx, std::move(op));
}

}  // namespace ferrox::context
