/*
 * Takes the gate at once when it is free, otherwise counts itself a waiter and sleeps until Unlock
 * passes ownership on.
 */
#include "component/tls/gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrox::component::tls {

Task<void> Gate::Lock() {
  {
    std::lock_guard lock(mu_);
    if (!held_) {
      held_ = true;
      co_return;
    }
    ++waiters_;
  }
  co_await handoff_.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace ferrox::component::tls
