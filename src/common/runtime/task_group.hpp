// Waits for a set of tasks (a wait group). Tasks join through Spawn (or
// a manual Add/Done pair); Wait completes when none is running.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/runtime/runtime.hpp"
#include "common/runtime/wait_queue.hpp"

namespace ferrox::common::runtime {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Add(size_t n = 1) {
    q_.With([n](size_t& running) { running += n; });
  }
  // Marks one task finished; the last one wakes every waiter. Safe from any thread.
  void Done() {
    q_.Release([](size_t& running, size_t parked) -> size_t {
      if (running > 0) --running;
      return running == 0 ? parked : 0;
    });
  }
  // Starts `task` on `ex` as a member of the group (an escaping exception is logged and counts as
  // finished). The group must outlive its tasks: Wait for it before destroying it.
  void Spawn(const Executor& ex, Task<void> task, std::string_view name = "task") {
    Add();
    runtime::Spawn(ex, Run(this, std::move(task)), name);
  }
  // Waits until no task of the group runs: true then, false when the wait was cancelled.
  Task<bool> Wait() {
    return q_.Wait([](size_t& running) { return running == 0; });
  }
  size_t Running() {
    return q_.With([](size_t& running) { return running; });
  }

 private:
  static Task<void> Run(TaskGroup* g, Task<void> task) {
    struct DoneOnExit {
      TaskGroup* g;
      ~DoneOnExit() { g->Done(); }
    } done{g};
    co_await std::move(task);
  }

  detail::WaitQueue<size_t> q_;
};

}  // namespace ferrox::common::runtime
