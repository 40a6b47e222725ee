// Context: cancellation, a deadline and request-scoped values travelling with an operation.
// A context is immutable apart from its cancellation; children see their parent's cancellation,
// never the other way round. Every member may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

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

#include "base/error.hpp"
#include "base/task.hpp"
#include "base/time.hpp"

namespace ferrox::context {

class Context;
using ContextPtr = std::shared_ptr<Context>;
// Cancels the context it came with (and its children) with Error::Canceled(). Idempotent.
using CancelFunc = std::function<void()>;

namespace detail {
struct CancelState;
template <typename T>
const void* TypeKey() {
  static const char key = 0;
  return &key;
}
}  // namespace detail

class Context {
 public:
  // The root: never done, no deadline, no values.
  static const ContextPtr& Background();

  // Completes once the context is done (at once if it is). Also completes, early, when the
  // waiting itself is cancelled (by `||` or a binding): check IsDone() where that matters.
  Task<void> Done() const;
  bool IsDone() const;
  // Empty while the context is live; then Error::Canceled() ("context canceled") or
  // Error::DeadlineExceeded() ("context deadline exceeded").
  Error Err() const;
  // The earliest deadline along the chain, an instant on the monotonic clock (GetClock()).
  std::optional<Duration> Deadline() const;

  // The nearest value of type T along the chain, or nullptr.
  template <typename T>
  const T* Value() const {
    for (const Context* c = this; c; c = c->parent_.get()) {
      if (c->key_ == detail::TypeKey<T>()) return static_cast<const T*>(c->value_.get());
    }
    return nullptr;
  }

  // Construction goes through Background() and the With* functions.
  struct Private {};
  Context(Private, ContextPtr parent, std::shared_ptr<detail::CancelState> state, const void* key,
          std::shared_ptr<const void> value)
      : parent_(std::move(parent)), state_(std::move(state)), key_(key), value_(std::move(value)) {}

  const std::shared_ptr<detail::CancelState>& State() const { return state_; }

 private:
  ContextPtr parent_;
  std::shared_ptr<detail::CancelState> state_;  // shared with the value contexts beneath
  const void* key_ = nullptr;
  std::shared_ptr<const void> value_;
};

// A child cancelled by its CancelFunc or with its parent.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// A child that is also done at `deadline` (monotonic instant) with Error::DeadlineExceeded().
// A deadline already passed gives a context that is done at once.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Duration deadline);
// WithDeadline at `timeout` from now.
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);

// A child carrying `value`, found by Value<T>() (the type is the key: wrap plain types in a
// struct of their own).
template <typename T>
ContextPtr WithValue(const ContextPtr& parent, T value) {
  return std::make_shared<Context>(Context::Private{}, parent, parent->State(), detail::TypeKey<T>(),
                                   std::make_shared<const T>(std::move(value)));
}

// Stops a callback registered by AfterFunc: true when it kept the callback from running (it had
// not started yet), false when it was already started or stopped.
using StopFunc = std::function<bool()>;
// Runs `fn` in a task of its own on the I/O executor once `ctx` is done (soon, when it already
// is).
StopFunc AfterFunc(const ContextPtr& ctx, std::function<void()> fn);

namespace detail {

// Calls `fn` synchronously, in the thread that cancels, once the context is done (at once when it
// already is, in the calling thread); returns its registration, 0 when it ran at once or the
// context never ends. `fn` must be quick and must not block.
uint64_t OnDone(const std::shared_ptr<CancelState>& state, std::function<void()> fn);
// Forgets a registration: true when `fn` had not been called.
bool Forget(const std::shared_ptr<CancelState>& state, uint64_t id);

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
