// The threads that do the routes' blocking work, apart from the threads that serve connections.
//
// Hashing a program file and starting or ending the engine block a thread for as long as they
// take; on the connection threads a handful of slow starts would leave none to answer /ping or
// /stop. Hashing gets a small pool of its own, so that starts in flight cost at most that many
// threads however many arrive; the engine's start and stop share one thread, since they take the
// slot lock in turn anyway, and never queue behind a file being hashed.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.hpp"

namespace ferrox::helper::service::hub {

asio::thread_pool& HashingThreads();
asio::thread_pool& EngineThread();

// Runs `fn` on `pool` and resumes the caller on its own executor with fn's result.
template <typename Fn>
auto RunOn(asio::thread_pool& pool, Fn fn) -> Task<decltype(fn())> {
  using R = decltype(fn());
  co_return co_await asio::co_spawn(
      pool, [f = std::move(fn)]() mutable -> Task<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace ferrox::helper::service::hub
