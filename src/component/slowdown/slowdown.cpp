/*
 * Turns the attempt counter into a sleep that the context can cut short.
 */
#include "component/slowdown/slowdown.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.hpp"

namespace ferrox::component::slowdown {

Task<Error> SlowDown::Wait(const context::ContextPtr& ctx) {
  const Duration delay = backoff_.ForAttempt(static_cast<double>(backoff_.TakeAttempt()));
  if (ctx->IsDone()) co_return ctx->Err();
  using namespace asio::experimental::awaitable_operators;
  co_await (SleepFor(delay) || ctx->Done());
  // Either side may have won the race, so the context is asked again.
  if (ctx->IsDone()) co_return ctx->Err();
  co_return Error{};
}

}  // namespace ferrox::component::slowdown
