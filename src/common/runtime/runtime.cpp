#include "common/runtime/runtime.hpp"

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "log/log.hpp"

namespace ferrox::common::runtime {
namespace {

// The runtime lives until the process ends: it is never destroyed, so tasks still parked at exit
// never touch a dead io_context, and exit needs no join of threads blocked in epoll.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  asio::thread_pool blocking{BlockingThreads()};

  Runtime() {
    size_t n = std::max<size_t>(2, std::thread::hardware_concurrency());
    threads.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([this] { io.run(); });
      threads.back().detach();
    }
  }

  // Blocking work is disk and CPU bound; a few threads more than the cores hide disk waits.
  static size_t BlockingThreads() { return std::max<size_t>(4, std::thread::hardware_concurrency() + 2); }
};

Runtime& Get() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace

void Start() { (void)Get(); }

size_t IoThreads() { return Get().threads.size(); }

Executor IoExecutor() { return Get().io.get_executor(); }

asio::thread_pool& BlockingPool() { return Get().blocking; }

void Spawn(const Executor& ex, Task<void> task, std::string_view name) {
  asio::co_spawn(ex, std::move(task), [name = std::string(name)](std::exception_ptr e) {
    if (e) detail::ReportEscaped(name, e);
  });
}

namespace detail {

void ReportEscaped(std::string_view name, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  log::Errorln("{} failed: {}", name, what);
}

}  // namespace detail
}  // namespace ferrox::common::runtime
