// The process-wide runtime: the io_context run by one thread per core, the shared blocking pool
// for disk, SQLite, large parses and process scans, and the task launcher.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/task.hpp"

namespace ferrox::common::runtime {

// The engine's I/O executor. Valid once Start() ran (tests get one started on first use).
Executor IoExecutor();
// The shared blocking pool. Never run I/O-thread work here, never block an I/O thread instead.
asio::thread_pool& BlockingPool();

// Starts `task` on `ex`; an exception escaping the task is caught and logged, and only that
// task's resources are released.
void Spawn(const Executor& ex, Task<void> task, std::string_view name = "task");

// Runs `fn` on the blocking pool and resumes the caller with its result.
template <typename Fn>
auto RunBlocking(Fn fn) -> Task<decltype(fn())>;

}  // namespace ferrox::common::runtime
