// The service's task run time, the same on every system.
#pragma once

#include "base/task.hpp"

namespace ferrox::helper::service::host {

// Runs `body` to its end on one worker per logical processor (at least two). A failure escaping it
// goes to `fatal`, which ends the process.
void RunOnWorkers(Task<void> (*body)(), void (*fatal)(const char* what));

}  // namespace ferrox::helper::service::host
