#include "common/runtime/runtime.hpp"
#include "common/runtime/control.hpp"
#include "common/runtime/current.hpp"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/os.hpp"
#include "common/pool/trim.hpp"

#include "log/log.hpp"

namespace ferrox::common::runtime {
namespace {

// One io_context per I/O thread, each run by its thread alone. A connection and its session stay
// on one context, so a completion resumes its task on the thread that polled it: with one context
// shared by every thread each completion woke another thread, and on a relay that cost four fifths
// of the throughput. Work spreads by handing out the contexts in turn.
//
// The runtime lives until the process ends: it is never destroyed, so tasks still parked at exit
// never touch a dead io_context, and exit needs no join of threads blocked in epoll.
// The io_context that the calling thread runs, when it is an I/O thread.
thread_local asio::io_context* t_own_loop = nullptr;

struct Runtime {
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next{0};
  asio::thread_pool blocking{BlockingThreads()};
  std::unique_ptr<asio::steady_timer> trim_timer;

  Runtime() {
    size_t n = std::max<size_t>(2, os::AllowedCores());
    loops.reserve(n);
    for (size_t i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
    trim_timer = std::make_unique<asio::steady_timer>(loops[0]->io);
    ArmTrim();
    for (auto& loop : loops) {
      std::thread([io = &loop->io] {
        t_own_loop = io;
        io->run();
      }).detach();
    }
  }

  // After a burst of connections the buffer pool and the C library's arenas hold what the burst
  // needed; once the pool has been idle for a whole period, that memory goes back to the system
  // (first the shared depot and each thread's cache, then the rest on the next idle period).
  static constexpr auto kTrimPeriod = std::chrono::seconds(5);
  void ArmTrim() {
    trim_timer->expires_after(kTrimPeriod);
    trim_timer->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      if (pool::TrimIdle()) {
        for (auto& loop : loops) asio::post(loop->io, [] { pool::TrimThreadCache(); });
      }
      ArmTrim();
    });
  }

  // Blocking work is disk and CPU bound; a few threads more than the cores hide disk waits.
  static size_t BlockingThreads() { return std::max<size_t>(4, os::AllowedCores() + 2); }
};

Runtime& Get() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace

void Start() { (void)Get(); }

size_t IoThreads() { return Get().loops.size(); }

Executor IoExecutor() {
  Runtime& rt = Get();
  return rt.loops[rt.next.fetch_add(1, std::memory_order_relaxed) % rt.loops.size()]->io.get_executor();
}

Executor IoExecutorAt(size_t i) { return Get().loops.at(i)->io.get_executor(); }

Executor CurrentIoExecutor() {
  if (t_own_loop != nullptr) return t_own_loop->get_executor();
  return IoExecutor();
}

Executor LoopBeneath(const Executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (t_own_loop == nullptr) return ex;
  const auto* strand = ex.target<asio::strand<IoEx>>();
  if (strand == nullptr || strand->get_inner_executor() != t_own_loop->get_executor()) return ex;
  return t_own_loop->get_executor();
}

std::optional<Executor> OwnIoExecutor() {
  if (t_own_loop != nullptr) return Executor(t_own_loop->get_executor());
  return std::nullopt;
}

Executor MakeStrand(const Executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (const auto* io = ex.target<IoEx>()) return asio::make_strand(*io);
  if (ex.target<asio::strand<IoEx>>() != nullptr) return ex;
  return asio::make_strand(ex);
}

Executor SessionExecutor(const Executor& ex) {
  if (ex.target<asio::io_context::executor_type>() != nullptr) return ex;
  return MakeStrand(ex);
}

asio::thread_pool& BlockingPool() { return Get().blocking; }

Executor ControlExecutor() {
  // Never destroyed, like the runtime.
  static asio::thread_pool* control = new asio::thread_pool(2);
  return control->get_executor();
}

namespace {

// A task's name for its failure line, copied in place when short (a task per connection should
// not allocate for a name it almost never prints).
class TaskName {
 public:
  explicit TaskName(std::string_view name) : len_(name.size()) {
    if (name.size() <= sizeof short_) {
      std::memcpy(short_, name.data(), name.size());
    } else {
      long_ = name;
    }
  }
  std::string_view View() const { return len_ <= sizeof short_ ? std::string_view(short_, len_) : long_; }

 private:
  size_t len_;
  char short_[40];
  std::string long_;
};

}  // namespace

void Spawn(const Executor& ex, Task<void> task, std::string_view name) {
  asio::co_spawn(ex, std::move(task), [name = TaskName(name)](std::exception_ptr e) {
    if (e) detail::ReportEscaped(name.View(), e);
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
