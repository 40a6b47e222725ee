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

#include <boost/system/error_code.hpp>

#include "base/clock.hpp"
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
  // Empty while the context is live; then Error::Canceled() ("canceled") or
  // Error::DeadlineExceeded() ("deadline exceeded").
  Error Err() const;
  // The earliest deadline along the chain (none for a context without one).
  ferrox::Deadline Deadline() const;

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
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, ferrox::Deadline deadline);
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

}  // namespace detail

}  // namespace ferrox::context

// The Asio binding lived here once; code written against this header still finds it.
#include "context/asio_bind.hpp"
