// The threads that do the routes' blocking work, apart from the threads that serve connections.
//
// Hashing a program file and starting or ending the engine block a thread for as long as they
// take; on the connection threads a handful of slow starts would leave none to answer /ping or
// /stop. Hashing gets a small pool of its own, so that starts in flight cost at most that many
// threads however many arrive; the engine's start and stop share one thread, since they take the
// slot lock in turn anyway, and never queue behind a file being hashed. Looking a program's path
// up, which settles most starts that cannot be the engine, has a thread of its own too: it never
// waits for a file being hashed either.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.hpp"

namespace ferrox::helper::service::hub {

asio::thread_pool& HashingThreads();

// Program checks admitted at once, running and waiting together: two per hashing thread, so an
// admitted check starts within one check's time of its arrival. A check past either bound is
// refused at once instead of queued, however many starts arrive.
inline constexpr size_t kMaxChecks = 4;
// A client brings one start at a time; more from one connection (its HTTP/2 streams) are refused.
inline constexpr size_t kMaxChecksPerConnection = 1;

// A place among the admitted program checks, held until the check has ended.
class CheckTicket {
 public:
  // A place for a check brought by `connection` (0 when unknown: then counted only in all), or an
  // empty ticket when there is none. Any thread.
  static CheckTicket Take(uint64_t connection);

  CheckTicket() = default;
  CheckTicket(CheckTicket&& other) noexcept;
  CheckTicket& operator=(CheckTicket&&) = delete;
  ~CheckTicket();
  explicit operator bool() const { return held_; }

 private:
  explicit CheckTicket(uint64_t connection) : connection_(connection), held_(true) {}
  uint64_t connection_ = 0;
  bool held_ = false;
};

asio::thread_pool& EngineThread();
asio::thread_pool& LookupThread();

// Runs `fn` on `pool` and resumes the caller on its own executor with fn's result.
template <typename Fn>
auto RunOn(asio::thread_pool& pool, Fn fn) -> Task<decltype(fn())> {
  using R = decltype(fn());
  co_return co_await asio::co_spawn(
      pool, [f = std::move(fn)]() mutable -> Task<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace ferrox::helper::service::hub
