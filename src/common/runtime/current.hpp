// The calling thread's own I/O executor.
#pragma once

#include <optional>

#include "base/task.hpp"

namespace ferrox::common::runtime {

// The calling I/O thread's own executor, so that work it arms for itself (a timer) completes there
// without waking another thread; from any other thread, the next I/O executor in turn.
Executor CurrentIoExecutor();
// The calling I/O thread's own executor; nullopt on any other thread. Work posted there from the
// thread itself runs once the thread's current handler is done, with no wake-up of anyone.
std::optional<Executor> OwnIoExecutor();

// The calling I/O thread's own executor when `ex` is a strand on it (the thread runs its loop
// alone, so such a strand serialises nothing more); otherwise `ex` itself.
Executor LoopBeneath(const Executor& ex);

}  // namespace ferrox::common::runtime
