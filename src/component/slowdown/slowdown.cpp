#include "component/slowdown/slowdown.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "context/asio_bind.hpp"

namespace ferrox::component::slowdown {

Task<Error> SlowDown::Wait(const context::ContextPtr& ctx) {
  const Duration delay = backoff_.ForAttempt(static_cast<double>(backoff_.TakeAttempt()));
  if (ctx->IsDone()) co_return ctx->Err();
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await context::Bind(ctx, timer.async_wait(asio::deferred));
  if (ctx->IsDone()) co_return ctx->Err();
  co_return Error{};
}

}  // namespace ferrox::component::slowdown
