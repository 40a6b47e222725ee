// The control side's own threads.
#pragma once

#include "base/task.hpp"

namespace ferrox::common::runtime {

// The front end's channel and the commands it carries run here, so a command and its reply never
// queue behind connection work on the I/O threads. Two threads, so that one long command (a
// configuration being applied) leaves the other free for quick ones. Not an I/O executor:
// connection work does not belong here.
Executor ControlExecutor();

}  // namespace ferrox::common::runtime
