// The process-wide runtime: one io_context per I/O thread (one thread per core), the shared
// blocking pool for disk, SQLite, large parses and process scans, and the task launcher.
#pragma once

#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.hpp"

namespace ferrox::common::runtime {

// Starts the I/O threads (one per core, at least 2). Idempotent; IoExecutor() calls it, so code
// that only needs the executor never has to.
void Start();
// The number of I/O threads (each runs an io_context of its own).
size_t IoThreads();

// An executor of the engine's I/O threads: each call hands out the next thread's io_context in
// turn, so new sessions and tasks spread over the cores. Everything one session does stays on the
// executor it started with (see SessionExecutor). Safe from any thread.
Executor IoExecutor();
// The executor of I/O thread `i` (0 <= i < IoThreads()): work placed there, and the sockets opened
// on it, stay on that thread.
Executor IoExecutorAt(size_t i);
// A strand on `ex` (a long-lived shared object's serialising executor). Built on the io_context's
// own executor type when `ex` is one or a strand of one, so that the type-erased copies Asio makes
// of it on every operation fit in place: a strand of the type-erased executor would be
// heap-allocated each time.
Executor MakeStrand(const Executor& ex);
// The executor a session accepted on `ex` runs on: an I/O thread's own executor as it is (its
// thread runs the loop alone, so the loop serialises the session already; a strand would cost an
// implementation with a lock on the service's list at its birth and death, and two locks on every
// resumption), a strand of one as it is (the session shares a multiplexed carrier's), anything
// else a strand of it.
Executor SessionExecutor(const Executor& ex);

// The shared blocking pool. Never run I/O-thread work here, never block an I/O thread instead.
asio::thread_pool& BlockingPool();

// Starts `task` on `ex`; an exception escaping the task is caught and logged, and only that
// task's resources are released. `name` goes into the log line.
void Spawn(const Executor& ex, Task<void> task, std::string_view name = "task");
// Spawn on the I/O executor.
inline void Spawn(Task<void> task, std::string_view name = "task") {
  Spawn(IoExecutor(), std::move(task), name);
}

// Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's result
// (an exception thrown by fn comes back to the caller).
template <typename Fn>
auto RunBlocking(Fn fn) -> Task<decltype(fn())> {
  using R = decltype(fn());
  co_return co_await asio::co_spawn(
      BlockingPool(), [f = std::move(fn)]() mutable -> Task<R> { co_return f(); }, asio::use_awaitable);
}

namespace detail {
// Logs an exception that escaped a task (the runtime's one log sink for that).
void ReportEscaped(std::string_view name, std::exception_ptr e);
}  // namespace detail

}  // namespace ferrox::common::runtime
